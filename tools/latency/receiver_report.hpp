// What the measuring receivers print, shared by voxt-latency-receiver (the runtimes alone) and
// voxt-latency-desktop (the whole desktop back end):
//   "counters <key>=<value> ..."   the audio status as machine-readable pairs
//   "first_frame ..."              the phone's capture start, estimated from frame timestamps
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>

#include "voxt_audio_output/queue.hpp"
#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_media_format/block_format.hpp"

namespace voxt::latency {

inline void print_counters(const audio::AudioStatus& status, std::uint64_t now) {
  const auto last_sequence = status.last_sequence.value_or(0);
  // Sequences start at 1 and the runtime drops nothing it accepted, so a shortfall against the
  // last sequence is frames the network path never delivered.
  const auto gaps = last_sequence > status.frames_received ? last_sequence - status.frames_received
                                                           : std::uint64_t{0};
  std::printf(
      "counters now_ms=%llu frames_received=%llu last_sequence=%llu sequence_gaps=%llu "
      "underruns=%llu dropped_samples=%llu buffered_samples=%llu rendered_samples=%llu "
      "estimated_latency_ms=%u output_underflows=%llu queue_peak_ms=%u realtime_refusals=%llu "
      "target_buffer_ms=%u drift_ppm=%.0f playback_active=%d device=%s\n",
      static_cast<unsigned long long>(now), static_cast<unsigned long long>(status.frames_received),
      static_cast<unsigned long long>(last_sequence), static_cast<unsigned long long>(gaps),
      static_cast<unsigned long long>(status.playback_underruns),
      static_cast<unsigned long long>(status.playback_dropped_frames),
      static_cast<unsigned long long>(status.playback_buffered_frames),
      static_cast<unsigned long long>(status.playback_frames_rendered), status.estimated_latency_ms,
      static_cast<unsigned long long>(audio_output::output_underflows()),
      audio_output::output_queue_peak_ms(),
      static_cast<unsigned long long>(audio_output::realtime_refusals()), status.target_buffer_ms,
      status.drift_ppm, status.playback_active ? 1 : 0,
      status.virtual_device_name.value_or("none").c_str());
  std::fflush(stdout);
}

// The wall-clock time of the phone's first captured sample, from the frames seen so far. A
// frame's timestamp is taken no earlier than its place in the schedule, so the smallest
// back-projection is the closest to the true start.
class StartEstimate {
 public:
  void observe(const audio::AudioStatus& status) {
    if (!status.last_sequence || !status.last_timestamp_ms || *status.last_sequence < 1) {
      return;
    }
    // Frames of the phone's source are one block (10 ms) apart in capture time.
    const auto offset = (*status.last_sequence - 1) * audio::kBlockMs;
    if (*status.last_timestamp_ms < offset) {
      return;
    }
    const auto estimate = *status.last_timestamp_ms - offset;
    if (!start_ || estimate < *start_) {
      if (!start_) {
        std::printf("first_frame sequence=%llu timestamp_ms=%llu\n",
                    static_cast<unsigned long long>(*status.last_sequence),
                    static_cast<unsigned long long>(*status.last_timestamp_ms));
        std::fflush(stdout);
      }
      start_ = estimate;
    }
  }

  void print() const {
    if (start_) {
      std::printf("first_frame start_ms=%llu\n", static_cast<unsigned long long>(*start_));
      std::fflush(stdout);
    }
  }

 private:
  std::optional<std::uint64_t> start_;
};

}  // namespace voxt::latency
