// What a command answers: a JSON value, raw bytes (the camera preview) or an error the page can
// name. The back end's dispatcher and the shell's window commands both answer with these, and
// the window's and the browser's bridges turn them into replies.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "voxt_user_text/user_text.hpp"

namespace voxt::command_result {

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

// One command's whole answer.
using CommandOutcome = std::expected<CommandResult, DispatchError>;

}  // namespace voxt::command_result
