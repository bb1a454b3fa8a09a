// For tests: collects what every logger writes while the object lives, both as the formatted
// lines standard output would get ("…Z  WARN tarvik::audio_runtime: text") and as level plus
// message text, so a test can match either.
#pragma once

#include <spdlog/common.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::test_support {

struct LogLine {
  spdlog::level::level_enum level;
  std::string text;       // the message alone
  std::string formatted;  // the whole line, without its line feed
};

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> lines() const;
  // Every formatted line, each ending in a line feed.
  std::string text() const;
  // Whether any formatted line holds `fragment`.
  bool contains(std::string_view fragment) const;
  // Formatted lines holding `fragment`.
  std::size_t count(std::string_view fragment) const;
  // Lines at `level` whose message equals `text`, or starts with `prefix`.
  std::size_t count(spdlog::level::level_enum level, std::string_view text) const;
  std::size_t count_prefix(spdlog::level::level_enum level, std::string_view prefix) const;
  // Level and message of every line, for a failure message.
  std::string dump() const;
  void clear();

 private:
  struct Sink;
  std::shared_ptr<Sink> sink_;
};

}  // namespace voxt::test_support
