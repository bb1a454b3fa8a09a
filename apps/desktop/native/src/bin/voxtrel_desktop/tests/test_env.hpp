// Test support: a private home for the program under test (XDG directories in a fresh
// temporary folder), so no run reads or writes the real user's files.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace voxt::desktop::testing {

inline std::filesystem::path private_home() {
  char pattern[] = "/tmp/voxt-desktop-test.XXXXXX";
  const std::filesystem::path home = ::mkdtemp(pattern);
  for (const char* dir : {"data", "cache", "config", "runtime"}) {
    std::filesystem::create_directories(home / dir);
  }
  std::filesystem::permissions(home / "runtime", std::filesystem::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "runtime").c_str(), 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus to look for
  // A bus address that leads nowhere: no session bus, and no attempt to autolaunch one.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (home / "no-bus").string()).c_str(), 1);
  return home;
}

}  // namespace voxt::desktop::testing
