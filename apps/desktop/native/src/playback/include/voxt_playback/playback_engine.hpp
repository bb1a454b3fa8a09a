// Playback engines and output devices.
//
// A PlaybackEngine owns a worker thread ("voxtrel-audio-p", the Linux thread-name limit cuts
// "voxtrel-audio-playback") that opens one output stream and then sleeps until it is needed,
// a ring buffer of mono samples and a snapshot of counters. The output callback runs on the
// audio layer's thread and takes the buffer mutex, then the snapshot mutex, nothing else.
// Dropping an engine stops the worker without joining; it closes the stream and ends at once.
//
// An idle engine costs no wake-ups: its stream is corked while there is nothing to play. It
// opens corked; the callback corks it again once it has played nothing for kIdlePauseMs of
// output (an empty buffer, or one waiting below pre-roll: after a stream's end and clear(),
// or a stream that went quiet), and the first enqueue after that asks the worker to uncork
// it, so the stream runs again long before the engine's pre-roll fills. The output needs no
// word that a stream opened or closed: its buffer says all it needs (the owner's clear() and
// reset_stream_counters() only mark the stream's end and start for the counters).
//
// Automatic binding of the virtual engine (AudioRuntime::auto_bind_virtual_device) is built
// from this API:
//   1. `get_output_devices()` and take the first device whose `name` passes
//      `is_virtual_driver_candidate`;
//   2. drop the current virtual engine (assign `PlaybackEngine{}`);
//   3. found: `PlaybackEngine::create(name, /*bypass=*/false)`; on an error text keep
//      `PlaybackEngine::with_failure(text)` in the slot and set lastError to the text;
//      not found: leave the slot empty and fail with the BlackHole text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_audio_output/audio_output.hpp"
#include "voxt_audio_output/queue.hpp"
#include "voxt_playback/adaptive_latency.hpp"
#include "voxt_playback/playback_snapshot.hpp"

namespace voxt::playback {

inline constexpr std::string_view kPlaybackThreadName = "voxtrel-audio-p";
// How often the worker looks whether its stream has stayed corked; corked at two looks in a
// row (2 to 4 s), the stream is closed until audio comes again.
inline constexpr std::chrono::milliseconds kLetGoLookInterval{2'000};
// The audio server's queue in the low-latency mode: adaptive, from 10 ms asked for 5 ms at a
// time up to 30 ms (the default mode's length) on a machine that cannot keep it fed, with the
// stream's thread at real-time priority where allowed (docs/OUTPUT_QUEUE.md has the
// measurements).
inline constexpr audio_output::QueueSettings kLowLatencyQueue{.target_length_ms = 10,
                                                              .min_request_ms = 5,
                                                              .prebuffer_ms = std::nullopt,
                                                              .adjust_latency = true,
                                                              .max_target_length_ms = 30,
                                                              .realtime_thread = true};
// The queue low-latency engines open their streams with: kLowLatencyQueue unless a measuring
// tool chose another before any engine started (programs keep it). Thread-safe.
void set_low_latency_queue(const audio_output::QueueSettings& queue);
audio_output::QueueSettings low_latency_queue();

// How an engine plays. The low-latency mode holds only what the measured arrival jitter needs
// and follows the sender's clock by resampling (adaptive_latency.hpp); the default mode keeps
// the fixed pre-roll and trimming of output_render.hpp.
struct EngineOptions {
  bool bypass = false;  // no jitter control at all (the local monitor)
  bool low_latency = false;
};

struct EngineShared;  // buffer, snapshot and stop signal shared with the worker and callback

class PlaybackEngine {
 public:
  // An empty slot: enqueue does nothing, snapshot is all zero.
  PlaybackEngine() = default;
  // A slot that holds only the text of a failed creation; snapshot reports it as last_error.
  static PlaybackEngine with_failure(std::string failure);

  // Starts the worker for `device_name` (nullopt: the default output device). Device errors
  // surface later in the snapshot's last_error; only a thread start failure is returned.
  static std::expected<PlaybackEngine, std::string> create(std::optional<std::string> device_name,
                                                           bool bypass);
  static std::expected<PlaybackEngine, std::string> create(std::optional<std::string> device_name,
                                                           EngineOptions options);

  PlaybackEngine(PlaybackEngine&& other) noexcept;
  PlaybackEngine& operator=(PlaybackEngine&& other) noexcept;
  PlaybackEngine(const PlaybackEngine&) = delete;
  PlaybackEngine& operator=(const PlaybackEngine&) = delete;
  ~PlaybackEngine();

  // Interleaved s16le payload; fails only for zero channels ("音频通道数不能为 0。"). Never
  // waits for the audio server: uncorking an idle stream is handed to the worker.
  // `sender_timestamp_ms` (the frame header's) feeds the low-latency mode's jitter measure.
  std::expected<void, std::string> enqueue_pcm16(
      std::span<const std::uint8_t> payload, std::uint32_t sample_rate, std::uint16_t channels,
      float gain, std::optional<std::uint64_t> sender_timestamp_ms = std::nullopt);
  // Empties the buffer and returns the output to pre-roll (a stream's end).
  void clear();
  // A stream's start: frames rendered, underruns and dropped frames count from zero. What the
  // buffer holds stays (after a protocol error it keeps the old stream's audio).
  void reset_stream_counters();
  PlaybackSnapshot snapshot() const;

  bool has_worker() const { return shared_ != nullptr; }
  bool bypass() const { return bypass_; }
  bool low_latency() const { return low_latency_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  void release();

  std::optional<std::string> failure_;
  std::shared_ptr<EngineShared> shared_;
  bool bypass_ = false;
  bool low_latency_ = false;
  // The low-latency mode's jitter measure, fed and reset by the engine's owner (enqueue,
  // clear) outside the buffer lock the output callback needs.
  std::optional<ArrivalJitter> jitter_;
};

struct AudioDeviceInfo {
  std::string name;
  bool is_default = false;

  bool operator==(const AudioDeviceInfo&) const = default;
};

// {"name":…,"isDefault":…}
nlohmann::ordered_json encode(const AudioDeviceInfo& device);

// Output devices in enumeration order; empty when the server cannot be asked. Never fails.
std::vector<AudioDeviceInfo> get_output_devices();

// True when the lower-cased name contains "blackhole" or "voxtrel" (our own Linux null sink is
// named "Voxtrel Virtual Microphone").
bool is_virtual_driver_candidate(std::string_view name);

// "暂不支持的输出采样格式: {format}" for formats the engine cannot render (all but F32, I16
// and U16), else nullopt.
std::optional<std::string> unsupported_format_error(audio_output::SampleFormat format);

// Texts shown to the user.
inline constexpr std::string_view kNoDefaultDeviceError = "没有找到可用的桌面音频输出设备。";
inline constexpr std::string_view kDeviceNotFoundPrefix = "找不到指定的音频输出设备: ";
inline constexpr std::string_view kUnsupportedFormatPrefix = "暂不支持的输出采样格式: ";
inline constexpr std::string_view kZeroChannelsError = "音频通道数不能为 0。";

}  // namespace voxt::playback
