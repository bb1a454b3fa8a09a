#include "voxt_shell/http_bridge.hpp"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "guarded_server.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_shell/request_guard.hpp"

namespace voxt::shell {
namespace {

constexpr std::size_t kMaxBodyBytes = 1 << 20;

// A page in any browser on this machine can make requests fail on purpose: one log line per
// interval with a count, never one per request.
class RefusalLog {
 public:
  void refused(int status, const httplib::Request& request) {
    const auto now_ms = net::monotonic_ms();
    std::lock_guard lock(mutex_);
    // The refusals kept quiet since the last line are counted into the next one.
    const std::uint64_t earlier = lines_.take_suppressed(now_ms);
    if (!lines_.admit(now_ms))
      return;
    logging::logger("browser_bridge")
        ->warn("refused {} request(s), latest {} {} with status {} (host {}, origin {})",
               earlier + 1, logging::quoted(request.method), logging::quoted(request.path), status,
               logging::quoted(request.get_header_value("Host")),
               logging::quoted(request.get_header_value("Origin")));
  }

 private:
  std::mutex mutex_;                       // handler threads refuse concurrently
  logging::LogRateLimiter lines_{10'000};  // guarded by mutex_
};

void json_answer(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_header("Cache-Control", "no-store");
  response.set_content(text, "application/json");
}

void error_answer(httplib::Response& response, int status, std::string_view message) {
  json_answer(response, status, error_json(message));
}

}  // namespace

HttpBridge::HttpBridge(const AssetTable& page, CommandThread& commands, WindowCommands& shell,
                       std::string token, BridgeLimits limits)
    : page_(page),
      commands_(commands),
      shell_(shell),
      token_(std::move(token)),
      server_(std::make_unique<GuardedServer>(limits)) {}

HttpBridge::~HttpBridge() {
  {
    // A bridge that ran was stopped and its run() returned before it is destroyed.
    std::lock_guard lock(state_mutex_);
    state_ = State::stopped;
    if (listened_)
      return;
  }
  // The server closes its bound socket only when it stops listening: a bridge that never ran
  // listens for a moment so that the port is free again.
  std::thread closing([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  server_->stop();
  closing.join();
}

std::expected<std::unique_ptr<HttpBridge>, std::string> HttpBridge::bind(const AssetTable& page,
                                                                         CommandThread& commands,
                                                                         WindowCommands& shell,
                                                                         ServeOptions options) {
  std::unique_ptr<HttpBridge> bridge(
      new HttpBridge(page, commands, shell, std::move(options.token), options.limits));
  httplib::Server& server = *bridge->server_;
  // The library's default also sets SO_REUSEPORT, which would let a second listener share a
  // taken port and silently receive half the connections.
  server.set_socket_options([](int socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  if (options.port) {
    if (!server.bind_to_port("127.0.0.1", *options.port)) {
      return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(*options.port) +
                             " (the port is taken or not allowed)");
    }
    bridge->port_ = *options.port;
  } else if (server.bind_to_port("127.0.0.1", kDefaultServePort)) {
    bridge->port_ = kDefaultServePort;
  } else {
    const int port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0)
      return std::unexpected("cannot listen on 127.0.0.1");
    bridge->port_ = static_cast<std::uint16_t>(port);
  }
  bridge->server_->widen_backlog();
  bridge->install_routes();
  return bridge;
}

std::string HttpBridge::page_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/#token=" + token_;
}

void HttpBridge::run() {
  {
    std::lock_guard lock(state_mutex_);
    if (state_ == State::stopped)
      return;
    state_ = State::running;
    listened_ = true;
  }
  server_->listen_after_bind();
  listen_returned_ = true;
}

void HttpBridge::stop() {
  State before;
  {
    std::lock_guard lock(state_mutex_);
    before = std::exchange(state_, State::stopped);
  }
  if (before != State::running)
    return;
  // The server ignores a stop that comes before it has started listening.
  while (!server_->is_running() && !listen_returned_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  server_->stop();
}

void HttpBridge::install_routes() {
  httplib::Server& server = *server_;
  server.set_payload_max_length(kMaxBodyBytes);
  auto refusals = std::make_shared<RefusalLog>();

  // Before any route, static files included: a page from another origin, or reached through a
  // DNS name pointing at 127.0.0.1, gets nothing.
  server.set_pre_routing_handler(
      [this, refusals](const httplib::Request& request, httplib::Response& response) {
        const bool host_ok = is_loopback_host(request.get_header_value("Host"), port_);
        const bool origin_ok = !request.has_header("Origin") ||
                               is_loopback_origin(request.get_header_value("Origin"), port_);
        if (host_ok && origin_ok)
          return httplib::Server::HandlerResponse::Unhandled;
        refusals->refused(403, request);
        error_answer(response, 403, "only pages served by this program on 127.0.0.1 may call it");
        return httplib::Server::HandlerResponse::Handled;
      });

  server.Post(R"(/api/invoke/(.*))", [this, refusals](const httplib::Request& request,
                                                      httplib::Response& response) {
    if (!bearer_matches(request.get_header_value("Authorization"), token_)) {
      refusals->refused(401, request);
      error_answer(response, 401, "missing or wrong token");
      return;
    }
    const std::string name = request.matches[1];
    auto arguments = arguments_from_body(request.body);
    if (!arguments) {
      error_answer(response, 400, kArgumentsNotAnObject);
      return;
    }
    const CommandOutcome outcome = WindowCommands::handles(name)
                                       ? shell_.call(name, *arguments)
                                       : commands_.call(name, std::move(*arguments));
    if (!outcome) {
      json_answer(response, http_status(outcome.error().kind), error_json(outcome.error()));
      return;
    }
    if (const auto* bytes = std::get_if<command_result::CommandBytes>(&*outcome)) {
      response.set_header("Cache-Control", "no-store");
      response.set_content(reinterpret_cast<const char*>(bytes->bytes.data()), bytes->bytes.size(),
                           "application/octet-stream");
      return;
    }
    json_answer(response, 200, answer_json(std::get<command_result::CommandJson>(*outcome)));
  });

  server.Get(R"(/.*)", [this](const httplib::Request& request, httplib::Response& response) {
    const Asset* asset = find_asset(page_, request.path);
    if (asset == nullptr || request.path.starts_with("/api/")) {
      response.status = 404;
      response.set_content("not found", "text/plain");
      return;
    }
    response.set_header("Cache-Control", "no-cache");
    response.set_header("X-Content-Type-Options", "nosniff");
    response.set_content(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size(),
                         std::string(mime_type(asset->path)));
  });
}

}  // namespace voxt::shell
