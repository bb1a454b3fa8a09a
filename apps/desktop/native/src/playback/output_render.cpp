/*
 * Turns incoming PCM bytes into mono samples in the ring and turns the ring's samples into device
 * blocks, resampling between the two rates. The writer leaves the source rate in the snapshot,
 * where the next render picks it up. In the default mode a render holds back until pre-roll is
 * reached, trims excess delay, then pulls one sample per output frame and copies it to every
 * channel. Nothing here locks: the engine calls the write, render and end-of-stream functions with
 * its buffer and snapshot mutexes held, so ring and counters change together.
 */
#include "voxt_playback/output_render.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace voxt::playback {

// Converts the millisecond settings into source samples, in 64 bits so the products cannot
// overflow. The trim step is 8 ms of audio, 384 samples at 48000 Hz. Target and trim step are at
// least 1, even at rates where the division gives 0.
JitterThresholds jitter_thresholds(std::uint32_t source_rate) {
  const std::uint64_t rate = source_rate;
  JitterThresholds t;
  t.soft_floor = static_cast<std::size_t>(rate * kTargetLatencyMs / 1000);
  t.target = std::max<std::size_t>(t.soft_floor, 1);
  t.pre_roll = static_cast<std::size_t>(rate * kPreRollMs / 1000);
  t.soft_limit = static_cast<std::size_t>(rate * kSoftLimitMs / 1000);
  t.hard_limit = static_cast<std::size_t>(rate * kHardLimitMs / 1000);
  t.trim_step = std::max<std::size_t>(static_cast<std::size_t>(rate / 125), 1);
  return t;
}

// Rounds down: 1000 samples at 48000 Hz give 20 ms, and fewer than 48 give 0.
std::uint32_t latency_ms(std::uint64_t count, std::uint32_t rate) {
  if (count == 0 || rate == 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(count * 1000 / rate);
}

// Room is made before the first push, so push never overwrites and the discards are counted in one
// place. Bytes after the last whole frame are ignored.
WriteResult write_pcm16(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot,
                        std::span<const std::uint8_t> payload, std::uint32_t sample_rate,
                        std::uint16_t channels, float gain) {
  const std::size_t c = std::max<std::uint16_t>(channels, 1);
  const std::size_t frames = payload.size() / (2 * c);
  const std::size_t capacity = buffer.capacity();

  WriteResult result;
  std::size_t first_frame = 0;
  if (frames < capacity) {
    const std::size_t needed = buffer.count() + frames;
    if (needed > capacity) {
      // With capacity 100, 90 samples buffered and 30 arriving, the oldest 20 go.
      result.discarded = buffer.discard_oldest(needed - capacity);
    }
  } else {
    // The payload alone fills the ring, so only its newest frames are kept. The count covers what
    // was buffered, not the payload frames skipped.
    result.discarded = buffer.count();
    buffer.clear();
    first_frame = frames - capacity;
  }

  const auto sample_at = [&](std::size_t index) {
    const auto lo = static_cast<std::uint16_t>(payload[2 * index]);
    const auto hi = static_cast<std::uint16_t>(payload[2 * index + 1]);
    // Little-endian, with the sign restored by the last cast: bytes FF FF give -1.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  };
  for (std::size_t frame = first_frame; frame < frames; ++frame) {
    float sum = 0.0F;
    for (std::size_t ch = 0; ch < c; ++ch) {
      sum += static_cast<float>(sample_at(frame * c + ch)) / 32767.0F;
    }
    // Channels are averaged before the gain. The clamp also catches -32768, which divided by 32767
    // falls just below -1.
    const float mono = std::clamp(gain * (sum / static_cast<float>(c)), -1.0F, 1.0F);
    buffer.push(mono);
    ++result.written;
  }

  snapshot.sample_rate = sample_rate;
  snapshot.channels = channels;
  snapshot.dropped_frames += result.discarded;
  snapshot.buffered_frames = buffer.count();
  snapshot.estimated_latency_ms = latency_ms(buffer.count(), sample_rate);
  return result;
}

namespace {

// pop() must not meet an empty ring, so a dry one yields silence and is counted.
float take_sample(SampleRingBuffer& buffer, std::size_t& missing) {
  if (buffer.empty()) {
    ++missing;
    return 0.0F;
  }
  return buffer.pop();
}

}  // namespace

// Linear interpolation between two neighbouring source samples. From 24000 to 48000 Hz the
// position moves by 0.5, so the output is a sample, then the midpoint to the next, then that next
// sample. `missing` counts source samples, not output frames.
float pull_output_sample(SampleRingBuffer& buffer, ResamplerState& resampler,
                         std::uint32_t source_rate, std::uint32_t output_rate,
                         std::size_t& missing) {
  if (source_rate == output_rate || output_rate == 0) {
    resampler.reset();
    return take_sample(buffer, missing);
  }
  if (!resampler.primed) {
    resampler.previous = take_sample(buffer, missing);
    resampler.next = take_sample(buffer, missing);
    resampler.position = 0.0;
    resampler.primed = true;
  }
  // Saved before the position advances, because this output belongs to the old position.
  const float prev0 = resampler.previous;
  const float next0 = resampler.next;
  const auto pos0 = static_cast<float>(resampler.position);

  resampler.position += static_cast<double>(source_rate) / static_cast<double>(output_rate);
  // Loops because downsampling can pass several source samples per output: 48000 to 16000 Hz takes
  // three.
  while (resampler.position >= 1.0) {
    resampler.previous = resampler.next;
    resampler.next = take_sample(buffer, missing);
    resampler.position -= 1.0;
  }
  return prev0 + (next0 - prev0) * pos0;
}

std::int16_t to_i16_sample(float sample) {
  // trunc toward zero, then clamp; NaN maps to 0
  const float scaled = std::trunc(sample * 32768.0F);
  // Only NaN differs from itself; it would pass through the clamp, and casting it to an integer is
  // undefined.
  if (!(scaled == scaled)) {
    return 0;
  }
  // 1.0 scales to 32768, one above the type's range, and becomes 32767.
  return static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
}

// Shifts the signed range up by half: -32768 becomes 0, silence becomes 32768.
std::uint16_t to_u16_sample(float sample) {
  return static_cast<std::uint16_t>(static_cast<std::int32_t>(to_i16_sample(sample)) + 32768);
}

namespace {

inline void store(float& slot, float sample) {
  slot = sample;
}
inline void store(std::int16_t& slot, float sample) {
  slot = to_i16_sample(sample);
}
inline void store(std::uint16_t& slot, float sample) {
  slot = to_u16_sample(sample);
}

template <class T>
constexpr T silence_value() {
  if constexpr (std::is_same_v<T, std::uint16_t>) {
    return 32768;
  } else {
    return T{};
  }
}

// Jitter control before rendering. Returns false when the block must stay silent (pre-roll).
bool apply_jitter_control(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot,
                          std::uint32_t source_rate) {
  const JitterThresholds t = jitter_thresholds(source_rate);
  std::size_t dropped = 0;
  // Past the hard limit the excess goes in one cut, during pre-roll too. A limit that rounds to 0
  // disables its check, and the second comparison keeps the subtraction from wrapping.
  if (t.hard_limit >= 1 && buffer.count() > t.hard_limit && buffer.count() > t.target) {
    dropped += buffer.discard_oldest(buffer.count() - t.target);
  }
  if (snapshot.started) {
    if (t.soft_limit >= 1 && buffer.count() > t.soft_limit && buffer.count() > t.soft_floor) {
      // At most one small step per block, and never below the floor, so the delay shrinks
      // gradually.
      dropped += buffer.discard_oldest(std::min(t.trim_step, buffer.count() - t.soft_floor));
    }
    snapshot.dropped_frames += dropped;
    return true;
  }
  snapshot.dropped_frames += dropped;
  if (buffer.count() >= t.pre_roll) {
    snapshot.started = true;
    return true;
  }
  return false;
}

template <class T>
void render_block(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                  std::span<T> out) {
  const std::uint32_t source_rate = std::max<std::uint32_t>(snapshot.sample_rate, 1);
  const std::size_t channels = std::max<std::uint16_t>(state.output_channels, 1);
  // Rounds up so a partial last frame counts: 5 samples on 2 channels are 3 frames.
  const std::size_t frames = (out.size() + channels - 1) / channels;

  if (!state.bypass && !apply_jitter_control(buffer, snapshot, source_rate)) {
    std::fill(out.begin(), out.end(), silence_value<T>());
    snapshot.buffered_frames = buffer.count();
    snapshot.estimated_latency_ms = latency_ms(buffer.count(), source_rate);
    state.idle_frames += frames;
    return;
  }
  // Tested before rendering, which may empty the ring: a block that starts with audio is not idle.
  state.idle_frames = buffer.empty() ? state.idle_frames + frames : 0;
  if (!buffer.empty()) {
    // Audio again after a dry spell: the stream went on, and the spell was an underrun.
    snapshot.underruns += std::exchange(snapshot.unconfirmed_underruns, 0);
    snapshot.played = true;
  }

  std::size_t missing = 0;
  for (std::size_t frame = 0; frame < out.size(); frame += channels) {
    const float sample =
        pull_output_sample(buffer, state.resampler, source_rate, state.output_sample_rate, missing);
    // Exact zeros are not counted, whether they come from a dry ring or from silent source audio.
    if (sample != 0.0F) {
      ++snapshot.frames_rendered;
    }
    const std::size_t end = std::min(frame + channels, out.size());
    for (std::size_t i = frame; i < end; ++i) {
      store(out[i], sample);
    }
  }

  // Before a stream has played (a monitor's output waiting for the first audio), nothing it
  // renders is missing from it.
  if (snapshot.played) {
    snapshot.unconfirmed_underruns += missing;
  }
  snapshot.buffered_frames = buffer.count();
  snapshot.estimated_latency_ms = latency_ms(buffer.count(), source_rate);
  // Running dry sends the stream back to pre-roll; bypass has none and plays whatever arrives
  // next.
  if (!state.bypass && missing > 0 && buffer.empty()) {
    snapshot.started = false;
    state.resampler.reset();
  }
}

}  // namespace

// A pending dry spell is dropped here, so a stream that simply stopped adds no underrun. The
// totals stay until reset_stream_counters.
void end_stream(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot) {
  buffer.clear();
  snapshot.buffered_frames = 0;
  snapshot.estimated_latency_ms = 0;
  snapshot.started = false;
  snapshot.unconfirmed_underruns = 0;
  snapshot.played = false;
}

void reset_stream_counters(PlaybackSnapshot& snapshot) {
  snapshot.frames_rendered = 0;
  snapshot.underruns = 0;
  // Otherwise a dry spell from before the reset would be added to the fresh total when audio
  // returns.
  snapshot.unconfirmed_underruns = 0;
  snapshot.dropped_frames = 0;
}

bool take_idle_pause(OutputCallbackState& state) {
  // At least 1: a limit of 0 would ask for a pause even while audio plays.
  const std::uint64_t limit = std::max<std::uint64_t>(
      static_cast<std::uint64_t>(state.output_sample_rate) * kIdlePauseMs / 1000, 1);
  if (state.idle_frames < limit) {
    return false;
  }
  // Counting restarts, so a resumed stream gets the full idle time before it pauses again.
  state.idle_frames = 0;
  return true;
}

void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<float> out) {
  render_block(buffer, snapshot, state, out);
}
void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<std::int16_t> out) {
  render_block(buffer, snapshot, state, out);
}
void render_output(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, OutputCallbackState& state,
                   std::span<std::uint16_t> out) {
  render_block(buffer, snapshot, state, out);
}

}  // namespace voxt::playback
