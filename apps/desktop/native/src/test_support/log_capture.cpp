/*
 * Captures log output in memory by handing the logging library a sink of its own for as long as
 * the object lives. Loggers append to that sink from whatever thread they run on, and the query
 * methods work on a copy of the collected lines. The constructor installs the sink and the
 * destructor passes nullptr to the same redirect call.
 */
#include "voxt_test_support/log_capture.hpp"

#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <mutex>

#include "voxt_logging/testing.hpp"

namespace voxt::test_support {

// The base class holds its own mutex around sink_it_, but readers do not take that one, so the
// lines get a second mutex that both sides lock.
struct LogCapture::Sink final : spdlog::sinks::base_sink<std::mutex> {
  mutable std::mutex lines_mutex;
  std::vector<LogLine> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    std::string formatted(buffer.data(), buffer.size());
    // Strips the pattern's line ending, whether "\n" or "\r\n", so that text() can add exactly one
    // line feed per line.
    while (!formatted.empty() && (formatted.back() == '\n' || formatted.back() == '\r')) {
      formatted.pop_back();
    }
    std::lock_guard lock(lines_mutex);
    lines.push_back(
        {msg.level, std::string(msg.payload.data(), msg.payload.size()), std::move(formatted)});
  }
  void flush_() override {}
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  logging::testing::redirect_output(sink_);
}

LogCapture::~LogCapture() {
  logging::testing::redirect_output(nullptr);
}

// Returns a copy, so callers can walk it without the lock while other threads keep logging.
std::vector<LogLine> LogCapture::lines() const {
  std::lock_guard lock(sink_->lines_mutex);
  return sink_->lines;
}

std::string LogCapture::text() const {
  std::string all;
  for (const auto& line : lines()) {
    all += line.formatted;
    all += '\n';
  }
  return all;
}

bool LogCapture::contains(std::string_view fragment) const {
  return count(fragment) > 0;
}

// Counts lines, not occurrences: a line holding the fragment twice adds one.
std::size_t LogCapture::count(std::string_view fragment) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::ranges::count_if(all, [&](const LogLine& line) {
    return line.formatted.find(fragment) != std::string::npos;
  }));
}

std::size_t LogCapture::count(spdlog::level::level_enum level, std::string_view text) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::ranges::count_if(
      all, [&](const LogLine& line) { return line.level == level && line.text == text; }));
}

std::size_t LogCapture::count_prefix(spdlog::level::level_enum level,
                                     std::string_view prefix) const {
  const auto all = lines();
  return static_cast<std::size_t>(std::ranges::count_if(all, [&](const LogLine& line) {
    return line.level == level && std::string_view(line.text).starts_with(prefix);
  }));
}

std::string LogCapture::dump() const {
  std::string all;
  for (const auto& line : lines()) {
    const auto level = spdlog::level::to_string_view(line.level);
    all.append(level.data(), level.size());
    all += ": ";
    all += line.text;
    all += '\n';
  }
  return all;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->lines_mutex);
  sink_->lines.clear();
}

}  // namespace voxt::test_support
