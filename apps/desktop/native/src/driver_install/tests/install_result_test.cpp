// The driver result record and its one-shot file.
#include "voxt_driver_install/install_result.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace voxt::driver_install {
namespace {

// Checks the driver result record at three levels: JSON text to record and back, the pickup of the
// result file, and the choice of the work directory. The text tests work on strings alone. The
// fixture tests put something at the file's place under a fresh temporary root and call
// consume_pending_driver_install_result, whose outer result tells success from error and whose
// inner optional tells a record from no file. A successful read removes the file, while the errors
// tried here leave it, so each test checks what is on disk after the call.
constexpr std::string_view kValid =
    R"({"status":"installed","message":"ok","detectedDeviceName":"CABLE Input",)"
    R"("needsRecheck":true,"openedExternalPage":false,"usedBundledInstaller":true})";

TEST(DriverInstallResult, EncodesAllSixKeysInOrder) {
  const auto json =
      encode(DriverInstallResult{"launched", "m", std::nullopt, true, false, false, {}, {}});
  // The dump is compared as text, so the key order counts: an object that sorted its keys would
  // put detectedDeviceName first and fail. An absent device name is written as null, not left out,
  // and the record's last two members, empty here, add no keys.
  EXPECT_EQ(json.dump(),
            R"({"status":"launched","message":"m","detectedDeviceName":null,"needsRecheck":true,)"
            R"("openedExternalPage":false,"usedBundledInstaller":false})");
  EXPECT_EQ(parse_driver_install_result(json.dump()),
            (DriverInstallResult{"launched", "m", std::nullopt, true, false, false, {}, {}}));
}

TEST(DriverInstallResult, FileTextCases) {
  const std::string bom = "\xEF\xBB\xBF";
  const DriverInstallResult full{"installed", "ok", "CABLE Input", true, false, true, {}, {}};
  struct Case {
    const char* name;
    std::string text;
    // nullopt marks a row that must fail; error_start is compared only then.
    std::optional<DriverInstallResult> parsed;
    std::string error_start;
  };
  const std::string empty_text = "驱动安装结果为空，请重新检测或重新安装 VB-CABLE。";
  const std::string parse_failed = "驱动安装结果解析失败：";
  // Leading marks and blanks are skipped, even two marks in a row, but a mark after the record is
  // a parse error. Text with nothing left after the skipping gets empty_text instead of a parse
  // failure. An unknown key such as "extra" is ignored, and a missing device name reads the same
  // as null. Rows that expect the bare parse_failed prefix leave the wording after it open.
  const std::vector<Case> cases = {
      {"plain", std::string(kValid), full, ""},
      {"marks_and_space", bom + bom + " \r\n\t" + std::string(kValid) + "\n ", full, ""},
      {"only_mark", bom, std::nullopt, empty_text},
      {"blank", " \n\t ", std::nullopt, empty_text},
      {"mark_then_blank", bom + "  \n", std::nullopt, empty_text},
      {"without_device_name",
       R"({"status":"failed","message":"x","needsRecheck":false,"openedExternalPage":true,)"
       R"("usedBundledInstaller":false,"extra":[1,2]})",
       DriverInstallResult{"failed", "x", std::nullopt, false, true, false, {}, {}}, ""},
      {"null_device_name",
       R"({"status":"postinstall_pending","message":"x","detectedDeviceName":null,)"
       R"("needsRecheck":true,"openedExternalPage":false,"usedBundledInstaller":false})",
       DriverInstallResult{"postinstall_pending", "x", std::nullopt, true, false, false, {}, {}},
       ""},
      {"missing_needs_recheck",
       R"({"status":"installed","message":"x","openedExternalPage":false,"usedBundledInstaller":false})",
       std::nullopt, parse_failed + "missing field `needsRecheck`"},
      {"duplicate_key",
       R"({"status":"installed","status":"failed","message":"x","needsRecheck":true,)"
       R"("openedExternalPage":false,"usedBundledInstaller":false})",
       std::nullopt, parse_failed + "duplicate field `status`"},
      {"wrong_type",
       R"({"status":"installed","message":"x","needsRecheck":"yes","openedExternalPage":false,)"
       R"("usedBundledInstaller":false})",
       std::nullopt, parse_failed + "invalid type for `needsRecheck`"},
      {"not_an_object", "[1]", std::nullopt, parse_failed},
      {"broken", "{\"status\":", std::nullopt, parse_failed},
      {"mark_in_the_middle", std::string(kValid) + bom, std::nullopt, parse_failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_driver_install_result(c.text);
    if (c.parsed) {
      // ASSERT leaves the test function on failure, so the dereference below is never reached with
      // an error; the remaining rows are then not run.
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(*parsed, *c.parsed);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_TRUE(parsed.error().starts_with(c.error_start)) << parsed.error();
    }
  }
}

class ResultFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "voxt-result-XXXXXX").string();
    // mkdtemp replaces the X's inside the buffer, hence a mutable string that is read back
    // afterwards. It creates the directory with mode 0700, so the levels made below it start under
    // a parent that others cannot write to.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Only named here, not created: some tests need the consuming call to make it.
    work_ = root_ / "voxtrel" / "driver-install";
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  // Replaces earlier content, since ofstream truncates. work_ must already exist; otherwise the
  // open fails silently and no file appears.
  void write(const std::string& text) {
    std::ofstream(work_ / kResultFileName, std::ios::binary) << text;
  }
  std::filesystem::path root_;
  std::filesystem::path work_;
};

TEST_F(ResultFile, TakenOnceThenNull) {
  // Has to come before write(), because this call is what creates work_.
  auto none = consume_pending_driver_install_result(work_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_TRUE(std::filesystem::is_directory(work_)) << "the work directory is made on the way";

  write("\xEF\xBB\xBF  " + std::string(kValid) + "\n");
  auto taken = consume_pending_driver_install_result(work_);
  ASSERT_TRUE(taken) << taken.error();
  ASSERT_TRUE(*taken);
  EXPECT_EQ((*taken)->detected_device_name, "CABLE Input");
  EXPECT_FALSE(std::filesystem::exists(work_ / kResultFileName));
  auto again = consume_pending_driver_install_result(work_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(ResultFile, AnErrorLeavesTheFileForTheNextCall) {
  std::filesystem::create_directories(work_);
  // The two texts fail at different stages: a mark with blanks is readable but empty, while 0xFF
  // cannot occur in UTF-8 and already fails as unreadable.
  for (const std::string& text : {std::string("\xEF\xBB\xBF \n"), std::string("\xFF\xFE{}")}) {
    write(text);
    const auto first = consume_pending_driver_install_result(work_);
    ASSERT_FALSE(first);
    EXPECT_TRUE(std::filesystem::exists(work_ / kResultFileName));
    const auto second = consume_pending_driver_install_result(work_);
    ASSERT_FALSE(second);
    EXPECT_EQ(first.error(), second.error());
  }
  write("\xFF\xFE{}");
  EXPECT_TRUE(consume_pending_driver_install_result(work_).error().starts_with(
      "无法读取驱动安装结果文件："));
  // A work directory that cannot be made.
  std::ofstream(root_ / "file") << "x";
  // "file" is a regular file, so no directory can be made beneath it.
  EXPECT_TRUE(consume_pending_driver_install_result(root_ / "file" / "sub")
                  .error()
                  .starts_with("无法创建驱动安装临时目录："));
}

TEST(ResultFileLocation, APrivateDirectoryOfTheUserNeverTheSharedTemporaryOne) {
  struct Case {
    std::optional<std::string_view> xdg_runtime_dir;
    std::optional<std::string_view> tmpdir;
    const char* expected;
  };
  // An empty variable counts as unset. The runtime directory is used without the user id, while
  // the temporary ones get it in the name: "" and "/var/tmp" with 1000 give
  // /var/tmp/voxtrel-1000/driver-install.
  const Case cases[] = {
      {"/run/user/1000", "/var/tmp", "/run/user/1000/voxtrel/driver-install"},
      {"", "/var/tmp", "/var/tmp/voxtrel-1000/driver-install"},
      {std::nullopt, std::nullopt, "/tmp/voxtrel-1000/driver-install"},
      {std::nullopt, "", "/tmp/voxtrel-1000/driver-install"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_install_work_directory(c.xdg_runtime_dir, c.tmpdir, 1000), c.expected);
  }
}

// What may stand at the result file's place, planted by anyone: only a small regular file of
// this user is read, and nothing else may block the caller or fill its memory.
TEST_F(ResultFile, OnlyASmallRegularFileOfTheUserIsRead) {
  std::filesystem::create_directories(work_);
  const auto file = work_ / kResultFileName;
  // The record padded with spaces to exactly the bound.
  std::string padded(kValid);
  // Trailing spaces are skipped by the parser, so only the length decides between this row and the
  // next, which adds one byte.
  padded.resize(kMaxResultFileBytes, ' ');
  struct Case {
    const char* name;
    // Returns whether the entry could be made, so a failed setup is not mistaken for a refusal.
    std::function<bool()> plant;
    const char* error;        // nullptr: read
    bool needs_root = false;  // to give the file away
  };
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero never ends, so a
  // careless read would hang or grow here. The link to a valid record shows that the link itself
  // is refused, whatever it points to.
  const Case cases[] = {
      {"at the bound",
       [&] {
         std::ofstream(file, std::ios::binary) << padded;
         return true;
       },
       nullptr},
      {"one byte too big",
       [&] {
         std::ofstream(file, std::ios::binary) << padded << ' ';
         return true;
       },
       "is larger than 65536 bytes"},
      {"FIFO", [&] { return ::mkfifo(file.c_str(), 0600) == 0; }, "is not a regular file"},
      {"link to /dev/zero",
       [&] {
         std::filesystem::create_symlink("/dev/zero", file);
         return true;
       },
       "is a symbolic link"},
      {"link to a valid record",
       [&] {
         std::ofstream(root_ / "elsewhere.json") << kValid;
         std::filesystem::create_symlink(root_ / "elsewhere.json", file);
         return true;
       },
       "is a symbolic link"},
      {"a directory", [&] { return std::filesystem::create_directory(file); },
       "is not a regular file"},
      {"another user's file",
       [&] {
         std::ofstream(file, std::ios::binary) << kValid;
         return ::chown(file.c_str(), 65534, 65534) == 0;
       },
       "belongs to another user (uid 65534)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Refused entries stay behind, so the place is cleared before each row. remove() deletes a
    // link rather than its target, takes an empty directory too, and accepts a missing path.
    std::filesystem::remove(file);
    // Giving a file to another uid needs privilege; without it the row is passed over silently.
    if (c.needs_root && ::geteuid() != 0) {
      continue;
    }
    ASSERT_TRUE(c.plant());
    const auto taken = consume_pending_driver_install_result(work_);
    if (c.error == nullptr) {
      ASSERT_TRUE(taken) << taken.error();
      ASSERT_TRUE(*taken);
      EXPECT_EQ((*taken)->status, "installed");
      EXPECT_FALSE(std::filesystem::exists(file));
      continue;
    }
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().starts_with("无法读取驱动安装结果文件：")) << taken.error();
    EXPECT_NE(taken.error().find(c.error), std::string::npos) << taken.error();
    // symlink_status looks at the entry itself, without following a link.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(file)))
        << "left for the next call to meet the same error";
  }
}

TEST_F(ResultFile, TheWorkDirectoryIsTheUsersAlone) {
  // Made on the way with mode 0700, both levels; a wider mode is narrowed.
  ASSERT_TRUE(consume_pending_driver_install_result(work_));
  for (const auto& directory : {work_.parent_path(), work_}) {
    struct stat info {};
    ASSERT_EQ(::stat(directory.c_str(), &info), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(info.st_mode & 0777, 0700u) << directory;
  }
  ::chmod(work_.c_str(), 0777);
  ASSERT_TRUE(consume_pending_driver_install_result(work_));
  struct stat info {};
  ASSERT_EQ(::stat(work_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A directory above that others may write to is refused and left as it is.
  const auto shared = root_ / "shared" / "driver-install";
  std::filesystem::create_directories(shared);
  ::chmod(shared.parent_path().c_str(), 01777);
  // Mode 01777 is that of a usual /tmp: the sticky bit does not make a writable parent acceptable.
  const auto in_shared = consume_pending_driver_install_result(shared);
  ASSERT_FALSE(in_shared);
  EXPECT_NE(in_shared.error().find("is writable by other users"), std::string::npos)
      << in_shared.error();
  struct stat shared_info {};
  ASSERT_EQ(::stat(shared.parent_path().c_str(), &shared_info), 0);
  // Masked with 07777 so that the sticky bit is compared as well.
  EXPECT_EQ(shared_info.st_mode & 07777, 01777u);

  // A directory planted as a link (to a place holding a result) is refused, not followed.
  const auto planted = root_ / "planted";
  std::filesystem::create_directories(planted);
  // A valid record, so following the link would succeed and remove this file; the last check of
  // this part shows it is still there.
  std::ofstream(planted / kResultFileName) << kValid;
  const auto linked = root_ / "linked" / "driver-install";
  std::filesystem::create_directories(linked.parent_path());
  std::filesystem::create_directory_symlink(planted, linked);
  const auto refused = consume_pending_driver_install_result(linked);
  ASSERT_FALSE(refused);
  // The prefix is that of the directory step, so the refusal comes before the result file is
  // looked at.
  EXPECT_TRUE(refused.error().starts_with("无法创建驱动安装临时目录：")) << refused.error();
  EXPECT_NE(refused.error().find("is a symbolic link"), std::string::npos) << refused.error();
  EXPECT_TRUE(std::filesystem::exists(planted / kResultFileName));

  // Root could enter and write this directory regardless of its owner, so the error must come from
  // an explicit ownership check. Only the last level is given away; its parent stays with the
  // caller.
  if (::geteuid() == 0) {
    const auto foreign = root_ / "foreign" / "driver-install";
    std::filesystem::create_directories(foreign);
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    const auto other = consume_pending_driver_install_result(foreign);
    ASSERT_FALSE(other);
    EXPECT_NE(other.error().find("belongs to another user (uid 65534)"), std::string::npos)
        << other.error();
  }
}

}  // namespace
}  // namespace voxt::driver_install
