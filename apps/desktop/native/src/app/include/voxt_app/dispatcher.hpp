// The page's command set as one table: a call is a command name and a JSON object of arguments;
// the answer is a JSON value, raw bytes (the camera preview) or an error. No webview knows this
// table's insides: the window's bridge and the browser bridge both call `invoke`.
#pragma once

#include <cstdint>
#include <expected>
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

using CommandResult = std::variant<nlohmann::json, CommandBytes>;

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
  explicit CommandDispatcher(DesktopApp& app) : app_(&app) {}

  // Runs one command to completion. `arguments` is an object, or null for "no arguments".
  // Never throws: anything that escapes a command becomes a command_error.
  // Called by one command thread at a time.
  std::expected<CommandResult, DispatchError> invoke(std::string_view name,
                                                     const nlohmann::json& arguments);

  // Every command name of the table, in table order.
  static const std::vector<std::string_view>& command_names();

 private:
  DesktopApp* app_;
};

}  // namespace voxt::app
