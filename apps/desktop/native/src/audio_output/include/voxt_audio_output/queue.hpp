// The server-side queue of the output layer's streams (see audio_output.hpp). Apart from the
// stream interface because only the layer itself and the measuring tools need it.
#pragma once

#include <cstdint>
#include <optional>

namespace voxt::audio_output {

// An adaptive queue shortens by a step after this long without an underflow, and grows only
// for an underflow this soon after another; those of the first kQueueSettleMs after the stream
// starts playing (the server fitting the device to it) do not count.
inline constexpr std::uint32_t kQueueCalmMs = 30'000;
inline constexpr std::uint32_t kQueueRepeatMs = 10'000;
inline constexpr std::uint32_t kQueueSettleMs = 2'000;
// The real-time priority a stream's thread asks for: under the audio server's (PulseAudio
// runs its I/O threads at 5 by default, PipeWire higher), so the server is never held up by us.
inline constexpr int kStreamThreadPriority = 4;

// The server-side queue of an output stream: how much it keeps queued (target length), how
// little it asks for at a time (minimum request), how much it waits for before it starts
// playing (pre-buffer; nullopt: the server's default, the whole target length) and whether
// the server may lower the device's own latency to match (latency adjustment). The defaults
// are the smallest queue that stayed free of underflows under load: the server asks for more
// when 20 ms are left, which a busy machine's scheduler keeps; docs/OUTPUT_QUEUE.md has the
// measurements.
//
// A queue may also adapt: starting at the target length, it grows by one minimum request after
// each underflow that comes within kQueueRepeatMs of the one before, up to
// `max_target_length_ms`, and comes back down a step after each `calm_ms` without one. A
// machine whose scheduler answers on time keeps the short queue; a busy one pays for what it
// needs and no more.
struct QueueSettings {
  std::uint32_t target_length_ms = 30;
  std::uint32_t min_request_ms = 10;
  std::optional<std::uint32_t> prebuffer_ms;
  bool adjust_latency = true;
  // Above target_length_ms: the queue adapts up to this length. 0 (or not above): static.
  std::uint32_t max_target_length_ms = 0;
  // How long an adaptive queue must go without an underflow before it shortens by a step.
  std::uint32_t calm_ms = kQueueCalmMs;
  // The stream's thread asks for real-time (round-robin) scheduling where the system allows
  // it (root, or an RLIMIT_RTPRIO above 0), below the audio server's own priority: a short
  // queue is only as good as the thread that refills it. Refused, it keeps running as before.
  bool realtime_thread = false;

  bool operator==(const QueueSettings&) const = default;
};

// The queue new streams are opened with. Measuring tools change it before they open any
// stream; programs keep the default. Thread-safe.
void set_default_queue(const QueueSettings& queue);
QueueSettings default_queue();

// Underflows the server reported on this process's output streams since it started (the
// server's queue ran dry because the stream's thread was late). A measurement figure.
std::uint64_t output_underflows();
// The longest queue (ms) an adaptive stream of this process has asked for, 0 if none has
// opened; and how many stream threads were refused real-time scheduling. Measurement figures.
std::uint32_t output_queue_peak_ms();
std::uint64_t realtime_refusals();

}  // namespace voxt::audio_output
