/*
 * Builds the process's log output: named spdlog loggers share one distribution sink, which writes
 * UTC-stamped lines to standard output or to a sink put in its place. One State, made on first
 * use, holds that sink, the loggers by module and the program prefix, and the free functions for
 * loggers, prefix, level and redirection go through it. The formatter asks State for the prefix
 * while it writes a line, so a new prefix also shows in lines from loggers made earlier. The text
 * helpers escape and quote strings so that control characters in them cannot break a line.
 */
#include "voxt_logging/logging.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>

#include "voxt_logging/format.hpp"
#include "voxt_logging/testing.hpp"

namespace voxt::logging {
namespace {

class State {
 public:
  State()
      : output_(std::make_shared<spdlog::sinks::dist_sink_mt>()),
        stdout_(
            std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic)),
        prefix_(std::make_shared<const std::string>(kDefaultProgramPrefix)) {
    // TargetFlag calls state() only when a line is formatted, so building the formatter here does
    // not re-enter the initialisation in state() that is still running.
    stdout_->set_formatter(make_formatter());
    output_->set_sinks({stdout_});
  }

  std::shared_ptr<const std::string> prefix() const {
    std::lock_guard lock(mutex_);
    // The copied pointer keeps this string alive and unchanged after the lock is released, even if
    // set_prefix swaps in another one meanwhile.
    return prefix_;
  }

  void set_prefix(std::string prefix) {
    auto value = std::make_shared<const std::string>(std::move(prefix));
    std::lock_guard lock(mutex_);
    prefix_ = std::move(value);
  }

  std::shared_ptr<spdlog::logger> logger(std::string_view module) {
    // Held from lookup to insertion, so two threads asking for the same new module get one logger.
    std::lock_guard lock(mutex_);
    auto found = loggers_.find(module);
    if (found != loggers_.end()) {
      return found->second;
    }
    // Not put in spdlog's own registry: the module name alone is not unique across programs
    // and nothing here looks loggers up by name.
    auto made = std::make_shared<spdlog::logger>(std::string(module), output_);
    // Trace and debug stop at the logger, so set_minimum_level can raise the threshold above info
    // but cannot bring them back.
    made->set_level(spdlog::level::info);
    // Every line reaches the stream at once: other processes (and tests) read it live.
    made->flush_on(spdlog::level::info);
    loggers_.emplace(std::string(module), made);
    return made;
  }

  // Set on the shared sink, so it covers loggers already made and outlasts a redirect.
  void set_minimum_level(spdlog::level::level_enum level) { output_->set_level(level); }

  void redirect(std::shared_ptr<spdlog::sinks::sink> sink) {
    if (sink) {
      // The formatter goes in before the sink is attached, so no line reaches it in another
      // layout.
      sink->set_formatter(make_formatter());
      output_->set_sinks({std::move(sink)});
    } else {
      output_->set_sinks({stdout_});
    }
  }

  std::unique_ptr<spdlog::formatter> make_formatter();

 private:
  // Guards prefix_ and loggers_ only. Formatting a line takes it while the sinks' own locks are
  // held, so do not call into a sink while holding it: the reversed lock order could deadlock.
  mutable std::mutex mutex_;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> output_;
  std::shared_ptr<spdlog::sinks::sink> stdout_;
  std::shared_ptr<const std::string> prefix_;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers_;
};

// Never destroyed: code running during static destruction may still log.
State& state() {
  static State* instance = new State();
  return *instance;
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

// The level in capitals, right-aligned to five characters (" INFO", " WARN", "ERROR").
class LevelFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
        name = "TRACE";
        break;
      case spdlog::level::debug:
        name = "DEBUG";
        break;
      case spdlog::level::info:
        name = " INFO";
        break;
      case spdlog::level::warn:
        name = " WARN";
        break;
      case spdlog::level::err:
        name = "ERROR";
        break;
      default:
        name = "CRIT!";
        break;
    }
    append(dest, name);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

class TargetFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto prefix = state().prefix();
    append(dest, *prefix);
    if (msg.logger_name.size() > 0) {
      append(dest, "::");
      append(dest, std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    }
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<TargetFlag>();
  }
};

std::unique_ptr<spdlog::formatter> State::make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // Both flags must be registered before set_pattern, which compiles the pattern. %^ and %$ limit
  // the colour to the level.
  formatter->add_flag<LevelFlag>('*').add_flag<TargetFlag>('&');
  formatter->set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%*%$ %&: %v");
  return formatter;
}

}  // namespace

void set_program_prefix(std::string prefix) {
  state().set_prefix(std::move(prefix));
}

std::string program_prefix() {
  return *state().prefix();
}

std::shared_ptr<spdlog::logger> logger(std::string_view module) {
  return state().logger(module);
}

// Has to join the parts as TargetFlag does: "tarvik" and "early_module" give
// "tarvik::early_module", and an empty module gives the bare prefix.
std::string target(std::string_view module) {
  std::string result = program_prefix();
  if (!module.empty()) {
    result += "::";
    result += module;
  }
  return result;
}

namespace {

void append_escaped(std::string& out, std::string_view text, bool escape_quote) {
  constexpr std::string_view kHex = "0123456789abcdef";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Zero past the end, so a trailing 0xC2 fails the range test below and is copied as it is.
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0U;
    if (byte == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      out += "\\u00";
      out += kHex[next >> 4];
      out += kHex[next & 0xF];
      ++i;
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (byte == '\\' || (escape_quote && byte == '"')) {
      out += '\\';
      out += static_cast<char>(byte);
    } else {
      out += static_cast<char>(byte);
    }
  }
}

}  // namespace

std::string escaped(std::string_view text) {
  std::string result;
  result.reserve(text.size());
  append_escaped(result, text, false);
  return result;
}

std::string quoted(std::string_view text) {
  std::string result;
  result.reserve(text.size() + 2);
  result += '"';
  append_escaped(result, text, true);
  result += '"';
  return result;
}

std::string optional_text(const std::optional<std::string>& text) {
  // A present text "None" gives Some("None"), so it cannot be taken for an absent one.
  return text ? "Some(" + quoted(*text) + ")" : "None";
}

void set_minimum_level(spdlog::level::level_enum level) {
  state().set_minimum_level(level);
}

namespace testing {

void redirect_output(std::shared_ptr<spdlog::sinks::sink> sink) {
  state().redirect(std::move(sink));
}

}  // namespace testing
}  // namespace voxt::logging
