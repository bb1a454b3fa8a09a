// Writing over a user's configuration file, on real files: whole replacement by rename, the
// mode kept, a failed write leaving the old file whole, links refused, the backup kept once.
#include "voxt_driver_install/config_file.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace voxt::driver_install {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct stat status_of(const fs::path& file) {
  struct stat info {};
  EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
  return info;
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "voxt-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    file_ = root_ / "pulse" / "default.pa";
  }
  void TearDown() override { fs::remove_all(root_); }
  // Entries of the file's directory: nothing but what the test expects may be left there.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(file_.parent_path()))
      names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }
  fs::path root_;
  fs::path file_;
};

TEST_F(ConfigFile, ReplacesTheFileWholeByRenameKeepingItsMode) {
  // A new file: its directories made, the usual mode.
  ASSERT_TRUE(replace_config_file(file_, "one\n"));
  EXPECT_EQ(read(file_), "one\n");
  EXPECT_EQ(status_of(file_).st_mode & 07777, 0644u);

  ASSERT_EQ(::chmod(file_.c_str(), 0640), 0);
  const auto before = status_of(file_);
  ASSERT_TRUE(replace_config_file(file_, "two\n"));
  EXPECT_EQ(read(file_), "two\n");
  const auto after = status_of(file_);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file renamed into place, not rewritten in place";
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(entries(), std::vector<std::string>{"default.pa"}) << "no temporary file left";
}

TEST_F(ConfigFile, AWriteThatFailsLeavesTheOldFileWhole) {
  ASSERT_TRUE(replace_config_file(file_, "the user's configuration\n"));
  // A disk that fills up after 8 bytes: the write fails with EFBIG instead of a signal.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  rlimit tiny = before;
  tiny.rlim_cur = 8;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
  const auto written = replace_config_file(file_, std::string(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().starts_with("cannot write " + file_.string())) << written.error();
  EXPECT_EQ(read(file_), "the user's configuration\n");
  EXPECT_EQ(entries(), std::vector<std::string>{"default.pa"});
}

TEST_F(ConfigFile, ASymbolicLinkIsRefusedAndLeftAsItIs) {
  const auto target = root_ / "dotfiles" / "default.pa";
  fs::create_directories(target.parent_path());
  std::ofstream(target) << "kept\n";
  fs::create_directories(file_.parent_path());
  fs::create_symlink(target, file_);

  const auto written = replace_config_file(file_, "replaced\n");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), file_.string() +
                                 " is a symbolic link; it was left unchanged, so the Voxtrel "
                                 "Microphone lasts until the audio server restarts");
  EXPECT_TRUE(fs::is_symlink(file_));
  EXPECT_EQ(read(target), "kept\n");
}

TEST_F(ConfigFile, TheBackupIsTheFileBeforeTheFirstChangeAndIsNeverOverwritten) {
  // Nothing to keep for a file that is not there.
  ASSERT_TRUE(keep_config_backup_once(file_));
  fs::create_directories(file_.parent_path());
  EXPECT_FALSE(fs::exists(config_backup_path(file_)));

  std::ofstream(file_) << "original\n";
  ASSERT_TRUE(keep_config_backup_once(file_));
  ASSERT_TRUE(replace_config_file(file_, "changed once\n"));
  ASSERT_TRUE(keep_config_backup_once(file_));
  ASSERT_TRUE(replace_config_file(file_, "changed twice\n"));

  EXPECT_EQ(config_backup_path(file_), file_.string() + ".voxtrel-backup");
  EXPECT_EQ(read(config_backup_path(file_)), "original\n");
  EXPECT_EQ(read(file_), "changed twice\n");
}

}  // namespace
}  // namespace voxt::driver_install
