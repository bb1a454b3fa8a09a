// The sample path of a playback engine without any threads or devices: writing PCM payloads
// into the ring buffer, jitter control (pre-roll, trimming) and rendering one output block with
// linear resampling. The engine calls these with its buffer and snapshot mutexes held (buffer
// first); tests and benchmarks call them directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "voxt_playback/playback_snapshot.hpp"
#include "voxt_playback/sample_ring_buffer.hpp"

namespace voxt::playback {

inline constexpr std::size_t kJitterBufferCapacity = 15'360;  // 320 ms at 48 kHz
inline constexpr std::size_t kBypassBufferCapacity = 11'520;  // 240 ms at 48 kHz
inline constexpr std::uint32_t kTargetLatencyMs = 42;
inline constexpr std::uint32_t kPreRollMs = 54;
inline constexpr std::uint32_t kSoftLimitMs = 72;
inline constexpr std::uint32_t kHardLimitMs = 120;
inline constexpr std::uint32_t kStreamStartSampleRate = 48'000;
// Output time with nothing played after which the output stream pauses (corks), so an idle
// engine costs the audio server and this process no wake-ups. Longer than any gap a live
// stream recovers from without going back to pre-roll, so a network hiccup does not cork
// and uncork the stream over and over.
inline constexpr std::uint32_t kIdlePauseMs = 500;

// Jitter-control thresholds in samples for a source rate (integer arithmetic throughout).
struct JitterThresholds {
  std::size_t target = 0;      // T = max(rate*42/1000, 1)
  std::size_t pre_roll = 0;    // P = rate*54/1000
  std::size_t soft_limit = 0;  // S = rate*72/1000
  std::size_t hard_limit = 0;  // H = rate*120/1000
  std::size_t trim_step = 0;   // D = max(rate/125, 1), 8 ms
  std::size_t soft_floor = 0;  // rate*42/1000 without the max(…, 1)
};
JitterThresholds jitter_thresholds(std::uint32_t source_rate);

// count × 1000 / rate, 0 when either is 0.
std::uint32_t latency_ms(std::uint64_t count, std::uint32_t rate);

struct ResamplerState {
  double position = 0.0;
  float previous = 0.0F;
  float next = 0.0F;
  bool primed = false;

  void reset() { *this = ResamplerState{}; }
};

// State the output stream owns for its callback.
struct OutputCallbackState {
  std::uint16_t output_channels = 1;
  std::uint32_t output_sample_rate = 0;
  bool bypass = false;
  ResamplerState resampler;
  // Output frames rendered in a row without playing a buffered sample: blocks that found
  // the buffer empty, and pre-roll blocks (which play nothing, whatever the buffer holds).
  std::uint64_t idle_frames = 0;
};

struct WriteResult {
  std::size_t written = 0;    // samples stored
  std::size_t discarded = 0;  // old samples discarded to make room (counted as dropped)
};

// Mixes interleaved little-endian s16 frames down to mono with gain, clamps to -1..1 and stores
// them, making room first, then updates the snapshot (rate, channels, dropped, buffered,
// latency). `channels` must be at least 1.
WriteResult write_pcm16(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot,
                        std::span<const std::uint8_t> payload, std::uint32_t sample_rate,
                        std::uint16_t channels, float gain);

// Takes one output sample at `output_rate` from audio buffered at `source_rate`, adding to
// `missing` each sample the buffer did not have.
float pull_output_sample(SampleRingBuffer& buffer, ResamplerState& resampler,
                         std::uint32_t source_rate, std::uint32_t output_rate,
                         std::size_t& missing);

// One output callback: jitter control (unless bypass), then render into the interleaved block.
// Samples invented once the buffer ran dry count as underruns when audio plays again (the
// stream went on); the wait before a stream plays (pre-roll) and the end of a stream count
// none. Never allocates.
void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<float> out);
void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<std::int16_t> out);
void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<std::uint16_t> out);

// A stream's end: the buffer emptied, pre-roll armed for the next one, and what ran dry at the
// end forgotten (it was no underrun).
void end_stream(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot);
// A stream's start: its counters (frames rendered, underruns, dropped) from zero.
void reset_stream_counters(PlaybackSnapshot& snapshot);

// True once the output has played nothing for `kIdlePauseMs` of output time (counted in
// `state.idle_frames` by render_output): the caller then pauses its stream. The count starts
// afresh, so the answer comes once per idle stretch.
bool take_idle_pause(OutputCallbackState& state);

// Sample conversion of the render step: s16 = trunc(x*32768) clamped; u16 = s16 + 32768.
std::int16_t to_i16_sample(float sample);
std::uint16_t to_u16_sample(float sample);

}  // namespace voxt::playback
