// The output callback of the low-latency mode: starts once the buffer holds the controller's
// target on top of the request it serves, then renders through the drift resampler at the
// controller's speed. Same locking as render_output (the caller holds the buffer and snapshot
// mutexes). No thread, device or clock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "voxt_playback/adaptive_latency.hpp"
#include "voxt_playback/drift_resampler.hpp"
#include "voxt_playback/output_render.hpp"

namespace voxt::playback {

// What the low-latency mode keeps between enqueues and callbacks (behind the buffer mutex). The
// jitter measure is not here: only the enqueuing thread needs it, and it runs before the lock.
struct LowLatencyState {
  LowLatencyController controller;
  // The target was reached once since the last dry spell. Whether the buffer ran dry while
  // playing and has not played a whole chunk since is the snapshot's unconfirmed underruns.
  bool playing = false;
  // When the last callback ran (µs, the arrival times' clock), and the rate at which the buffer
  // drains (its audio's own).
  std::optional<std::int64_t> last_render_us;
  std::uint32_t source_rate = 0;
};

// How one frame arrived, as ArrivalJitter saw it.
struct ArrivalMeasure {
  std::uint32_t lateness_us = 0;  // after the window's earliest
  std::uint32_t spread_us = 0;    // the window's jitter
};

// A frame of `frame_samples` was just stored (the buffer now holds `buffered`): feeds the
// controller. `arrival_us` is on the clock render_low_latency is given.
void low_latency_arrival(LowLatencyState& mode, std::size_t buffered, std::size_t frame_samples,
                         ArrivalMeasure measure, std::int64_t arrival_us);

// The callback's own part: the resampler (its output rate is the stream's) and a mono block.
struct LowLatencyOutput {
  explicit LowLatencyOutput(DriftResampler resampler_in) : resampler(std::move(resampler_in)) {}
  DriftResampler resampler;
  std::array<float, 2'048> mono{};
};

// `now_us`: when this callback runs, on the clock of the arrival times.
void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<float> out);
void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<std::int16_t> out);
void render_low_latency(SampleRingBuffer& buffer, PlaybackSnapshot& snapshot, LowLatencyState& mode,
                        LowLatencyOutput& output, OutputCallbackState& state, std::int64_t now_us,
                        std::span<std::uint16_t> out);

}  // namespace voxt::playback
