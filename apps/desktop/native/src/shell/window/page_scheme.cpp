// voxtrel://app/…: the embedded page's files, and the camera preview's raw bytes at
// /api/invoke/get_video_preview (POST with the JSON arguments, like the browser mode's route).
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <memory>
#include <string>
#include <vector>

#include "main_loop.hpp"
#include "voxt_shell/desktop_window.hpp"
#include "voxt_shell/request_guard.hpp"

namespace voxt::shell {
namespace {

constexpr std::string_view kPreviewPath = "/api/invoke/get_video_preview";
// A body must stay below this size, because read_arguments() cannot tell one that exactly fills
// its buffer from a longer one.
constexpr gsize kMaxBodyBytes = 64 * 1024;

// Sends the one answer a request gets. `body` is only borrowed: the stream holds its own
// reference, so callers release theirs after the call.
void finish(WebKitURISchemeRequest* request, int status, std::string_view type, GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // A string_view need not end in a null character, so a copy provides the C string that both
  // calls below use.
  const std::string content_type(type);
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The page's fetch sees only the headers given as HTTP headers.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void finish_text(WebKitURISchemeRequest* request, int status, std::string_view type,
                 const std::string& text) {
  // g_bytes_new() copies the text, so callers may pass a temporary string.
  GBytes* body = g_bytes_new(text.data(), text.size());
  finish(request, status, type, body);
  g_bytes_unref(body);
}

// An error becomes its JSON record under the status that fits its kind. A success is always 200,
// with the content type telling raw bytes from a JSON answer.
void finish_outcome(WebKitURISchemeRequest* request, const CommandOutcome& outcome) {
  if (!outcome) {
    finish_text(request, http_status(outcome.error().kind), "application/json",
                error_json(outcome.error()));
    return;
  }
  if (const auto* bytes = std::get_if<command_result::CommandBytes>(&*outcome)) {
    GBytes* body = g_bytes_new(bytes->bytes.data(), bytes->bytes.size());
    finish(request, 200, "application/octet-stream", body);
    g_bytes_unref(body);
    return;
  }
  finish_text(request, 200, "application/json",
              answer_json(std::get<command_result::CommandJson>(*outcome)));
}

// The request body's arguments, or nothing when it is not an object (or too large).
std::optional<nlohmann::json> read_arguments(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  // A request without a body counts as null arguments, not as an error, so the command still runs.
  if (body == nullptr)
    return nlohmann::json(nullptr);
  std::vector<char> buffer(kMaxBodyBytes);
  gsize read = 0;
  const gboolean ok =
      g_input_stream_read_all(body, buffer.data(), buffer.size(), &read, nullptr, nullptr);
  g_object_unref(body);
  // A full buffer means the limit was reached: 65,535 bytes are accepted and 65,536 are refused.
  if (!ok || read == buffer.size())
    return std::nullopt;
  return arguments_from_body(std::string_view(buffer.data(), read));
}

}  // namespace

// Hands the preview path to the command thread and answers it later; all other paths are answered
// before this returns, from the page's asset table or with 404.
void DesktopWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
  auto* window = static_cast<DesktopWindow*>(self);
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  const std::string path = webkit_uri_scheme_request_get_path(request);
  if (!uri.starts_with("voxtrel://app/")) {
    finish_text(request, 404, "text/plain", "not found");
    return;
  }
  if (path == kPreviewPath) {
    auto arguments = read_arguments(request);
    if (!arguments) {
      finish_text(request, 400, "application/json", error_json(kArgumentsNotAnObject));
      return;
    }
    // The answer comes after this callback has returned, so the request needs a reference of its
    // own. The posted work drops it once the answer is sent.
    g_object_ref(request);
    window->commands_.submit(std::string("get_video_preview"), std::move(*arguments),
                             [request](CommandOutcome outcome) {
                               // WebKit objects belong to the GTK main thread, so the outcome is
                               // moved back there before the request is touched or released.
                               post_to_main_thread([request, outcome = std::move(outcome)] {
                                 finish_outcome(request, outcome);
                                 g_object_unref(request);
                               });
                             });
    return;
  }
  // The preview is the one command served over this scheme. Other /api/ paths get 404 without a
  // look in the asset table.
  const Asset* asset = path.starts_with("/api/") ? nullptr : find_asset(window->page_, path);
  if (asset == nullptr) {
    finish_text(request, 404, "text/plain", "not found");
    return;
  }
  // The bytes live in the executable for the life of the process: no copy.
  GBytes* body = g_bytes_new_static(asset->bytes.data(), asset->bytes.size());
  finish(request, 200, mime_type(asset->path), body);
  g_bytes_unref(body);
}

}  // namespace voxt::shell
