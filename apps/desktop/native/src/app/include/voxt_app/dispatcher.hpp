// The page's command set as one table: a call is a command name and a JSON object of arguments;
// the answer is a JSON value, raw bytes (the camera preview) or an error. No webview knows this
// table's insides: the window's bridge and the browser bridge both call `invoke`.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace voxt::app {

struct DesktopApp;

// Raw bytes, passed through without JSON or Base64.
struct CommandBytes {
  std::vector<std::uint8_t> bytes;
};

// Records keep the key order they declare (ordered_json), as the page's tests read them.
using CommandJson = nlohmann::ordered_json;
using CommandResult = std::variant<CommandJson, CommandBytes>;

enum class DispatchFailure {
  not_found,      // no command of that exact name
  bad_arguments,  // a required key missing, of the wrong type or out of range; nothing ran
  command_error,  // the command ran and answered with its error text
};

struct DispatchError {
  DispatchFailure kind;
  std::string message;  // shown to the user as it is
};

class CommandDispatcher {
 public:
  // What the window adds to the table (the browser mode leaves them empty).
  struct Hooks {
    // set_macos_window_corner_radius; without a window the radius is accepted and unused.
    std::function<std::expected<void, std::string>(double)> window_corner_radius;
  };

  explicit CommandDispatcher(DesktopApp& app, Hooks hooks = {})
      : app_(&app), hooks_(std::move(hooks)) {}

  // Runs one command to completion. `arguments` is an object, or null for "no arguments".
  // Never throws: anything that escapes a command becomes a command_error.
  // Called by one command thread at a time.
  std::expected<CommandResult, DispatchError> invoke(std::string_view name,
                                                     const nlohmann::json& arguments);

  // Every command name of the table, in table order.
  static const std::vector<std::string_view>& command_names();

 private:
  DesktopApp* app_;
  Hooks hooks_;
};

}  // namespace voxt::app
