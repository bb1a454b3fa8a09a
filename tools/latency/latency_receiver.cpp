// voxt-latency-receiver: the headless receiver with a real playback engine, for latency and
// soak measurements. It accepts one phone (no pairing code), plays its audio into the virtual
// microphone sink and prints machine-readable lines on standard output (the runtimes' own
// log lines go there too):
//   "ready control_port=<p> audio_port=<p> queue_target_ms=<ms>"   once listening
//   "first_frame sequence=<n> timestamp_ms=<ms>"   when the first frame has arrived
//   "counters <key>=<value> ..."    every --report-ms and once more at exit
//   "first_frame start_ms=<ms>"     at exit: wall-clock time of the phone's first captured
//                                   sample, estimated from all frame timestamps seen
// It runs until SIGINT or SIGTERM. No discovery: the phone is pointed at the address.
#include <CLI/CLI.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <thread>

#include "receiver_report.hpp"
#include "voxt_audio_output/audio_output.hpp"
#include "voxt_audio_output/queue.hpp"
#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_playback/playback_engine.hpp"

namespace {

using voxt::latency::print_counters;
using voxt::net::wall_clock_ms;

std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) {
  g_stop = true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Headless receiver with a playback engine bound to the virtual microphone"};
  std::uint32_t report_ms = 1000;
  app.add_option("--report-ms", report_ms, "Time between counter lines (0: only at exit)");
  // The output stream's queue, to measure the choices (docs/OUTPUT_QUEUE.md): each option
  // given replaces that part of the mode's own queue.
  std::optional<std::uint32_t> target_ms, request_ms, prebuffer_ms, max_target_ms;
  std::optional<bool> realtime_thread;
  bool fixed_latency = false;
  bool low_latency = false;
  app.add_option("--target-length-ms", target_ms, "Output queue target length");
  app.add_option("--min-request-ms", request_ms, "Output queue minimum request");
  app.add_option("--prebuffer-ms", prebuffer_ms,
                 "Output queue pre-buffer (default: the target length)");
  app.add_flag("--no-adjust-latency", fixed_latency, "Leave the device latency as it is");
  app.add_option("--max-target-length-ms", max_target_ms,
                 "Let the queue grow after underflows up to this length");
  app.add_flag("--realtime-thread,!--no-realtime-thread", realtime_thread,
               "The stream's thread asks for real-time scheduling (or not)");
  app.add_flag("--low-latency", low_latency,
               "Play in the low-latency mode; the queue options then set its queue");
  CLI11_PARSE(app, argc, argv);
  auto queue =
      low_latency ? voxt::playback::low_latency_queue() : voxt::audio_output::default_queue();
  queue.target_length_ms = target_ms.value_or(queue.target_length_ms);
  queue.min_request_ms = request_ms.value_or(queue.min_request_ms);
  queue.max_target_length_ms = max_target_ms.value_or(queue.max_target_length_ms);
  queue.realtime_thread = realtime_thread.value_or(queue.realtime_thread);
  if (prebuffer_ms) {
    queue.prebuffer_ms = prebuffer_ms;
  }
  queue.adjust_latency = !fixed_latency;
  if (low_latency) {
    voxt::playback::set_low_latency_queue(queue);
  } else {
    voxt::audio_output::set_default_queue(queue);
  }

  voxt::logging::set_program_prefix("voxt_latency_receiver");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto identity = voxt::protocol::desktop_device("desktop-latency", "Voxtrel (latency)",
                                                       voxt::protocol::DevicePlatform::Linux);
  voxt::core::ConnectionManager manager(identity);
  auto media_peer = voxt::net::make_media_peer_address();
  auto control = voxt::control::ControlRuntime::create(manager, std::nullopt, media_peer);
  if (!control) {
    std::fprintf(stderr, "voxt-latency-receiver: control listener failed: %s\n",
                 control.error().c_str());
    return 1;
  }
  auto audio = voxt::audio::AudioRuntime::create(identity, media_peer);
  if (!audio) {
    std::fprintf(stderr, "voxt-latency-receiver: audio listener failed: %s\n",
                 audio.error().c_str());
    return 1;
  }
  if (auto bound = audio->auto_bind_virtual_device(voxt::playback::get_output_devices()); !bound) {
    std::fprintf(stderr, "voxt-latency-receiver: no virtual device: %s\n", bound.error().c_str());
    return 1;
  }
  if (low_latency) {
    audio->set_low_latency_mode(true);
  }
  std::printf("ready control_port=%u audio_port=%u queue_target_ms=%u\n",
              control->bound_port().value_or(0), audio->bound_port(), queue.target_length_ms);
  std::fflush(stdout);

  voxt::latency::StartEstimate start_estimate;
  std::uint64_t last_report = wall_clock_ms();
  while (!g_stop) {
    const auto now = wall_clock_ms();
    if (auto synced = control->sync(manager, now); !synced) {
      std::fprintf(stderr, "voxt-latency-receiver: control: %s\n", synced.error().c_str());
    }
    start_estimate.observe(audio->sync());
    if (report_ms > 0 && now - last_report >= report_ms) {
      last_report = now;
      print_counters(audio->status(), now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  print_counters(audio->status(), wall_clock_ms());
  start_estimate.print();
  return 0;
}
