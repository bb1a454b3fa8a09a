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

#include "voxt_audio_output/audio_output.hpp"
#include "voxt_audio_output/queue.hpp"
#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/media_peer.hpp"

namespace {

// Frames of the phone's source are 10 ms apart in capture time.
constexpr std::uint64_t kFrameMs = 10;

std::atomic<bool> g_stop{false};

void on_signal(int /*signal*/) {
  g_stop = true;
}

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void print_counters(const voxt::audio::AudioStatus& status, std::uint64_t now) {
  const auto last_sequence = status.last_sequence.value_or(0);
  // Sequences start at 1 and the runtime drops nothing it accepted, so a shortfall against the
  // last sequence is frames the network path never delivered.
  const auto gaps = last_sequence > status.frames_received ? last_sequence - status.frames_received
                                                           : std::uint64_t{0};
  std::printf(
      "counters now_ms=%llu frames_received=%llu last_sequence=%llu sequence_gaps=%llu "
      "underruns=%llu dropped_samples=%llu buffered_samples=%llu rendered_samples=%llu "
      "estimated_latency_ms=%u output_underflows=%llu playback_active=%d device=%s\n",
      static_cast<unsigned long long>(now), static_cast<unsigned long long>(status.frames_received),
      static_cast<unsigned long long>(last_sequence), static_cast<unsigned long long>(gaps),
      static_cast<unsigned long long>(status.playback_underruns),
      static_cast<unsigned long long>(status.playback_dropped_frames),
      static_cast<unsigned long long>(status.playback_buffered_frames),
      static_cast<unsigned long long>(status.playback_frames_rendered), status.estimated_latency_ms,
      static_cast<unsigned long long>(voxt::audio_output::output_underflows()),
      status.playback_active ? 1 : 0, status.virtual_device_name.value_or("none").c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Headless receiver with a playback engine bound to the virtual microphone"};
  std::uint32_t report_ms = 1000;
  app.add_option("--report-ms", report_ms, "Time between counter lines (0: only at exit)");
  // The output stream's queue, to measure the choices (docs/OUTPUT_QUEUE.md).
  auto queue = voxt::audio_output::default_queue();
  std::uint32_t prebuffer_ms = 0;
  bool fixed_latency = false;
  app.add_option("--target-length-ms", queue.target_length_ms, "Output queue target length");
  app.add_option("--min-request-ms", queue.min_request_ms, "Output queue minimum request");
  auto* prebuffer = app.add_option("--prebuffer-ms", prebuffer_ms,
                                   "Output queue pre-buffer (default: the target length)");
  app.add_flag("--no-adjust-latency", fixed_latency, "Leave the device latency as it is");
  CLI11_PARSE(app, argc, argv);
  if (prebuffer->count() > 0) {
    queue.prebuffer_ms = prebuffer_ms;
  }
  queue.adjust_latency = !fixed_latency;
  voxt::audio_output::set_default_queue(queue);

  voxt::logging::set_program_prefix("voxt_latency_receiver");
  std::signal(SIGINT, on_signal);
  std::signal(SIGTERM, on_signal);

  const auto identity = voxt::protocol::desktop_device("desktop-latency", "Voxtrel (latency)",
                                                       voxt::protocol::DevicePlatform::Windows);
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
  if (auto bound = audio->auto_bind_virtual_device(); !bound) {
    std::fprintf(stderr, "voxt-latency-receiver: no virtual device: %s\n", bound.error().c_str());
    return 1;
  }
  std::printf("ready control_port=%u audio_port=%u queue_target_ms=%u\n",
              control->bound_port().value_or(0), audio->bound_port(), queue.target_length_ms);
  std::fflush(stdout);

  std::optional<std::uint64_t> start_estimate;
  std::uint64_t last_report = now_ms();
  while (!g_stop) {
    const auto now = now_ms();
    if (auto synced = control->sync(manager, now); !synced) {
      std::fprintf(stderr, "voxt-latency-receiver: control: %s\n", synced.error().c_str());
    }
    const auto status = audio->sync();
    if (status.last_sequence && status.last_timestamp_ms && *status.last_sequence >= 1) {
      // A frame's timestamp is taken no earlier than its place in the schedule, so the
      // smallest back-projection is the closest to the true start.
      const auto offset = (*status.last_sequence - 1) * kFrameMs;
      if (*status.last_timestamp_ms >= offset) {
        const auto estimate = *status.last_timestamp_ms - offset;
        if (!start_estimate || estimate < *start_estimate) {
          const bool first = !start_estimate;
          start_estimate = estimate;
          if (first) {
            std::printf("first_frame sequence=%llu timestamp_ms=%llu\n",
                        static_cast<unsigned long long>(*status.last_sequence),
                        static_cast<unsigned long long>(*status.last_timestamp_ms));
          }
        }
      }
    }
    if (report_ms > 0 && now - last_report >= report_ms) {
      last_report = now;
      print_counters(audio->status(), now);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  print_counters(audio->status(), now_ms());
  if (start_estimate) {
    std::printf("first_frame start_ms=%llu\n", static_cast<unsigned long long>(*start_estimate));
  }
  std::fflush(stdout);
  return 0;
}
