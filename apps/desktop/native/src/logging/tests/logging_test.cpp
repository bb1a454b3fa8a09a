// The loggers write through the real formatter into an in-memory stream (the test hook), and
// once through the real standard output, so the line layout, the target and the level filter
// are checked as a reader of the process output sees them.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_logging/testing.hpp"

namespace voxt::logging {
namespace {

// A newline at the end of the text adds no empty entry, so the size equals the number of lines
// written.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The logging state is shared by the whole process, so each test gets its own stream and TearDown
// puts back the output and the prefix.
class LoggingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::redirect_output(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_));
  }
  void TearDown() override {
    // The sink refers to out_, so it must be detached before the fixture and its stream are
    // destroyed.
    testing::redirect_output(nullptr);
    set_program_prefix(std::string(kDefaultProgramPrefix));
  }
  // Reads the stream without the sink's lock, so call it only when no other thread is logging.
  std::vector<std::string> lines() const { return lines_of(out_.str()); }

  std::ostringstream out_;
};

TEST_F(LoggingTest, LineCarriesUtcTimeLevelTargetAndMessage) {
  set_program_prefix("tarvik");
  logger("control_runtime")->info("control listener bound to TCP {}", 38218);
  logger("audio_runtime")->warn("audio port {} unavailable", 38219);
  logger("control_runtime")->error("boom");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u);
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
  // Two spaces precede INFO and WARN, one from the pattern and one from padding the level to five
  // characters; ERROR fills all five and has one.
  EXPECT_TRUE(std::regex_match(
      got[0], std::regex(time + "  INFO tarvik::control_runtime: control listener bound to TCP "
                                "38218")))
      << got[0];
  EXPECT_TRUE(std::regex_match(
      got[1], std::regex(time + "  WARN tarvik::audio_runtime: audio port 38219 unavailable")))
      << got[1];
  EXPECT_TRUE(std::regex_match(got[2], std::regex(time + " ERROR tarvik::control_runtime: boom")))
      << got[2];
}

TEST_F(LoggingTest, LevelFilterIsInfo) {
  auto log = logger("discovery_runtime");
  // The logger's own level drops this line and the next before they reach the sink, which leaves
  // one line out of three.
  log->trace("hidden trace");
  log->debug("hidden debug");
  log->info("shown info");
  EXPECT_EQ(log->level(), spdlog::level::info);
  // Each line leaves at once: tests and supervisors read the output of live processes.
  EXPECT_EQ(log->flush_level(), spdlog::level::info);
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("shown info"), std::string::npos);
}

TEST_F(LoggingTest, AMinimumLevelOfWarnKeepsOnlyWarningsAndErrors) {
  set_minimum_level(spdlog::level::warn);
  logger("audio_runtime")->info("progress");
  logger("audio_runtime")->warn("careful");
  logger("control_runtime")->error("broken");
  // The level sits on the shared sink and TearDown does not reset it. It is put back before the
  // first ASSERT, which could leave the test early and let later tests lose their info lines.
  set_minimum_level(spdlog::level::info);
  logger("audio_runtime")->info("back");
  const auto got = lines();
  ASSERT_EQ(got.size(), 3u) << out_.str();
  EXPECT_NE(got[0].find("WARN voxtrel_desktop_lib::audio_runtime: careful"), std::string::npos);
  EXPECT_NE(got[1].find("ERROR voxtrel_desktop_lib::control_runtime: broken"), std::string::npos);
  EXPECT_NE(got[2].find("INFO voxtrel_desktop_lib::audio_runtime: back"), std::string::npos);
}

TEST_F(LoggingTest, LoggerMadeBeforeThePrefixUsesTheLaterPrefix) {
  set_program_prefix(std::string(kDefaultProgramPrefix));
  auto early = logger("early_module");
  early->info("first");
  set_program_prefix("tarvik");
  early->info("second");
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find(" voxtrel_desktop_lib::early_module: first"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find(" tarvik::early_module: second"), std::string::npos) << got[1];
  // The same pointer comes back: changing the prefix neither replaces nor renames a cached logger.
  EXPECT_EQ(logger("early_module"), early);
  EXPECT_EQ(target("early_module"), "tarvik::early_module");
}

TEST_F(LoggingTest, EmptyModuleLogsWithTheBarePrefix) {
  // With an empty logger name the "::" is left out too, so the colon follows the prefix directly.
  logger("")->info("started");
  const auto got = lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find(" voxtrel_desktop_lib: started"), std::string::npos) << got[0];
  EXPECT_EQ(target(""), "voxtrel_desktop_lib");
}

TEST_F(LoggingTest, LinesFromManyThreadsStayWhole) {
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Each thread asks for its logger itself, so lookups and insertions in the shared map run at
      // the same time as the writing.
      auto log = logger("module_" + std::to_string(t));
      for (int i = 0; i < kLines; ++i) {
        log->info("thread {} line {}", t, i);
      }
    });
  }
  // All writers must be done before lines() reads the stream.
  for (auto& thread : threads) {
    thread.join();
  }
  const auto got = lines();
  // 4 threads with 200 lines each must give exactly 800; a lost or split line changes the count or
  // fails the pattern below.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kLines));
  const std::regex whole(R"(\S+  INFO voxtrel_desktop_lib::module_(\d): thread (\d) line \d+)");
  for (const auto& line : got) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, whole)) << line;
    // The first digit comes from the logger's name and the second from the message, so a
    // difference would mean that two threads' lines were mixed.
    EXPECT_EQ(match[1], match[2]);
  }
}

// Does without the fixture because the lines must go to the real standard output, so it sets and
// restores the prefix itself.
TEST(LoggingStdout, WritesToStandardOutputAndFlushesEachLine) {
  set_program_prefix("tarvik");
  ::testing::internal::CaptureStdout();
  logger("control_runtime")->info("on stdout");
  logger("control_runtime")->debug("not on stdout");
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored before the ASSERT below, which would otherwise return with "tarvik" still set for
  // later tests.
  set_program_prefix(std::string(kDefaultProgramPrefix));
  const auto got = lines_of(out);
  ASSERT_EQ(got.size(), 1u) << out;
  // Not a terminal here, so no colour codes either.
  EXPECT_TRUE(
      std::regex_match(got[0], std::regex(R"(\S+Z  INFO tarvik::control_runtime: on stdout)")))
      << got[0];
}

TEST(LogFormat, EscapedTextKeepsControlCharactersOutOfTheLine) {
  // The expected texts are raw strings, so their backslashes are literal output characters. The
  // nul case passes its length, 5, because building the string from the bare literal would stop
  // after "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"Pixel 8", "Pixel 8"},
      {"\u5c0f\u7c73 14", "\u5c0f\u7c73 14"},  // printable UTF-8 stays as it is
      {"a\nb\r\tc", R"(a\nb\r\tc)"},
      {std::string("nul\0x", 5), R"(nul\x00x)"},
      {"\x1b[31mred\x7f", R"(\x1b[31mred\x7f)"},
      {"c1\xc2\x85next\xc2\x9b", R"(c1\u0085next\u009b)"},
      {R"(back\slash)", R"(back\\slash)"},
      {"\xc2", "\xc2"},  // a lone lead byte is not a control character
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(escaped(input), expected);
  }
  // Unlike escaped(), quoted() also puts a backslash before inner quotes, so the closing quote
  // stays unambiguous.
  EXPECT_EQ(quoted("say \"hi\"\n"), R"("say \"hi\"\n")");
}

TEST_F(LoggingTest, EscapedPeerTextCannotStartANewLogLine) {
  // The text holds a newline followed by what looks like a complete log line, then a carriage
  // return and a terminal sequence that erases the line.
  const std::string forged =
      "Pixel\n2026-12-13T18:40:00.123Z  INFO tarvik::control_runtime: paired `evil`\r\x1b[2K";
  logger("control_runtime")
      ->info("control runtime received pairing request from `{}`", escaped(forged));
  const auto got = lines();
  // An unescaped newline would give two entries here.
  ASSERT_EQ(got.size(), 1u) << out_.str();
  EXPECT_EQ(got[0].find('\x1b'), std::string::npos);
  EXPECT_EQ(got[0].find('\r'), std::string::npos);
  // The newline must survive as a visible backslash and n, so a reader still sees what the peer
  // sent.
  EXPECT_NE(got[0].find(R"(Pixel\n2026-12-13T18:40:00.123Z  INFO)"), std::string::npos);
}

TEST(LogFormat, QuotedAndOptionalTexts) {
  struct Case {
    std::optional<std::string> input;
    std::string expected;
  };
  // An absent value and an empty one must stay apart: None against Some(""). The last two cases
  // show that quotes and backslashes inside the text are escaped while the surrounding quotes are
  // not.
  const Case cases[] = {
      {std::nullopt, "None"},
      {"", R"(Some(""))"},
      {"Pixel 8", R"(Some("Pixel 8"))"},
      {R"(say "hi")", R"(Some("say \"hi\""))"},
      {R"(C:\path)", R"(Some("C:\\path"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(optional_text(c.input), c.expected);
  }
  EXPECT_EQ(quoted("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(boolean(true), "true");
  EXPECT_EQ(boolean(false), "false");
}

}  // namespace
}  // namespace voxt::logging
