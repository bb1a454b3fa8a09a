// Collects what the loggers write (level and message text) while it lives.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_logging/testing.hpp"

namespace voxt::discovery_runtime::testing {

// The text is the bare message, without the time stamp or logger name that a formatted line could
// carry.
struct LogLine {
  spdlog::level::level_enum level;
  std::string text;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { logging::testing::redirect_output(sink_); }
  ~LogCapture() { logging::testing::redirect_output(nullptr); }
  // A copy would share the sink, and the destructor of whichever went first would end the
  // redirection for both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Returns a copy made under the lock, so a test can walk the lines while other threads go on
  // logging.
  std::vector<LogLine> lines() const {
    std::lock_guard lock(sink_->lines_mutex);
    return sink_->lines;
  }
  // Lines at `level` whose text equals `text` exactly.
  std::size_t count(spdlog::level::level_enum level, std::string_view text) const {
    // Counts on a snapshot: lines logged after this point are not seen.
    const auto all = lines();
    return static_cast<std::size_t>(std::ranges::count_if(
        all, [&](const LogLine& line) { return line.level == level && line.text == text; }));
  }
  // Lines at `level` whose text starts with `prefix`.
  std::size_t count_prefix(spdlog::level::level_enum level, std::string_view prefix) const {
    const auto all = lines();
    return static_cast<std::size_t>(std::ranges::count_if(all, [&](const LogLine& line) {
      return line.level == level && std::string_view(line.text).starts_with(prefix);
    }));
  }
  std::string dump() const {
    std::string text;
    for (const auto& line : lines()) {
      text +=
          std::string(spdlog::level::to_string_view(line.level).data()) + ": " + line.text + "\n";
    }
    return text;
  }
  void clear() {
    std::lock_guard lock(sink_->lines_mutex);
    sink_->lines.clear();
  }

 private:
  struct Sink final : spdlog::sinks::base_sink<std::mutex> {
    // The base class holds its own mutex while it calls sink_it_. This second one guards the lines
    // against readers, which take it alone, so the two cannot deadlock.
    std::mutex lines_mutex;
    std::vector<LogLine> lines;

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      std::lock_guard lock(lines_mutex);
      // The payload is a view that need not outlive the call, hence the copy into a string.
      lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    // Nothing is buffered, so there is nothing to flush.
    void flush_() override {}
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace voxt::discovery_runtime::testing
