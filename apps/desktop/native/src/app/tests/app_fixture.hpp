// A started back end in a private data directory, for the tests of the app library.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "voxt_app/desktop_app.hpp"
#include "voxt_app/dispatcher.hpp"
#include "voxt_commands/app_state.hpp"

namespace voxt::app::testing {

// mkdtemp writes the chosen name over the X's, so the pattern has to be a mutable string. The
// directory already exists on return and the caller removes it; a failure is recorded and gives an
// empty path.
inline std::filesystem::path make_temp_dir(const std::string& tag) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / ("voxt-app-" + tag + "-XXXXXX")).string();
  const char* made = ::mkdtemp(pattern.data());
  EXPECT_NE(made, nullptr);
  return made != nullptr ? std::filesystem::path(made) : std::filesystem::path();
}

// A failed start is recorded here and returned as null, so callers assert on the pointer before
// they use it.
inline std::unique_ptr<DesktopApp> start(const std::filesystem::path& data_dir,
                                         AppRole role = AppRole::desktop) {
  auto app = start_desktop_app(StartOptions{role, data_dir.string()});
  EXPECT_TRUE(app) << app.error();
  return app ? std::move(*app) : nullptr;
}

// The reference points into `result`: copy it when the argument is a temporary. A bytes answer
// makes std::get throw.
inline const CommandJson& json_of(const CommandResult& result) {
  return std::get<CommandJson>(result);
}

}  // namespace voxt::app::testing
