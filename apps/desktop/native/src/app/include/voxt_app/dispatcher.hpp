// The page's command set as one table: a call is a command name and a JSON object of arguments;
// the answer is a JSON value, raw bytes (the camera preview) or an error. No webview knows this
// table's insides: the window's bridge and the browser bridge both call `invoke`.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "voxt_command_result/command_result.hpp"

namespace voxt::app {

struct DesktopApp;

// The dispatcher answers with the result types every command runner shares.
using command_result::CommandBytes;
using command_result::CommandJson;
using command_result::CommandOutcome;
using command_result::CommandResult;
using command_result::DispatchError;
using command_result::DispatchFailure;

class CommandDispatcher {
 public:
  explicit CommandDispatcher(DesktopApp& app) : app_(&app) {}

  // Runs one command to completion. `arguments` is an object, or null for "no arguments".
  // Never throws: anything that escapes a command becomes a command_error.
  // Called by one command thread at a time.
  CommandOutcome invoke(std::string_view name, const nlohmann::json& arguments);

  // Every command name of the table, in table order.
  static const std::vector<std::string_view>& command_names();

 private:
  DesktopApp* app_;
};

}  // namespace voxt::app
