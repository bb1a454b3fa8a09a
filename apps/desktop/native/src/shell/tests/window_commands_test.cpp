// The shell's own commands against a window stand-in that records what it was asked.
#include "voxt_shell/window_commands.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "voxt_version/version.hpp"

namespace voxt::shell {
namespace {

// Logs each operation in call order. Radii go to a list of their own, so its length shows whether
// a refused call still reached the window. is_maximized answers true, the opposite of the
// windowless shell, so the tests can tell that the answer comes from the facilities.
struct RecordingWindow final : ShellFacilities {
  void minimize() override { calls.push_back("minimize"); }
  void maximize() override { calls.push_back("maximize"); }
  void unmaximize() override { calls.push_back("unmaximize"); }
  void toggle_maximize() override { calls.push_back("toggle_maximize"); }
  void close() override { calls.push_back("close"); }
  void start_drag() override { calls.push_back("start_drag"); }
  bool is_maximized() override { return true; }
  void set_corner_radius(double radius) override { radii.push_back(radius); }
  std::vector<std::string> calls;
  std::vector<double> radii;
};

TEST(WindowCommands, WindowOperationsReachTheWindowAndAnswerNull) {
  RecordingWindow window;
  WindowCommands shell(window);
  for (const char* name : {"shell_minimize", "shell_maximize", "shell_unmaximize",
                           "shell_toggle_maximize", "shell_close", "shell_start_drag"}) {
    ASSERT_TRUE(WindowCommands::handles(name)) << name;
    const auto answer = shell.call(name, nullptr);
    ASSERT_TRUE(answer.has_value()) << name;
    EXPECT_TRUE(std::get<command_result::CommandJson>(*answer).is_null());
  }
  // The names above are called in this same order, so a name wired to the wrong operation shows up
  // as a mismatch.
  EXPECT_EQ(window.calls, (std::vector<std::string>{"minimize", "maximize", "unmaximize",
                                                    "toggle_maximize", "close", "start_drag"}));
  EXPECT_EQ(std::get<command_result::CommandJson>(*shell.call("shell_is_maximized", nullptr)),
            true);
  EXPECT_EQ(std::get<command_result::CommandJson>(*shell.call("shell_app_version", nullptr)),
            kApplicationVersion);
  // Names are matched with regard to case, and commands of other parts of the application are not
  // claimed.
  EXPECT_FALSE(WindowCommands::handles("Shell_minimize"));
  EXPECT_FALSE(WindowCommands::handles("app_overview"));
  EXPECT_FALSE(WindowCommands::handles("shell_check_update"));  // runs on the command thread
}

TEST(WindowCommands, CornerRadiusIsClampedAndItsArgumentChecked) {
  RecordingWindow window;
  WindowCommands shell(window);
  // Takes the arguments by value so that the braced lists below convert to a JSON object.
  const auto radius = [&](nlohmann::json arguments) {
    return shell.call("set_macos_window_corner_radius", arguments);
  };
  ASSERT_TRUE(radius({{"radius", 12.0}}).has_value());
  ASSERT_TRUE(radius({{"radius", 0}}).has_value());
  ASSERT_TRUE(radius({{"radius", -3.5}}).has_value());
  // JSON cannot express NaN, and JavaScript writes it as null. It counts as zero, whereas a
  // missing radius is an error.
  ASSERT_TRUE(radius({{"radius", nullptr}}).has_value());  // the page's NaN
  // 12.0 passes unchanged, -3.5 is raised to zero and null becomes zero.
  EXPECT_EQ(window.radii, (std::vector<double>{12.0, 0.0, 0.0, 0.0}));

  // In turn: no arguments at all, no radius, a number sent as text, and a key in the wrong case.
  for (const nlohmann::json& bad :
       {nlohmann::json(nullptr), nlohmann::json::object(), nlohmann::json{{"radius", "12"}},
        nlohmann::json{{"Radius", 12}}}) {
    const auto answer = radius(bad);
    ASSERT_FALSE(answer.has_value()) << bad;
    EXPECT_EQ(answer.error().kind, command_result::DispatchFailure::bad_arguments);
  }
  // Still the four radii from the accepted calls: bad arguments are refused before the window is
  // touched.
  EXPECT_EQ(window.radii.size(), 4u);
  // NaN compares false with everything, so a clamp built on comparisons alone could let it
  // through.
  EXPECT_EQ(clamp_corner_radius(std::nan("")), 0.0);
  EXPECT_EQ(clamp_corner_radius(0.6), 0.6);
}

// Without a window the commands still answer normally: the state query gives false, and closing
// gives null, not an error.
TEST(WindowCommands, WindowlessShellIsHarmless) {
  WindowlessFacilities none;
  WindowCommands shell(none);
  EXPECT_EQ(std::get<command_result::CommandJson>(*shell.call("shell_is_maximized", nullptr)),
            false);
  EXPECT_TRUE(std::get<command_result::CommandJson>(*shell.call("shell_close", nullptr)).is_null());
}

}  // namespace
}  // namespace voxt::shell
