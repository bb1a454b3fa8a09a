#include "voxt_playback/low_latency_render.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace voxt::playback {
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

// Runs once after the last chunk, so the snapshot shows the level that the whole block leaves
// behind.
void publish(const SampleRingBuffer& buffer, PlaybackSnapshot& snapshot,
             const LowLatencyState& mode) {
  snapshot.buffered_frames = buffer.count();
  snapshot.estimated_latency_ms = latency_ms(buffer.count(), snapshot.sample_rate);
  snapshot.target_buffer_ms = mode.controller.target_ms();
  snapshot.drift_ppm = mode.controller.drift_ppm();
}

// The buffer ran dry while playing and has not played a whole chunk since.
bool dry(const PlaybackSnapshot& snapshot) {
  return snapshot.unconfirmed_underruns > 0;
}

// Input samples that `frames` output frames take at the resampler's nominal ratio (its rates
// are never 0: create() refuses them).
std::size_t input_for(const DriftResampler& resampler, std::size_t frames) {
  return (frames * resampler.input_rate() + resampler.output_rate() - 1) / resampler.output_rate();
}

// One mono chunk of at most output.mono.size() frames; `request_left` counts this chunk's
// frames and those of the request still to come after it.
void render_chunk(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                  LowLatencyOutput& output, std::size_t frames, std::size_t request_left) {
  const std::span<float> mono = std::span(output.mono).first(frames);
  if (!mode.playing) {
    // The target is the level's mean between frames. Starting a stream at it, at whatever
    // point between two frames the start falls, would leave this request's part short of it:
    // the first start waits until the request leaves the target behind. After a dry spell the
    // controller has been following the stream and the target was just raised; waiting for
    // more there would lift the level above the target at every refill, and the controller's
    // pull back down would carry it dry again (a sender's slow clock kept that going).
    const std::size_t cover = dry(snapshot) ? 0 : input_for(output.resampler, request_left);
    if (buffer.count() < mode.controller.target_samples() + cover) {
      std::fill(mono.begin(), mono.end(), 0.0F);
      return;
    }
    mode.playing = true;
    mode.controller.restart();
    output.resampler.reset();
  }
  const ControllerStep step =
      mode.controller.step(buffer.count(), frames, output.resampler.output_rate());
  snapshot.dropped_frames += buffer.discard_oldest(step.discard);
  const std::size_t missing = output.resampler.render(buffer, mono, step.correction_ppm);
  const std::size_t played = frames - missing;
  snapshot.frames_rendered += played;
  if (missing == 0) {
    snapshot.underruns += std::exchange(snapshot.unconfirmed_underruns, 0);
    return;
  }
  if (!dry(snapshot)) {
    mode.controller.underrun();
  }
  snapshot.unconfirmed_underruns += missing;
  // Dry: wait for the target again rather than play each frame as it trickles in.
  mode.playing = false;
}

template <class T>
void render_block(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                  LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                  std::span<T> out) {
  mode.last_render_us = now_us;
  mode.source_rate = output.resampler.input_rate();
  const std::size_t channels = std::max<std::uint16_t>(state.output_channels, 1);
  const std::size_t frames = out.size() / channels;
  std::size_t done = 0;
  bool played_any = false;
  while (done < frames) {
    const std::size_t chunk = std::min(frames - done, output.mono.size());
    const std::uint64_t rendered_before = snapshot.frames_rendered;
    render_chunk(buffer, snapshot, mode, output, chunk, frames - done);
    played_any = played_any || snapshot.frames_rendered != rendered_before;
    for (std::size_t frame = 0; frame < chunk; ++frame) {
      for (std::size_t ch = 0; ch < channels; ++ch) {
        store(out[(done + frame) * channels + ch], output.mono[frame]);
      }
    }
    done += chunk;
  }
  // A partial frame at the end (never asked for by the output layer) stays silent.
  for (std::size_t i = frames * channels; i < out.size(); ++i) {
    store(out[i], 0.0F);
  }
  state.idle_frames = played_any ? 0 : state.idle_frames + frames;
  publish(buffer, snapshot, mode);
}

}  // namespace

void low_latency_arrival(LowLatencyState& mode, std::size_t buffered, std::size_t frame_samples,
                         ArrivalMeasure measure, std::int64_t arrival_us) {
  mode.controller.set_jitter_us(measure.spread_us);
  if (!mode.playing || !mode.last_render_us || mode.source_rate == 0) {
    return;
  }
  // What the output has taken since its last callback, as if it took it sample by sample.
  const std::int64_t since_us = std::max<std::int64_t>(arrival_us - *mode.last_render_us, 0);
  const auto taken = static_cast<std::size_t>(since_us * mode.source_rate / 1'000'000);
  const auto late =
      static_cast<std::size_t>(std::int64_t{measure.lateness_us} * mode.source_rate / 1'000'000);
  mode.controller.observe_arrival(buffered - std::min(buffered, taken) + late, frame_samples,
                                  arrival_us);
}

void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<float> out) {
  render_block(buffer, snapshot, mode, output, state, now_us, out);
}
void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<std::int16_t> out) {
  render_block(buffer, snapshot, mode, output, state, now_us, out);
}
void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<std::uint16_t> out) {
  render_block(buffer, snapshot, mode, output, state, now_us, out);
}

}  // namespace voxt::playback
