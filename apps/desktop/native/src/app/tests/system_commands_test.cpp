/*
 * Checks how the user's preferred languages are derived from environment variables and how an
 * external link is handed to an opener program. The language cases use a map in place of the real
 * environment. The link cases write a small shell script that records its arguments in a file, so
 * a test can see what was passed, or that nothing ran at all. Each link test has its own temporary
 * directory for the script and its record.
 */
#include "voxt_app/system_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "app_fixture.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;

// The map moves into the returned function, which therefore outlives the argument. An absent name
// gives nullopt while a variable set to "" gives an empty string, so the cases can tell the two
// apart.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    const auto found = values.find(std::string(name));
    return found == values.end() ? std::nullopt : std::optional<std::string>(found->second);
  };
}

TEST(PreferredLanguages, FollowGettextOrderAsTags) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> tags;
  };
  // In the second case LANGUAGE gives ja-JP and en-US, its repeated ja_JP is dropped, and LANG
  // adds de-DE at the end. LC_ALL hides LC_MESSAGES and LANG, but an empty one is passed over.
  // Encodings and modifiers such as @latin are cut off, and C and POSIX name no language.
  const std::vector<Case> cases = {
      {{{"LANG", "zh_CN.UTF-8"}}, {"zh-CN"}},
      {{{"LANGUAGE", "ja_JP:en_US:ja_JP"}, {"LANG", "de_DE.UTF-8"}}, {"ja-JP", "en-US", "de-DE"}},
      {{{"LC_ALL", "fr_FR.UTF-8"}, {"LC_MESSAGES", "ru_RU.UTF-8"}, {"LANG", "en_US"}}, {"fr-FR"}},
      {{{"LC_ALL", ""}, {"LC_MESSAGES", "sr_RS@latin"}, {"LANG", "en_US"}}, {"sr-RS"}},
      {{{"LANGUAGE", "::"}, {"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "POSIX"}}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_preferred_languages(env_of(c.env)), c.tags);
  }
}

class OpenUrl : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = testing::make_temp_dir("url"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A stand-in for xdg-open that records its arguments, then runs `tail`.
  OpenUrlOptions fake(const std::string& tail, std::chrono::milliseconds wait = 3000ms) {
    const auto program = dir_ / "fake-xdg-open";
    // The argument count comes first, then one argument per line, so "1" followed by the link
    // proves that it was passed whole. The temporary stream closes at the end of the statement,
    // before the script can be run.
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '"
                           << (dir_ / "args").string() << "'\n"
                           << tail << "\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    return OpenUrlOptions{program.string(), wait};
  }
  // Gives an empty string when the script has not run, since the file is then absent.
  std::string args() const {
    std::ifstream in(dir_ / "args");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  std::filesystem::path dir_;
};

TEST_F(OpenUrl, SchemesAreCheckedAndTheTrimmedUrlIsPassedAlone) {
  const auto options = fake("exit 0");
  ASSERT_TRUE(open_external_url("  https://example.org/download?a=1&b=2 \n", options));
  EXPECT_EQ(args(), "1\nhttps://example.org/download?a=1&b=2\n");
  ASSERT_TRUE(open_external_url("mailto:team@example.org", options));
  EXPECT_EQ(args(), "1\nmailto:team@example.org\n");
  for (const auto* refused : {"HTTPS://example.org", "ftp://example.org", "javascript:alert(1)", "",
                              "file:///etc/passwd"}) {
    // Removes the record of the previous run, which would otherwise look like a launch for this
    // link.
    std::filesystem::remove(dir_ / "args");
    const auto opened = open_external_url(refused, options);
    ASSERT_FALSE(opened) << refused;
    EXPECT_EQ(opened.error(), "仅支持打开 http、https 或 mailto 链接。");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "args")) << "nothing may run for " << refused;
  }
}

TEST_F(OpenUrl, FailuresOfTheProgramHaveTheirTexts) {
  const auto failed = open_external_url("https://example.org", fake("exit 3"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "打开外部下载地址失败。");
  const auto missing =
      open_external_url("https://example.org", OpenUrlOptions{(dir_ / "absent").string(), 3000ms});
  ASSERT_FALSE(missing);
  // Only the prefix is compared, as the rest describes the cause.
  EXPECT_TRUE(missing.error().starts_with("无法打开外部链接：")) << missing.error();
}

TEST_F(OpenUrl, AProgramThatStaysInTheForegroundDoesNotHoldTheCommand) {
  const auto begun = std::chrono::steady_clock::now();
  // `exec` replaces the shell with a 30-second sleep, so an answer within 20 seconds cannot have
  // waited for its end.
  ASSERT_TRUE(open_external_url("https://example.org", fake("exec sleep 30", 200ms)));
  // Answered after the wait, long before the program ends.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, 20s);
}

}  // namespace
}  // namespace voxt::app
