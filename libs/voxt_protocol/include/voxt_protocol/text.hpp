// Text received from peers is bytes: what is not UTF-8 must become UTF-8 before it is handled
// as text or written into JSON.
#pragma once

#include <string>
#include <string_view>

namespace voxt::protocol {

// Replaces every ill-formed UTF-8 sequence by U+FFFD (one per maximal invalid subpart).
std::string utf8_lossy(std::string_view bytes);

}  // namespace voxt::protocol
