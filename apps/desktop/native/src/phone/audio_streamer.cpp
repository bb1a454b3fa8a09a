#include "voxt_phone/audio_streamer.hpp"

#include <array>
#include <chrono>
#include <deque>

#include "voxt_commands/base64.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_media_format/block_format.hpp"
#include "voxt_media_format/pcm16.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::phone {

namespace {

using Clock = std::chrono::steady_clock;

// A few failed sends in a row mean the desktop is gone: a send never waits for the network,
// so after the connection's writer failed, the next send reports why and the ones after it
// find no connection. Pacing comes from the source or the schedule, never from the sends.
constexpr std::uint32_t kGiveUpAfterErrors = 3;

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

AudioStreamer::AudioStreamer(commands::AppState& state, std::unique_ptr<AudioSource> source,
                             ShaperOptions shaper, std::uint64_t max_frames, double clock_ppm)
    : state_(state),
      source_(std::move(source)),
      shaper_(shaper),
      max_frames_(max_frames),
      clock_ppm_(clock_ppm) {}

AudioStreamer::~AudioStreamer() {
  stop();
}

void AudioStreamer::start() {
  thread_ = std::thread([this] { run(); });
}

void AudioStreamer::stop() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

StreamReport AudioStreamer::report() const {
  std::lock_guard lock(report_mutex_);
  return report_;
}

void AudioStreamer::fail(std::string why) {
  std::lock_guard lock(report_mutex_);
  report_.failure = std::move(why);
}

bool AudioStreamer::send(const Pending& frame) {
  const commands::SendAudioChunkPayload payload{
      frame.sequence,        frame.timestamp_ms, audio::kBlockSampleRate,
      audio::kBlockChannels, frame.peak,         frame.payload_base64};
  auto sent = commands::send_audio_chunk(state_, payload);
  std::lock_guard lock(report_mutex_);
  if (!sent) {
    ++report_.send_errors;
    if (++consecutive_errors_ >= kGiveUpAfterErrors) {
      report_.failure = "audio send failed: " + sent.error();
      return false;
    }
    return true;
  }
  consecutive_errors_ = 0;
  ++report_.frames_sent;
  report_.last_peak = frame.peak;
  return true;
}

void AudioStreamer::run() {
  const auto start = Clock::now();
  const std::uint64_t start_wall_ms = net::wall_clock_ms();
  // When frame `index` is due on the sender's clock, in our time.
  const double tick_us = audio::kBlockMs * 1000.0 * (1.0 - clock_ppm_ * 1e-6);
  const auto due = [&](std::uint64_t index) {
    return start + std::chrono::microseconds(static_cast<std::int64_t>(
                       std::llround(static_cast<double>(index) * tick_us)));
  };
  std::deque<Pending> pending;
  std::array<std::int16_t, audio::kBlockFrames> samples{};
  std::uint64_t captured = 0;
  bool source_done = false;
  bool failed = false;

  const auto send_due = [&](bool everything) {
    while (!pending.empty() && (everything || pending.front().release_ms <= ms_since(start))) {
      if (!send(pending.front())) {
        return false;
      }
      pending.pop_front();
    }
    return true;
  };

  while (!stop_) {
    if (!source_done) {
      if (!source_->paced()) {
        std::this_thread::sleep_until(due(captured));
      }
      auto read = source_->read(samples);
      if (!read) {
        fail(read.error());
        failed = true;
        break;
      }
      if (!*read) {
        source_done = true;
      } else {
        const bool muted = muted_;
        if (muted) {
          samples.fill(0);
        }
        ++captured;
        Pending frame;
        // A paced source delivers a frame once it is complete; the others are on schedule.
        const std::uint64_t captured_ms =
            source_->paced()
                ? ms_since(start)
                : static_cast<std::uint64_t>(static_cast<double>(captured - 1) * tick_us / 1000.0);
        frame.release_ms = shaper_.release_at(captured_ms);
        frame.sequence = captured;
        // A scheduled source's frames are stamped on the sender's clock (10 ms a frame); a
        // paced one's when they were captured.
        frame.timestamp_ms = source_->paced() ? net::wall_clock_ms()
                                              : start_wall_ms + (captured - 1) * audio::kBlockMs;
        frame.peak = audio::peak_level(samples);
        std::array<std::uint8_t, audio::kBlockBytes> bytes{};
        audio::write_pcm16le(samples, bytes);
        frame.payload_base64 = commands::encode_base64(bytes);
        pending.push_back(std::move(frame));
        std::lock_guard lock(report_mutex_);
        report_.frames_captured = captured;
        report_.frames_muted += muted ? 1 : 0;
      }
      if (max_frames_ != 0 && captured >= max_frames_) {
        source_done = true;
      }
    } else if (pending.empty()) {
      break;
    } else {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(pending.front().release_ms));
    }
    if (!send_due(false)) {
      failed = true;
      break;
    }
  }
  if (!failed) {
    (void)send_due(true);
  }
  {
    std::lock_guard lock(report_mutex_);
    report_.source_ended = source_done;
  }
  finished_ = true;
}

}  // namespace voxt::phone
