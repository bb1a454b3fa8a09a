// The device id file on a real temporary directory, the pairing code with scripted draws and
// with the system's entropy.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "voxt_commands/identity.hpp"
#include "voxt_logging/testing.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands {
namespace {

namespace fs = std::filesystem;

// A directory of its own for one test, made on construction and removed with its contents when the
// object goes out of scope, also after a failed ASSERT.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the unique name over the six X in place, so it needs a writable string. The
    // pointer it returns points into `pattern`, and path_ takes its own copy.
    std::string pattern = (fs::temp_directory_path() / "voxt-identity-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ignored;
    // The owner's rights come back first, since remove_all can't empty a directory it may not
    // write to. The overloads with an error code keep the destructor from throwing.
    fs::permissions(path_, fs::perms::owner_all, ignored);
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A file that can't be opened reads as an empty string, the same as an empty file.
std::string read_file(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

// The temporary stream is closed at the end of the statement, so the text is in the file before
// the caller's next line. Earlier content is replaced.
void write_file(const fs::path& file, std::string_view text) {
  std::ofstream(file) << text;
}

// The parts are combined by xor into 64 bits. With pid 0x12345678, the shift left by 40 keeps
// 0x345678 on top and loses 0x12; pid >> 24 brings 0x12 back at the bottom, where 0x10 xor 0x12
// gives the final 2.
TEST(DeviceId, FormatFollowsTheClockAndPid) {
  EXPECT_EQ(make_device_id("desktop", 0, 0, 0), "desktop-000000000000");
  EXPECT_EQ(make_device_id("ios", 0xABC, 0, 0), "ios-000000000abc");
  EXPECT_EQ(make_device_id("android", 0, 0, 1), "android-010000000000");
  // pid >> 24 lands in the low bits, the high half of the time is folded in.
  EXPECT_EQ(make_device_id("x", 0, 0x10, 0x12345678), "x-3456780000000002");
  // Twelve digits are a minimum width, not a cut: larger values show up to sixteen. A pid from 256
  // on already reaches past the twelfth digit, hence {12,16} for a fresh id.
  EXPECT_EQ(make_device_id("x", 0xFFFF'FFFF'FFFF'FFFF, 0, 0), "x-ffffffffffffffff");
  EXPECT_TRUE(std::regex_match(fresh_device_id("desktop"), std::regex("desktop-[0-9a-f]{12,16}")));
}

TEST(DeviceId, PrefixFollowsThePlatformName) {
  EXPECT_EQ(device_id_prefix("ios"), "ios");
  EXPECT_EQ(device_id_prefix("android"), "android");
  EXPECT_EQ(device_id_prefix("macos"), "desktop");
  EXPECT_EQ(device_id_prefix("linux"), "desktop");
  // The match is case-sensitive: an unknown spelling falls back to the desktop prefix.
  EXPECT_EQ(device_id_prefix("IOS"), "desktop");
}

TEST(DeviceIdFile, StoredIdIsTrimmed) {
  TempDir dir;
  write_file(dir.path() / "device_id", " desktop-0123456789ab\n");
  EXPECT_EQ(load_or_create_local_device_id(dir.path(), "desktop"), "desktop-0123456789ab");
}

// The directory and its parent do not exist yet, so the first call has to create both. The prefix
// is used as given: "linux" is not mapped to "desktop" here.
TEST(DeviceIdFile, CreatedOnceThenKeptAndRenewedWhenDeleted) {
  TempDir dir;
  const auto data = dir.path() / "nested" / "voxtrel-phone";
  const auto first = load_or_create_local_device_id(data, "linux");
  EXPECT_TRUE(first.starts_with("linux-"));
  EXPECT_EQ(read_file(data / "device_id"), first);  // no line end
  EXPECT_EQ(load_or_create_local_device_id(data, "linux"), first);
  fs::remove(data / "device_id");
  // Both ids come from the same process, so the pid can't tell them apart; the pause makes sure
  // that the clock has moved on.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto second = load_or_create_local_device_id(data, "linux");
  EXPECT_NE(second, first);
  EXPECT_EQ(read_file(data / "device_id"), second);
}

// Whitespace alone trims to nothing and counts as no id; the new id must also be written over the
// blank file.
TEST(DeviceIdFile, BlankFileIsReplaced) {
  TempDir dir;
  write_file(dir.path() / "device_id", " \n\t ");
  const auto id = load_or_create_local_device_id(dir.path(), "desktop");
  EXPECT_TRUE(id.starts_with("desktop-"));
  EXPECT_EQ(read_file(dir.path() / "device_id"), id);
}

TEST(DeviceIdFile, UnwritableDirectoryWarnsOnceAndStillGivesAnId) {
  // Root writes through permissions, but nobody can create a directory under a regular file.
  TempDir dir;
  write_file(dir.path() / "file", "x");
  const auto impossible = dir.path() / "file" / "data";
  std::ostringstream lines;
  // The sink keeps a reference to the local `lines`, so that stream has to outlive the sink's use
  // as log output.
  logging::testing::redirect_output(std::make_shared<spdlog::sinks::ostream_sink_mt>(lines));
  const auto id = load_or_create_local_device_id(impossible, "desktop");
  logging::testing::redirect_output(nullptr);
  EXPECT_TRUE(id.starts_with("desktop-"));
  const auto text = lines.str();
  EXPECT_NE(text.find("WARN"), std::string::npos) << text;
  EXPECT_NE(
      text.find("failed to persist local device id to " + (impossible / "device_id").string()),
      std::string::npos)
      << text;
  // One line end means one log record: the directory that can't be made and the file that can't be
  // written must not each give a warning.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST(DeviceIdFile, NoDirectoryMeansAFreshIdEachTime) {
  EXPECT_TRUE(load_or_create_local_device_id(std::nullopt, "ios").starts_with("ios-"));
}

TEST(XdgDataDirectory, FollowsTheBaseDirectoryRules) {
  EXPECT_EQ(xdg_data_directory("/x/data", "/home/u", "app"), fs::path("/x/data/app"));
  // The XDG rules call for absolute paths, so a relative value is ignored like an unset one.
  EXPECT_EQ(xdg_data_directory("relative", "/home/u", "app"), fs::path("/home/u/.local/share/app"));
  EXPECT_EQ(xdg_data_directory("", "/home/u", "app"), fs::path("/home/u/.local/share/app"));
  EXPECT_EQ(xdg_data_directory(std::nullopt, "/home/u", "app"),
            fs::path("/home/u/.local/share/app"));
  EXPECT_EQ(xdg_data_directory(std::nullopt, std::nullopt, "app"), std::nullopt);
  // An empty home counts as none; joining it would give a path relative to the working directory.
  EXPECT_EQ(xdg_data_directory(std::nullopt, "", "app"), std::nullopt);
}

TEST(LocalDevice, TableOfPlatforms) {
  using protocol::DevicePlatform;
  using protocol::DeviceRole;
  struct Case {
    std::string_view platform;
    DeviceRole role;
    std::string_view name;
    DevicePlatform device_platform;
  };
  // The last row holds the fallback: an unknown platform keeps its own name in the device name but
  // is reported as Windows.
  const Case cases[] = {
      {"ios", DeviceRole::Mobile, "Voxtrel iPhone", DevicePlatform::Ios},
      {"android", DeviceRole::Mobile, "Voxtrel Android", DevicePlatform::Android},
      {"macos", DeviceRole::Desktop, "Voxtrel (macos)", DevicePlatform::Macos},
      {"linux", DeviceRole::Desktop, "Voxtrel (linux)", DevicePlatform::Linux},
      {"windows", DeviceRole::Desktop, "Voxtrel (windows)", DevicePlatform::Windows},
      {"freebsd", DeviceRole::Desktop, "Voxtrel (freebsd)", DevicePlatform::Windows},
  };
  for (const auto& c : cases) {
    const auto manager = default_connection_manager(c.platform, "id-1");
    EXPECT_EQ(manager.local_device().device_id, "id-1");
    EXPECT_EQ(manager.local_device().role, c.role) << c.platform;
    EXPECT_EQ(manager.local_device().device_name, c.name);
    EXPECT_EQ(manager.local_device().platform, c.device_platform) << c.platform;
  }
}

using Draw = std::expected<std::uint32_t, std::string>;

// The returned function owns its queue of draws and counts through `calls`, which must outlive it.
// A draw beyond the end of the script would read an empty deque, so a case lists exactly as many
// draws as it expects calls.
std::function<Draw()> scripted(std::deque<Draw> draws, int* calls) {
  return [draws = std::move(draws), calls]() mutable {
    ++*calls;
    auto next = draws.front();
    draws.pop_front();
    return next;
  };
}

TEST(PairingCode, RejectionSamplingAndLeadingZeros) {
  struct Case {
    std::deque<Draw> draws;
    std::expected<std::string, std::string> code;
    int calls;
  };
  // 4,294,000,000 is the largest multiple of a million that fits in 32 bits. Draws from there on
  // are thrown away, since they would favour low codes; 1,000,417 leaves the remainder 417, padded
  // to "000417". A failed draw ends the attempt without another try.
  const Case cases[] = {
      {{4213U}, "004213", 1},
      {{0U}, "000000", 1},
      {{4'293'999'999U}, "999999", 1},
      {{4'294'000'000U, 4'294'967'295U, 1'000'417U}, "000417", 3},
      {{std::unexpected(std::string("No entropy (os error 38)"))},
       std::unexpected(std::string("无法生成安全配对码：No entropy (os error 38)")),
       1},
      {{4'294'000'000U, std::unexpected(std::string("boom"))},
       std::unexpected(std::string("无法生成安全配对码：boom")),
       2},
  };
  for (const auto& c : cases) {
    int calls = 0;
    EXPECT_EQ(pairing_code_from(scripted(c.draws, &calls)), c.code);
    EXPECT_EQ(calls, c.calls);
  }
}

TEST(PairingCode, SystemEntropyGivesSixDigits) {
  for (int i = 0; i < 200; ++i) {
    auto code = generate_pairing_code();
    ASSERT_TRUE(code) << code.error();
    EXPECT_TRUE(std::regex_match(*code, std::regex("[0-9]{6}"))) << *code;
  }
}

TEST(Clock, NowMsIsMillisecondsSinceTheEpoch) {
  const auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const auto now = net::wall_clock_ms();
  // `before` was taken first, so it is a lower bound. The fixed bound below catches a clock that
  // counts seconds, whose value would be about a thousand times too small.
  EXPECT_GE(now, static_cast<std::uint64_t>(before));
  EXPECT_GT(now, 1'600'000'000'000U);
}

}  // namespace
}  // namespace voxt::commands
