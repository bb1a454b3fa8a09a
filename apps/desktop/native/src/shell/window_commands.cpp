/*
 * Answers the page's window commands by name, such as minimizing, dragging or setting the corner
 * radius. handles() and call() search the same table, so a name is accepted exactly when it has an
 * entry there. An entry runs directly on the caller's thread against ShellFacilities, and its
 * value or argument error comes back as a CommandOutcome.
 */
#include "voxt_shell/window_commands.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "voxt_version/version.hpp"

namespace voxt::shell {
namespace {

// An operation without a result answers JSON null, the default value here.
CommandOutcome done(command_result::CommandJson value = nullptr) {
  return command_result::CommandResult{std::move(value)};
}

CommandOutcome bad_arguments(std::string message) {
  return std::unexpected(command_result::DispatchError::of(
      command_result::DispatchFailure::bad_arguments,
      user_text::user_text("bad_arguments", {{"detail", message}})));
}

// JSON cannot carry NaN: the page's NaN arrives as null and is read as NaN.
std::expected<double, std::string> radius_argument(const nlohmann::json& arguments) {
  // The start shared by both error texts below, whether the key is absent or has the wrong type.
  const std::string missing =
      "invalid args `radius` for command `set_macos_window_corner_radius`: ";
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

CommandOutcome corner_radius(ShellFacilities& window, const nlohmann::json& arguments) {
  auto radius = radius_argument(arguments);
  if (!radius)
    return bad_arguments(radius.error());
  // A null radius arrives here as NaN and becomes 0, so it is accepted, while a missing key has
  // already been refused above.
  window.set_corner_radius(clamp_corner_radius(*radius));
  return done();
}

// A window operation that answers nothing.
template <void (ShellFacilities::*operation)()>
CommandOutcome window_operation(ShellFacilities& window, const nlohmann::json&) {
  (window.*operation)();
  return done();
}

// A plain function pointer lets the table be constexpr; lambdas without captures and template
// instances both convert to it.
struct Command {
  std::string_view name;
  CommandOutcome (*run)(ShellFacilities& window, const nlohmann::json& arguments);
};

// The size must match the entries. One entry too many fails to compile, but a size too large
// leaves an entry with an empty name and a null `run`.
constexpr std::array<Command, 9> kCommands = {{
    {"shell_app_version",
     [](ShellFacilities&, const nlohmann::json&) {
       return done(std::string(kApplicationVersion));
     }},
    {"shell_is_maximized",
     [](ShellFacilities& window, const nlohmann::json&) { return done(window.is_maximized()); }},
    {"shell_minimize", window_operation<&ShellFacilities::minimize>},
    {"shell_maximize", window_operation<&ShellFacilities::maximize>},
    {"shell_unmaximize", window_operation<&ShellFacilities::unmaximize>},
    {"shell_toggle_maximize", window_operation<&ShellFacilities::toggle_maximize>},
    {"shell_close", window_operation<&ShellFacilities::close>},
    {"shell_start_drag", window_operation<&ShellFacilities::start_drag>},
    {"set_macos_window_corner_radius", corner_radius},
}};

const Command* find_command(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &Command::name);
  return found == kCommands.end() ? nullptr : &*found;
}

}  // namespace

double clamp_corner_radius(double radius) {
  // NaN needs its own test because `NaN < 0.0` is false. NaN and -3 give 0, 12.5 stays 12.5, and
  // no upper limit is set here.
  return std::isnan(radius) || radius < 0.0 ? 0.0 : radius;
}

bool WindowCommands::handles(std::string_view name) {
  return find_command(name) != nullptr;
}

CommandOutcome WindowCommands::call(std::string_view name, const nlohmann::json& arguments) {
  const Command* command = find_command(name);
  if (command == nullptr) {
    return std::unexpected(command_result::DispatchError::of(
        command_result::DispatchFailure::not_found,
        user_text::user_text("unknown_command", {{"name", name}})));
  }
  return command->run(*facilities_, arguments);
}

}  // namespace voxt::shell
