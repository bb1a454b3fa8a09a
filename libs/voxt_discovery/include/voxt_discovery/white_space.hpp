// Trimming now lives with the protocol library's text helpers (voxt_protocol/text.hpp). This
// name stays only for the sources that still include it here; new code includes text.hpp.
#pragma once

#include "voxt_protocol/text.hpp"

namespace voxt::discovery {

using protocol::trim_white_space;

}  // namespace voxt::discovery
