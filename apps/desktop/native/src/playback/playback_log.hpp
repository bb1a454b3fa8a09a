// The engine logs under the audio runtime's target, as the rest of the audio path does.
#pragma once

#include <spdlog/logger.h>
#include <memory>

#include "voxt_logging/logging.hpp"

namespace voxt::playback {

inline std::shared_ptr<spdlog::logger> playback_logger() {
  return voxt::logging::logger("audio_runtime");
}

}  // namespace voxt::playback
