// voxt-latency-desktop: the real desktop back end, without its window, for the latency,
// soak and footprint measurements. It starts the back end as the program does (its start-up,
// its audio sync thread, the virtual microphone it binds by itself), makes the one-click
// "Voxtrel Microphone" through the command table when the server lacks it; its session service
// drives discovery and the control channel, as in the program. Standard output:
//   "ready control_port=<p> pairing_code=<code> queue_target_ms=<ms>"   once started
//   "counters ..." and "first_frame ..." as voxt-latency-receiver prints them
// It runs until SIGINT or SIGTERM. Give it a private XDG_CONFIG_HOME: the one-click install
// writes the audio server's configuration there.
#include <CLI/CLI.hpp>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "receiver_report.hpp"
#include "voxt_app/desktop_app.hpp"
#include "voxt_app/dispatcher.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_playback/playback_engine.hpp"

namespace {

// The page's snapshot poll, which drives discovery and the control channel on a desktop.

std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) {
  g_stop = true;
}

std::optional<voxt::app::CommandJson> call(voxt::app::CommandDispatcher& dispatcher,
                                           std::string_view name,
                                           const nlohmann::json& arguments = nullptr) {
  auto answer = dispatcher.invoke(name, arguments);
  if (!answer) {
    std::fprintf(stderr, "voxt-latency-desktop: %.*s: %s\n", static_cast<int>(name.size()),
                 name.data(), answer.error().message.c_str());
    return std::nullopt;
  }
  const auto* json = std::get_if<voxt::app::CommandJson>(&*answer);
  return json != nullptr ? std::optional(*json) : std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The desktop back end without its window, for measurements"};
  std::uint32_t report_ms = 1000;
  std::string data_dir;
  // The start estimate wants the status often; the footprint wants the back end left alone.
  std::uint32_t status_ms = 10;
  app.add_option("--report-ms", report_ms, "Time between counter lines (0: only at exit)");
  app.add_option("--status-ms", status_ms, "Time between reads of the audio status")
      ->check(CLI::Range(1u, 60'000u));
  app.add_option("--data-dir", data_dir, "The back end's data directory")->required();
  bool low_latency = false;
  app.add_flag("--low-latency", low_latency, "Play in the low-latency mode");
  CLI11_PARSE(app, argc, argv);

  // The one-click install writes the server configuration of the user it runs as: never the
  // real one from a measurement.
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home == nullptr || config_home[0] != '/') {
    std::fprintf(stderr, "voxt-latency-desktop: set XDG_CONFIG_HOME to a private directory\n");
    return 2;
  }
  voxt::logging::set_program_prefix("voxt_latency_desktop");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  auto desktop = voxt::app::start_desktop_app({voxt::app::AppRole::desktop, data_dir});
  if (!desktop) {
    std::fprintf(stderr, "voxt-latency-desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  voxt::app::CommandDispatcher dispatcher(**desktop);
  const auto installed = call(dispatcher, "install_virtual_driver");
  const auto bound = call(dispatcher, "refresh_virtual_driver_binding");
  const auto info = call(dispatcher, "get_connection_info");
  if (!installed || !bound || !info || !(*bound)["virtualDriverReady"].get<bool>()) {
    return 1;
  }
  if (low_latency && !call(dispatcher, "set_low_latency_mode", {{"enabled", true}})) {
    return 1;
  }
  const auto queue =
      low_latency ? voxt::playback::low_latency_queue() : voxt::audio_output::default_queue();
  std::printf("ready control_port=%d pairing_code=%s queue_target_ms=%u\n",
              (*info)["controlPort"].get<int>(), (*info)["pairingCode"].get<std::string>().c_str(),
              queue.target_length_ms);
  std::fflush(stdout);

  const auto audio = (*desktop)->state().audio;
  voxt::latency::StartEstimate start_estimate;
  std::uint64_t last_report = voxt::net::wall_clock_ms();
  while (!g_stop) {
    const auto now = voxt::net::wall_clock_ms();
    const auto status = audio->lock()->status();
    start_estimate.observe(status);
    if (report_ms > 0 && now - last_report >= report_ms) {
      last_report = now;
      voxt::latency::print_counters(status, now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(status_ms));
  }
  voxt::latency::print_counters(audio->lock()->status(), voxt::net::wall_clock_ms());
  start_estimate.print();
  return 0;
}
