// Every program run as a process with --version: it prints its name and the project's version
// (project(VERSION) in the top CMakeLists.txt, passed in by CMake) and exits 0 without starting
// anything. The generated header must carry that same version.
#include <gtest/gtest.h>

#include <string>

#include "voxt_test_support/subprocess.hpp"
#include "voxt_version/version.hpp"

namespace voxt {
namespace {

struct Program {
  const char* path;
  const char* name;
};

TEST(VersionFlag, EveryProgramPrintsTheProjectVersionAndExits) {
  ASSERT_EQ(kApplicationVersion, VOXT_PROJECT_VERSION);
  const Program programs[] = {
      {VOXTREL_DESKTOP_PATH, "voxtrel_desktop"},
      {TARVIK_PATH, "tarvik"},
      {VOXTREL_PHONE_PATH, "voxtrel-phone"},
      {VOXTREL_CAMERA_PATH, "voxtrel-camera"},
  };
  for (const auto& program : programs) {
    test_support::Subprocess run({program.path, "--version"});
    EXPECT_EQ(run.wait(std::chrono::seconds(30)), 0) << program.name;
    EXPECT_EQ(run.output(), std::string(program.name) + " " + VOXT_PROJECT_VERSION + "\n")
        << program.name;
  }
}

}  // namespace
}  // namespace voxt
