// The engines log under their own target, "<program>::playback", so a reader can tell the
// output side of the audio path from the transport.
#pragma once

#include <spdlog/logger.h>
#include <memory>

#include "voxt_logging/logging.hpp"

namespace voxt::playback {

inline std::shared_ptr<spdlog::logger> playback_logger() {
  return voxt::logging::logger("playback");
}

}  // namespace voxt::playback
