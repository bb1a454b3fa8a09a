// For tests only: see what the loggers write.
#pragma once

#include <spdlog/sinks/sink.h>

#include <memory>

namespace voxt::logging::testing {

// Sends the lines of every logger (made before or after) to `sink` instead of standard
// output, formatted exactly as standard output gets them. nullptr goes back to standard output.
void redirect_output(std::shared_ptr<spdlog::sinks::sink> sink);

}  // namespace voxt::logging::testing
