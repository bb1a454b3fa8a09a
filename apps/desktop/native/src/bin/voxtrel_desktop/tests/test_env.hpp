// Test support: a private home for the program under test (XDG directories in a fresh
// temporary folder), so no run reads or writes the real user's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace voxt::desktop::testing {

// Points HOME and the XDG directories of this process (and the programs it starts) into a fresh
// folder, which goes when the object does: end the programs that use it first.
class PrivateHome {
 public:
  PrivateHome() {
    char pattern[] = "/tmp/voxt-desktop-test.XXXXXX";
    path_ = ::mkdtemp(pattern);
    for (const char* dir : {"data", "cache", "config", "runtime"}) {
      std::filesystem::create_directories(path_ / dir);
    }
    std::filesystem::permissions(path_ / "runtime", std::filesystem::perms::owner_all);
    ::setenv("HOME", path_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (path_ / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (path_ / "cache").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path_ / "config").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (path_ / "runtime").c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
    // A bus address that leads nowhere: no session bus, and no attempt to autolaunch one.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (path_ / "no-bus").string()).c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  PrivateHome(const PrivateHome&) = delete;
  PrivateHome& operator=(const PrivateHome&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace voxt::desktop::testing
