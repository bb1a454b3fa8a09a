// The capture side of a phone (voxtrel-phone and the desktop program's phone role): a thread
// that reads 10 ms frames from a source, holds them back as the network shaper says, and hands
// each to send_audio_chunk as the phone's native capture would. Sequences start at 1 and never
// skip.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "voxt_commands/app_state.hpp"
#include "voxt_phone/media.hpp"

namespace voxt::phone {

struct StreamReport {
  std::uint64_t frames_captured = 0;
  std::uint64_t frames_sent = 0;
  std::uint64_t frames_muted = 0;  // sent as silence
  std::uint64_t send_errors = 0;
  float last_peak = 0.0F;  // of the last frame sent
  bool source_ended = false;
  std::optional<std::string> failure;  // why the thread gave up
};

class AudioStreamer {
 public:
  // `max_frames` 0: until stopped or the source ends. `clock_ppm`: see AudioRunOptions; a
  // paced source (the microphone) keeps its own clock.
  AudioStreamer(commands::AppState& state, std::unique_ptr<AudioSource> source,
                ShaperOptions shaper, std::uint64_t max_frames, double clock_ppm = 0);
  ~AudioStreamer();

  void start();
  // Frames still held back are sent before the thread ends.
  void stop();
  bool finished() const { return finished_; }
  void set_muted(bool muted) { muted_ = muted; }
  StreamReport report() const;

 private:
  struct Pending {
    std::uint64_t release_ms = 0;
    std::uint64_t sequence = 0;
    std::uint64_t timestamp_ms = 0;
    float peak = 0.0F;
    std::string payload_base64;
  };

  void run();
  bool send(const Pending& frame);
  void fail(std::string why);

  commands::AppState& state_;
  std::unique_ptr<AudioSource> source_;
  NetworkShaper shaper_;
  std::uint64_t max_frames_;
  double clock_ppm_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> muted_{false};
  std::thread thread_;
  mutable std::mutex report_mutex_;
  StreamReport report_;
  std::uint32_t consecutive_errors_ = 0;
};

}  // namespace voxt::phone
