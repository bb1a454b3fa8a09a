// The macOS driver flow against stand-ins for brew, which, bash, osascript, installer and
// killall in a temporary root. Each stand-in appends what it was asked to a log; environment
// variables of the test choose how it behaves.
#include "voxt_driver_install_macos/macos_install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace voxt::driver_install {
namespace {

namespace fs = std::filesystem;

// Chooses by the first two arguments; "--cache " ends in a space because the second is empty
// there. printf '%b' turns a written \n in FAKE_FETCH_OUT into a line break, and the bracket test
// after it sets the exit status.
constexpr const char* kBrewFake = R"sh(#!/bin/sh
echo "brew $* | askpass=${SUDO_ASKPASS:-} require=${SUDO_ASKPASS_REQUIRE:-} nonint=$NONINTERACTIVE path=$PATH" >> "$FAKE_LOG"
case "$1 $2" in
  "fetch --cask") printf '%b' "${FAKE_FETCH_OUT:-}"; [ "${FAKE_FETCH_CASK:-ok}" = ok ] ;;
  "fetch blackhole-2ch") [ "${FAKE_FETCH_PLAIN:-ok}" = ok ] ;;
  "--cache ") echo "${FAKE_CACHE:-/nonexistent}" ;;
  "install --cask")
    [ -f "$SUDO_ASKPASS" ] && echo "askpass present" >> "$FAKE_LOG"
    case "${FAKE_INSTALL:-ok}" in
      ok) [ -n "${FAKE_MARKS:-}" ] && mkdir -p "$FAKE_ROOT/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver"; exit 0 ;;
      root) echo "Error: Running Homebrew as root is extremely dangerous" >&2; exit 1 ;;
      *) echo "sudo: a password is required" >&2; exit 1 ;;
    esac ;;
esac
)sh";

constexpr const char* kOsascriptFake = R"sh(#!/bin/sh
echo "osascript $7" >> "$FAKE_LOG"
if [ "${FAKE_OSASCRIPT:-ok}" = cancel ]; then
  echo "0:88: execution error: User canceled. (-128)" >&2; exit 1
fi
cmd=$(printf '%s' "$7" | sed "s#/usr/sbin/installer#$FAKE_ROOT/usr/sbin/installer#; s#/usr/bin/killall#$FAKE_ROOT/usr/bin/killall#")
sh -c "$cmd"
)sh";

class MacosFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voxt-macos-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    log_ = base_ / "log";
    fs::create_directories(base_ / "tmp");
    script(root_ / "usr/bin/osascript", kOsascriptFake);
    // One log line for each argument shows whether a path with spaces or quotes arrived whole.
    // With FAKE_MARKS set, the driver's directory appears as after a real installation.
    script(root_ / "usr/sbin/installer",
           "#!/bin/sh\nfor a in \"$@\"; do echo \"installer-arg $a\" >> \"$FAKE_LOG\"; done\n"
           "[ -n \"${FAKE_MARKS:-}\" ] && mkdir -p "
           "\"$FAKE_ROOT/Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver\"\nexit 0\n");
    script(root_ / "usr/bin/killall", "#!/bin/sh\necho \"killall $*\" >> \"$FAKE_LOG\"\n");
    script(root_ / "usr/bin/which",
           "#!/bin/sh\necho \"which $*\" >> \"$FAKE_LOG\"\n"
           "[ -n \"${FAKE_WHICH:-}\" ] && echo \"$FAKE_WHICH\" && exit 0\nexit 1\n");
    script(base_ / "brew-source", kBrewFake);
    // The Homebrew script's bash: "brew" installs a brew, "empty" succeeds without one.
    script(
        root_ / "bin/bash",
        "#!/bin/sh\necho \"bash $(sed -n 6p \"$1\")\" >> \"$FAKE_LOG\"\n"
        "case \"${FAKE_BASH:-brew}\" in\n"
        "  brew) mkdir -p \"$FAKE_ROOT/opt/homebrew/bin\"; cp \"$FAKE_BASE/brew-source\" "
        "\"$FAKE_ROOT/opt/homebrew/bin/brew\" ;;\n"
        "  empty) ;;\n"
        "  *) echo 'curl: (6) Could not resolve host: raw.githubusercontent.com' >&2; exit 1 ;;\n"
        "esac\n");
    // Saved before it is overridden, since the environment belongs to the whole process and
    // outlives the test.
    saved_path_ = std::getenv("PATH");
    ::setenv("PATH", ((base_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("FAKE_LOG", log_.c_str(), 1);
    ::setenv("FAKE_ROOT", root_.c_str(), 1);
    ::setenv("FAKE_BASE", base_.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    for (const auto* name : {"FAKE_LOG", "FAKE_ROOT", "FAKE_BASE", "FAKE_FETCH_OUT",
                             "FAKE_FETCH_CASK", "FAKE_FETCH_PLAIN", "FAKE_CACHE", "FAKE_INSTALL",
                             "FAKE_MARKS", "FAKE_OSASCRIPT", "FAKE_WHICH", "FAKE_BASH"}) {
      ::unsetenv(name);
    }
    fs::remove_all(base_);
  }

  static void script(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the script is made executable and run.
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }
  // Uses the first of the fixed places, so the lookup succeeds without asking which.
  void with_brew() {
    fs::create_directories(root_ / "opt/homebrew/bin");
    fs::copy_file(base_ / "brew-source", root_ / "opt/homebrew/bin/brew");
  }
  void mark_driver() {
    fs::create_directories(root_ / "Library/Audio/Plug-Ins/HAL/BlackHole2ch.driver");
  }
  // The prefix of the scripts' private directories, and whether any is left.
  std::string work() const { return (base_ / "tmp" / "voxtrel-install-").string(); }
  // Holds only if the directories are gone as well as the script files in them.
  bool no_scripts_left() const { return fs::is_empty(base_ / "tmp"); }
  // A missing log reads as no lines, so tests that run the flow several times delete it to start
  // counting from zero.
  std::vector<std::string> log() const {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }
  std::size_t count(std::string_view prefix) const {
    std::size_t n = 0;
    for (const auto& line : log()) {
      n += line.starts_with(prefix) ? 1 : 0;
    }
    return n;
  }
  std::expected<DriverInstallResult, std::string> install() const {
    return install_blackhole_macos(MacosSystem(root_, base_ / "tmp"));
  }

  fs::path base_, root_, log_;
  std::string saved_path_;
};

// Comparing the whole log also proves that neither brew nor which was asked.
TEST_F(MacosFlow, DriverPresentRestartsAudioOnlyEvenWhenThePromptIsCancelled) {
  mark_driver();
  ::setenv("FAKE_OSASCRIPT", "cancel", 1);
  const auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (DriverInstallResult{"already_installed",
                                          "已检测到 BlackHole，正在重新检测设备。",
                                          "BlackHole 2ch",
                                          true,
                                          false,
                                          false,
                                          {},
                                          {}}));
  EXPECT_EQ(log(), std::vector<std::string>{"osascript /usr/bin/killall coreaudiod || true"});
}

TEST_F(MacosFlow, HomebrewIsInstalledFirstAndItsScriptsAreAlwaysRemoved) {
  struct Case {
    const char* bash;
    std::optional<std::string> error;
    std::size_t lookups;  // a script that succeeded is followed by a second lookup
  };
  // The successful case must come last: it leaves brew and the driver in the root, and a later
  // round would find them. It needs one call of which, because the second lookup already succeeds
  // at the fixed place; "empty" misses there again and asks twice, and "fail" never looks again.
  for (const auto& c : {Case{"empty", "Homebrew 安装失败，请重试。", 2},
                        Case{"fail", "安装失败：网络不可用，请检查网络后重试。", 1},
                        Case{"brew", std::nullopt, 1}}) {
    SCOPED_TRACE(c.bash);
    ::setenv("FAKE_BASH", c.bash, 1);
    ::setenv("FAKE_MARKS", "1", 1);
    const auto result = install();
    EXPECT_EQ(count("which brew"), c.lookups);
    // Line 6 of the script hands the Homebrew prompt script over, quoted.
    EXPECT_EQ(count("bash export SUDO_ASKPASS='" + work()), 1U);
    EXPECT_TRUE(no_scripts_left()) << "both scripts and their directories are gone";
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, "installed");
    }
    fs::remove(log_);
  }
}

// The first line names a missing file and must be skipped; the second has extra spaces around a
// path that itself contains a quote and a space.
TEST_F(MacosFlow, PackageFromTheFirstExistingDownloadedToLineReachesTheInstallerIntact) {
  with_brew();
  const auto pkg = base_ / "it's BlackHole2ch.pkg";
  std::ofstream(pkg) << "pkg";
  ::setenv("FAKE_FETCH_OUT",
           ("==> Downloading\\n  Downloaded to: /nonexistent/BlackHole2ch.pkg\\r\\n"
            "  Downloaded to:   " +
            pkg.string() + "  \\n")
               .c_str(),
           1);
  ::setenv("FAKE_MARKS", "1", 1);
  const auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (DriverInstallResult{"installed",
                                          "BlackHole 已安装，正在自动检测设备。",
                                          "BlackHole 2ch",
                                          true,
                                          false,
                                          false,
                                          {},
                                          {}}));
  // The fetch runs without a prompt script, and its PATH is the fixed one rather than the one
  // SetUp made.
  EXPECT_EQ(count("brew fetch --cask blackhole-2ch | askpass= require= nonint=1 path=" +
                  std::string(kBrewPath)),
            1U);
  // The whole path in one log line means the quote and the space survived both the AppleScript
  // argument and the shell.
  EXPECT_EQ(count("installer-arg " + pkg.string()), 1U);
  EXPECT_EQ(count("killall coreaudiod"), 1U);
  // A package named in the output makes the cache lookup unnecessary.
  EXPECT_EQ(count("brew --cache"), 0U);
}

TEST_F(MacosFlow, FailedCaskFetchFindsTheLastMatchingPackageInTheCache) {
  with_brew();
  const auto downloads = base_ / "cache" / "downloads";
  fs::create_directories(downloads);
  // Only the first two match, one of them with its ending in capitals. The "zzz" names sort last,
  // so either would be chosen if the filter let it through.
  for (const auto* name : {"abc--BlackHole2ch-0.5.0.pkg", "abc--BlackHole2ch-0.6.0.PKG",
                           "zzz--BlackHole16ch.pkg", "zzz--blackhole2ch.zip"}) {
    std::ofstream(downloads / name) << "x";
  }
  ::setenv("FAKE_FETCH_CASK", "fail", 1);
  ::setenv(
      "FAKE_FETCH_OUT",
      ("Downloaded to: " + (downloads / "abc--BlackHole2ch-0.5.0.pkg").string() + "\\n").c_str(),
      1);
  ::setenv("FAKE_CACHE", (base_ / "cache").c_str(), 1);
  // The failed fetch's text is what is searched: its line is used first.
  auto result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(count("installer-arg " + (downloads / "abc--BlackHole2ch-0.5.0.pkg").string()), 1U);
  // FAKE_MARKS is not set here, so the installer succeeds without creating the driver's directory.
  EXPECT_EQ(result->status, "launched") << "no driver appeared";
  EXPECT_EQ(result->detected_device_name, std::nullopt);
  EXPECT_TRUE(result->needs_recheck);

  // Second run: with no text to search, the cache decides, and 0.6.0 sorts after 0.5.0.
  fs::remove(log_);
  ::unsetenv("FAKE_FETCH_OUT");
  result = install();
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(count("brew fetch blackhole-2ch"), 1U);
  EXPECT_EQ(count("installer-arg " + (downloads / "abc--BlackHole2ch-0.6.0.PKG").string()), 1U);

  // Third run: both fetches fail, and "curl" and "timed out" in the first one's text select the
  // network sentence.
  fs::remove(log_);
  ::setenv("FAKE_FETCH_PLAIN", "fail", 1);
  ::setenv("FAKE_FETCH_OUT", "curl: (28) Operation timed out", 1);
  result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "安装失败：网络不可用，请检查网络后重试。");
}

TEST_F(MacosFlow, WithoutAPackageTheCaskIsInstalledWithThePromptScript) {
  with_brew();
  for (const auto* mode : {"ok", "root", "denied"}) {
    SCOPED_TRACE(mode);
    ::setenv("FAKE_INSTALL", mode, 1);
    ::setenv("FAKE_MARKS", "1", 1);
    const auto result = install();
    EXPECT_EQ(count("brew install --cask blackhole-2ch | askpass=" + work()), 1U);
    // Logged by brew while it runs: the script must exist during the command and be gone after it.
    EXPECT_EQ(count("askpass present"), 1U);
    EXPECT_TRUE(no_scripts_left()) << "the prompt script is removed after the command";
    if (std::string_view(mode) == "ok") {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->status, "installed");
      // Without this the next round would find the driver and stop at "already_installed".
      fs::remove_all(root_ / "Library");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), std::string_view(mode) == "root"
                                    ? "安装未完成：请重新点击一键安装。"
                                    : "BlackHole 安装失败，请重试。");
    }
    fs::remove(log_);
  }
}

TEST_F(MacosFlow, CancelledPasswordPromptDuringThePackageInstall) {
  with_brew();
  const auto pkg = base_ / "BlackHole2ch.pkg";
  std::ofstream(pkg) << "pkg";
  ::setenv("FAKE_FETCH_OUT", ("Downloaded to: " + pkg.string()).c_str(), 1);
  ::setenv("FAKE_OSASCRIPT", "cancel", 1);
  const auto result = install();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "已取消安装。");
  EXPECT_EQ(count("installer-arg"), 0U);
}

// The same name is used twice to show that two scripts cannot collide.
TEST_F(MacosFlow, ScriptsLiveInAFreshPrivateDirectoryAndEveryToolIsNamedByItsFullPath) {
  const MacosSystem system(root_, base_ / "tmp");
  const auto first = write_temp_executable(system, "brew-askpass", "#!/bin/sh\necho secret\n");
  const auto second = write_temp_executable(system, "brew-askpass", "#!/bin/sh\necho other\n");
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->parent_path(), second->parent_path()) << "each script in its own directory";
  EXPECT_EQ(first->filename(), "brew-askpass.sh");
  // lstat does not follow links, so the modes are those of the directory and file themselves. The
  // mask 07777 would also reveal a set-user-ID, set-group-ID or sticky bit.
  for (const auto& [path, mode] : {std::pair{first->parent_path(), 0700u}, {*first, 0700u}}) {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_EQ(info.st_mode & 07777, mode) << path;
    EXPECT_EQ(info.st_uid, ::geteuid()) << path;
  }
  // Executable as written (the script lies outside the stand-in root: run from the real one).
  const auto ran = MacosSystem("/", base_ / "tmp").run(ChildCommand{first->string(), {}, {}, true});
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_TRUE(ran->success);
  EXPECT_EQ(ran->out, "secret\n");
  remove_temp_executable(*first);
  remove_temp_executable(*second);
  EXPECT_TRUE(no_scripts_left());

  // A name looked up on the search path is refused, though the test's PATH has a "sh".
  const auto relative = system.run(ChildCommand{"sh", {"-c", "true"}, {}, true});
  ASSERT_FALSE(relative);
  // The text comes from run's own check, made before anything is started, and not from a failed
  // spawn.
  EXPECT_EQ(relative.error(), "not an absolute program path: sh");
}

// The third case holds words of two groups and shows that cancelling is tested before the network;
// "Could Not Resolve host" shows that capitals do not matter.
TEST(MacosTexts, ErrorMappingQuotingAndScripts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"execution error: User canceled. (-128)", "已取消安装。"},
      {"用户被取消", "已取消安装。"},
      {"network down, cancel", "已取消安装。"},
      {"Error: Running Homebrew as root is extremely dangerous",
       "安装未完成：请重新点击一键安装。"},
      {"curl: (7) Failed", "安装失败：网络不可用，请检查网络后重试。"},
      {"Could Not Resolve host", "安装失败：网络不可用，请检查网络后重试。"},
      {"", "BlackHole 安装失败，请重试。"},
  };
  for (const auto& [text, sentence] : cases) {
    EXPECT_EQ(map_macos_driver_install_error(text), sentence) << text;
  }
  EXPECT_EQ(shell_single_quote("a'b"), "'a'\\''b'");
  // Lengths are in bytes and differ by one, as "BlackHole" has nine letters and "Homebrew" eight.
  // A change to the dialog's wording that alters its length must be matched here.
  EXPECT_EQ(askpass_script("BlackHole").size(), 277U);
  EXPECT_EQ(askpass_script("Homebrew").size(), 276U);
  EXPECT_NE(askpass_script("Homebrew").find("\n/usr/bin/osascript <<'APPLESCRIPT'\n"),
            std::string::npos);
  EXPECT_NE(homebrew_install_script("/a").find("$(/usr/bin/curl -fsSL "), std::string::npos);
  // A quote in the prompt script's path must not end the shell string early, or sudo would be
  // given a wrong path.
  EXPECT_TRUE(homebrew_install_script("/t/it's").find("export SUDO_ASKPASS='/t/it'\\''s'\n") !=
              std::string::npos);
}

}  // namespace
}  // namespace voxt::driver_install
