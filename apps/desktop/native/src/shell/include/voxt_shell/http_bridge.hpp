// Browser mode: the page and the command set over HTTP on 127.0.0.1, for a browser on this
// machine. Every request first passes the Host/Origin check (403: no DNS rebinding); calls then
// need the run's token (401), a known command (404) and acceptable arguments (400).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "voxt_shell/assets.hpp"
#include "voxt_shell/command_thread.hpp"
#include "voxt_shell/window_commands.hpp"

namespace voxt::shell {

inline constexpr std::uint16_t kDefaultServePort = 38221;

// What one peer may hold of the bridge. Any process here, and any site's page in a browser here,
// can open connections to it: a connection past the places takes the place of the one that has
// waited longest for a request, or is closed at once when every place is serving one.
struct BridgeLimits {
  std::size_t connections = 32;
  // For a connection's first request headers, from its start; for a next request's, from its
  // first byte.
  std::chrono::milliseconds headers{2000};
  // Between two requests on one connection.
  std::chrono::milliseconds idle{5000};
  // For the rest of a request (its body), from the end of its headers.
  std::chrono::milliseconds request{10000};
};

class GuardedServer;

struct ServeOptions {
  // Absent: the default port, or a free one when that is taken. Given: that port or an error.
  std::optional<std::uint16_t> port;
  std::string token;
  BridgeLimits limits{};
};

class HttpBridge {
 public:
  // Binds the listener; the commands and the windowless shell must outlive the bridge.
  static std::expected<std::unique_ptr<HttpBridge>, std::string> bind(const AssetTable& page,
                                                                      CommandThread& commands,
                                                                      WindowCommands& shell,
                                                                      ServeOptions options);
  ~HttpBridge();

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:PORT/#token=TOKEN"
  std::string page_url() const;

  // Serves until `stop`; any thread may call `stop`.
  void run();
  void stop();

 private:
  HttpBridge(const AssetTable& page, CommandThread& commands, WindowCommands& shell,
             std::string token, BridgeLimits limits);
  void install_routes();

  const AssetTable& page_;
  CommandThread& commands_;
  WindowCommands& shell_;
  const std::string token_;
  std::uint16_t port_ = 0;
  std::unique_ptr<GuardedServer> server_;  // its own threads serve; run/stop from any thread
  enum class State { idle, running, stopped };
  std::mutex state_mutex_;  // guards state_
  State state_ = State::idle;
  bool listened_ = false;  // guarded by state_mutex_
  std::atomic<bool> listen_returned_{false};
};

}  // namespace voxt::shell
