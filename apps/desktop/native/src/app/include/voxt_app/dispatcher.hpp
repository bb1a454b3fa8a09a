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

#include "voxt_user_text/user_text.hpp"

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

// `message` is the text shown in Simplified Chinese as it is; `code` and `params` name it for
// the page's catalogue in every other language (docs/COMMANDS.md lists them): "unknown_command"
// {name}, "bad_arguments" {detail}, a command's own code, or "unexpected" {detail}.
struct DispatchError {
  DispatchFailure kind;
  std::string message;
  std::string code = "unexpected";
  nlohmann::ordered_json params = nlohmann::ordered_json::object();

  static DispatchError of(DispatchFailure kind, user_text::UserText text) {
    return DispatchError{kind, std::move(text.message), std::move(text.code),
                         std::move(text.params)};
  }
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
