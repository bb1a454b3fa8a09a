// Counters of one playback engine, shared by the engine, its worker and its output callback
// behind the engine's snapshot mutex.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace voxt::playback {

struct PlaybackSnapshot {
  std::optional<std::string> last_error;   // reported as lastError (when the status has none)
  std::uint64_t buffered_frames = 0;       // playbackBufferedFrames
  std::uint64_t frames_rendered = 0;       // playbackFramesRendered
  std::uint64_t underruns = 0;             // playbackUnderruns
  std::uint64_t dropped_frames = 0;        // playbackDroppedFrames
  std::uint32_t sample_rate = 0;           // playbackSampleRate (source rate)
  std::uint32_t estimated_latency_ms = 0;  // estimatedLatencyMs
  std::uint16_t channels = 0;              // playbackChannels (source channels)
  bool active = false;                     // playbackActive / localPlaybackActive
  bool started = false;                    // pre-roll done (jitter control only); not reported
  // Samples missing since the buffer ran dry (both modes): an underrun once audio plays again,
  // none when the stream ends there (its sender stopped). Not reported.
  std::uint64_t unconfirmed_underruns = 0;
  bool played = false;  // the stream has played buffered audio; not reported
  // The low-latency mode (false, 0, 0 in the default mode).
  bool low_latency = false;            // lowLatencyMode
  std::uint32_t target_buffer_ms = 0;  // targetBufferMs
  double drift_ppm = 0.0;              // driftPpm

  bool operator==(const PlaybackSnapshot&) const = default;
};

}  // namespace voxt::playback
