/*
 * Answers the window operations and the version by name, calling the facilities object directly on
 * the caller's thread. A caller can ask handles whether a name belongs here, then use call, which
 * reads arguments only for the corner radius. Plain operations answer null, queries answer their
 * value, and failures come back as a DispatchError.
 */
#include "voxt_shell/shell_commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

namespace voxt::shell {
namespace {

constexpr std::string_view kCornerRadius = "set_macos_window_corner_radius";

// Keep this list in step with the branches of call: handles looks only here, and a name listed
// without a branch ends as not found.
constexpr std::array<std::string_view, 9> kNames = {
    "shell_app_version", "shell_minimize",        "shell_maximize",
    "shell_unmaximize",  "shell_toggle_maximize", "shell_close",
    "shell_start_drag",  "shell_is_maximized",    kCornerRadius,
};

CommandOutcome done(app::CommandJson value = nullptr) {
  return app::CommandResult{std::move(value)};
}

CommandOutcome bad_arguments(std::string message) {
  return std::unexpected(
      app::DispatchError{app::DispatchFailure::bad_arguments, std::move(message)});
}

// JSON cannot carry NaN: the page's NaN arrives as null and is read as NaN.
std::expected<double, std::string> radius_argument(const nlohmann::json& arguments) {
  const std::string missing =
      "invalid args `radius` for command `set_macos_window_corner_radius`: ";
  // The key is looked up before at(), which throws when it is missing. So {} is an error, while
  // {"radius": null} gives NaN, which later becomes 0.
  if (!arguments.is_object() || !arguments.contains("radius")) {
    return std::unexpected(missing + "missing required key radius");
  }
  const nlohmann::json& radius = arguments.at("radius");
  if (radius.is_null())
    return std::numeric_limits<double>::quiet_NaN();
  if (!radius.is_number())
    return std::unexpected(missing + "expected a number");
  return radius.get<double>();
}

}  // namespace

double clamp_corner_radius(double radius) {
  // NaN needs its own test because NaN < 0.0 is false and would let it through. For example, -3
  // gives 0 and 12 stays 12.
  return std::isnan(radius) || radius < 0.0 ? 0.0 : radius;
}

bool ShellCommands::handles(std::string_view name) {
  return std::ranges::find(kNames, name) != kNames.end();
}

CommandOutcome ShellCommands::call(std::string_view name, const nlohmann::json& arguments) {
  if (name == "shell_app_version")
    return done(std::string(kAppVersion));
  if (name == "shell_is_maximized")
    return done(facilities_->is_maximized());
  if (name == "shell_minimize") {
    facilities_->minimize();
  } else if (name == "shell_maximize") {
    facilities_->maximize();
  } else if (name == "shell_unmaximize") {
    facilities_->unmaximize();
  } else if (name == "shell_toggle_maximize") {
    facilities_->toggle_maximize();
  } else if (name == "shell_close") {
    facilities_->close();
  } else if (name == "shell_start_drag") {
    facilities_->start_drag();
  } else if (name == kCornerRadius) {
    auto radius = radius_argument(arguments);
    // The argument is checked before the window is touched, so a bad radius leaves the corners as
    // they were.
    if (!radius)
      return bad_arguments(radius.error());
    facilities_->set_corner_radius(clamp_corner_radius(*radius));
  } else {
    return std::unexpected(app::DispatchError{app::DispatchFailure::not_found,
                                              "command " + std::string(name) + " not found"});
  }
  return done();
}

}  // namespace voxt::shell
