#include "program.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "voxt_app/desktop_app.hpp"
#include "voxt_app/dispatcher.hpp"
#include "voxt_browser_phone/browser_phone_server.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_driver_install/linux_virtual_microphone.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/interfaces.hpp"
#include "voxt_shell/desktop_window.hpp"
#include "voxt_shell/file_limit.hpp"
#include "voxt_shell/http_bridge.hpp"
#include "voxt_shell/update_check.hpp"
#include "voxt_version/version.hpp"

#ifndef VOXT_UPDATE_ENDPOINT
#define VOXT_UPDATE_ENDPOINT ""
#endif

namespace voxt::desktop {
namespace {

struct Options {
  bool serve = false;
  bool phone = false;
  std::optional<std::uint16_t> port;
  bool remove_virtual_microphone = false;
};

// Ctrl-C and SIGTERM end the browser mode. Libraries loaded with the program (the JavaScript
// engine) start threads before main, so the signals cannot be kept to one thread by a mask:
// the handler, on whatever thread it runs, only writes a byte to a pipe that a thread waits on.
int stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  const int saved = errno;
  [[maybe_unused]] const auto written = ::write(stop_pipe[1], "x", 1);
  errno = saved;
}

std::expected<void, std::string> catch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0)
    return std::unexpected(std::string("cannot make the stop pipe: ") + std::strerror(errno));
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  return {};
}

void wait_for_stop_signal() {
  char byte = 0;
  while (::read(stop_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
}

int fail(const std::string& message) {
  std::cerr << "failed to run Voxtrel desktop application: " << message << std::endl;
  return 1;
}

// The services live until the process ends; nothing is torn down on the way out.
[[noreturn]] void leave(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

// The address a phone on the LAN opens: the one this machine reaches the internet by (a UDP
// socket connected towards a public address; nothing is sent), else the first private IPv4
// address of an interface that is up, else loopback.
std::string lan_address() {
  if (auto routed =
          net::local_address_for_route(net::SocketAddress(net::IpAddress::v4(8, 8, 8, 8), 80));
      routed && !routed->is_loopback() && !routed->is_unspecified()) {
    return routed->to_string();
  }
  if (auto interfaces = net::list_ipv4_interfaces()) {
    for (const auto& entry : *interfaces) {
      const auto octets = entry.address.v4_octets();
      const bool is_private = octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xf0) == 16) ||
                              (octets[0] == 192 && octets[1] == 168);
      if (entry.up && !entry.loopback && is_private) {
        return entry.address.to_string();
      }
    }
  }
  return net::IpAddress::loopback_v4().to_string();
}

// The web server for browser phones, in the desktop role. Without it the desktop still serves
// phones over TCP, so every failure is a warning and the program goes on.
std::unique_ptr<browser_phone::BrowserPhoneServer> start_browser_phone_server(
    commands::AppState& state) {
  const auto log = logging::logger("desktop");
  const auto& road = state.message_road;
  if (!road.peers) {
    log->info("no message road for browser phones in this build; the browser phone server is off");
    return nullptr;
  }
  const auto data_dir = commands::xdg_data_directory(
      env("XDG_DATA_HOME"), env("HOME"), app::data_directory_name(app::AppRole::desktop));
  if (!data_dir) {
    log->warn("browser phone server not started: no data directory for its certificate");
    return nullptr;
  }
  auto server = browser_phone::BrowserPhoneServer::start({.data_dir = *data_dir,
                                                          .assets = &shell::embedded_page(),
                                                          .peers = road.peers,
                                                          .media = road.media});
  if (!server) {
    log->warn("browser phone server not started: {}", server.error());
    return nullptr;
  }
  state.browser_phone =
      commands::BrowserPhoneEndpoint{(*server)->port(), (*server)->certificate().sha256_hex};
  log->info("browser phone page: https://{}:{}/", lan_address(), (*server)->port());
  return std::move(*server);
}

int remove_virtual_microphone() {
  auto removed = driver_install::remove_linux_virtual_microphone();
  if (!removed) {
    std::cerr << "voxtrel_desktop: " << removed.error() << std::endl;
    return 1;
  }
  if (removed->unloaded.empty() && removed->files.empty()) {
    std::cout << "no Voxtrel Microphone made by this program was found" << std::endl;
    return 0;
  }
  for (const std::string& module : removed->unloaded) {
    std::cout << "removed audio device: " << module << std::endl;
  }
  for (const std::string& file : removed->files) {
    std::cout << "configuration taken back out of " << file << std::endl;
  }
  return 0;
}

int serve(shell::CommandThread& commands, std::optional<std::uint16_t> port) {
  auto token = shell::random_token();
  if (!token)
    return fail(token.error());
  shell::WindowlessFacilities no_window;
  shell::WindowCommands window_commands(no_window);
  auto bridge = shell::HttpBridge::bind(shell::embedded_page(), commands, window_commands,
                                        {port, std::move(*token)});
  if (!bridge)
    return fail(bridge.error());
  std::thread([server = bridge->get()] {
    wait_for_stop_signal();
    server->stop();
  }).detach();
  std::cout << "Voxtrel is serving on " << (*bridge)->page_url() << std::endl;
  (*bridge)->run();
  return 0;
}

int open_window(shell::CommandThread& commands) {
  auto window = shell::DesktopWindow::create(shell::embedded_page(), commands);
  window->show();
  gtk_main();
  return 0;
}

}  // namespace

int run(int argc, char** argv) {
  CLI::App cli{"Voxtrel: a phone as this computer's wireless microphone and camera"};
  Options options;
  cli.add_flag("--serve", options.serve,
               "no window: serve the page on http://127.0.0.1 for a browser on this machine");
  cli.add_option("--port", options.port, "with --serve: this port, or fail when it is taken")
      ->check(CLI::Range(1, 65535));
  cli.add_flag("--phone", options.phone,
               "with --serve: act as a phone (the page's phone screen) instead of a desktop");
  cli.add_flag("--remove-virtual-microphone", options.remove_virtual_microphone,
               "remove the Voxtrel Microphone this program set up, then exit");
  cli.set_version_flag("--version", "voxtrel_desktop " + std::string(kApplicationVersion));
  CLI11_PARSE(cli, argc, argv);
  if (auto raised = shell::raise_open_file_limit(); !raised)
    logging::logger("desktop")->warn("{}; staying with the current limit", raised.error());
  if ((options.port || options.phone) && !options.serve) {
    std::cerr << "--port and --phone go with --serve" << std::endl;
    return 2;
  }
  if (options.remove_virtual_microphone)
    return remove_virtual_microphone();
  if (options.serve) {
    if (auto caught = catch_stop_signals(); !caught)
      return fail(caught.error());
  }

  // The window needs a display; knowing that before the back end starts keeps the failure
  // clear and free of side effects.
  if (!options.serve) {
    g_set_prgname("voxtrel-desktop");
    if (!gtk_init_check(&argc, &argv)) {
      std::cerr << "voxtrel_desktop: no display to open a window on; use --serve for the "
                   "browser mode"
                << std::endl;
      return 1;
    }
  }

  app::StartOptions start;
  start.role = options.phone ? app::AppRole::phone_web : app::AppRole::desktop;
  auto desktop = app::start_desktop_app(start);
  if (!desktop)
    return fail(desktop.error());
  // Before the command thread starts: the page reads the endpoint with the connection info.
  std::unique_ptr<browser_phone::BrowserPhoneServer> phone_server;
  if (start.role == app::AppRole::desktop)
    phone_server = start_browser_phone_server((*desktop)->state());
  app::CommandDispatcher dispatcher(**desktop);
  const shell::UpdateChecker updates(VOXT_UPDATE_ENDPOINT, std::string(kApplicationVersion));
  shell::CommandThread commands(shell::with_update_check(
      [&dispatcher](std::string_view name, const nlohmann::json& arguments) {
        return dispatcher.invoke(name, arguments);
      },
      updates));
  leave(options.serve ? serve(commands, options.port) : open_window(commands));
}

}  // namespace voxt::desktop
