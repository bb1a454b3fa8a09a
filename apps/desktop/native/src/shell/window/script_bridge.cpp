// Commands from the page: window.webkit.messageHandlers.voxtrel.postMessage({command, args})
// answers a promise with the JSON result, or rejects it with an Error whose text is the error
// record {"error", "code", "params"} as JSON.
#include <memory>
#include <string>

#include "main_loop.hpp"
#include "voxt_shell/desktop_window.hpp"
#include "voxt_shell/request_guard.hpp"

namespace voxt::shell {
namespace {

// Holds the reply (and the script context its value is made in) until the answer is sent.
struct PendingReply {
  PendingReply(JSCContext* js, WebKitScriptMessageReply* answer)
      : context(JSC_CONTEXT(g_object_ref(js))), reply(webkit_script_message_reply_ref(answer)) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void answer(const CommandOutcome& outcome) {
    if (!outcome) {
      // WebKit rejects with an Error made of one text: the page's bridge reads the error record
      // (message, code, params) back out of it.
      webkit_script_message_reply_return_error_message(reply, error_json(outcome.error()).c_str());
      return;
    }
    if (std::holds_alternative<command_result::CommandBytes>(*outcome)) {
      webkit_script_message_reply_return_error_message(
          reply, "this command answers bytes: fetch /api/invoke/<command> on the page's origin");
      return;
    }
    const std::string json = answer_json(std::get<command_result::CommandJson>(*outcome));
    JSCValue* value = jsc_value_new_from_json(context, json.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }

  JSCContext* context;
  WebKitScriptMessageReply* reply;
};

}  // namespace

gboolean DesktopWindow::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                          WebKitScriptMessageReply* reply, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  auto pending = std::make_shared<PendingReply>(jsc_value_get_context(message), reply);

  gchar* text = jsc_value_to_json(message, 0);
  const nlohmann::json call = nlohmann::json::parse(text != nullptr ? text : "", nullptr, false);
  g_free(text);
  if (!call.is_object() || !call.contains("command") || !call["command"].is_string()) {
    pending->answer(std::unexpected(command_result::DispatchError::of(
        command_result::DispatchFailure::bad_arguments,
        user_text::user_text("bad_arguments",
                             {{"detail", "a call is {command: \"name\", args: {…}}"}}))));
    return TRUE;
  }
  const std::string name = call["command"].get<std::string>();
  nlohmann::json arguments = call.contains("args") ? call["args"] : nlohmann::json(nullptr);
  if (!arguments.is_object() && !arguments.is_null()) {
    pending->answer(std::unexpected(command_result::DispatchError::of(
        command_result::DispatchFailure::bad_arguments,
        user_text::user_text("bad_arguments", {{"detail", "the arguments must be an object"}}))));
    return TRUE;
  }
  // The window's own operations answer at once, even while a command waits.
  if (WindowCommands::handles(name)) {
    pending->answer(window->shell_.call(name, arguments));
    return TRUE;
  }
  window->commands_.submit(name, std::move(arguments), [pending](CommandOutcome outcome) {
    post_to_main_thread([pending, outcome = std::move(outcome)] { pending->answer(outcome); });
  });
  return TRUE;
}

}  // namespace voxt::shell
