// Process-wide logging: human-readable lines on standard output, level fixed at info, each
// line naming its target "<program>::<module>":
//   2026-12-13T18:40:00.123Z  INFO tarvik::control_runtime: control listener bound to TCP 38218
// The program prefix is read when a line is written, so a logger made before the program set
// its prefix still prints the right target.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <string>
#include <string_view>

namespace voxt::logging {

inline constexpr std::string_view kDefaultProgramPrefix = "voxtrel_desktop_lib";

// Once at start-up: "tarvik" in the headless host, "voxtrel_desktop_lib" (the default) in the
// desktop application.
void set_program_prefix(std::string prefix);
std::string program_prefix();

// The logger of one module ("control_runtime"); the same logger for the same module. Thread
// safe; an empty module logs with the bare prefix as target.
std::shared_ptr<spdlog::logger> logger(std::string_view module);

// Lines below `level` are dropped, whichever logger writes them; info (the default) keeps
// INFO, WARN and ERROR. A program that prints its own progress can keep only warnings.
void set_minimum_level(spdlog::level::level_enum level);

// "<prefix>::<module>", or the prefix alone for an empty module.
std::string target(std::string_view module);

}  // namespace voxt::logging
