// The desktop's end of the audio transport: the audio listener (TCP 38219, or a
// system-chosen port when that is taken) and the one inbound stream from the media peer,
// read frame by frame. Frames that pass the checks go to the owner's `AudioReceiverEvents`
// in order, with stale sequence numbers already dropped. A browser phone's frames come instead
// through a MediaInbox (one whole frame each, from the web server's thread) and are handled the
// same way. Owned and stepped by `AudioRuntime` on the thread that holds the runtime's lock.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxt_logging/rate_limit.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_transport/media_receiver.hpp"
#include "voxt_message_peer/message_peer.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_protocol/ports.hpp"

namespace spdlog {
class logger;
}

namespace voxt::audio {

inline constexpr std::uint16_t kPreferredAudioPort = protocol::kAudioPort;
inline constexpr std::size_t kAudioReadBlockBytes = 16'384;

// One accepted frame on its way to the engines. `payload` points into the receive buffer and
// is valid only during delivery.
struct AudioFramePacket {
  net::SocketAddress peer;
  std::span<const std::uint8_t> payload;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t sample_rate = 0;
  float peak_level = 0.0F;
  std::uint16_t channels = 0;
  // The road it came by, for the logs: "TCP" or "browser phone".
  std::string_view road = "TCP";
};

class AudioReceiverEvents {
 public:
  virtual ~AudioReceiverEvents() = default;
  // A new stream was accepted: per-connection counters start from zero.
  virtual void audio_stream_accepted() = 0;
  virtual void audio_frame(const AudioFramePacket& packet) = 0;
  // The stream ended. `user_error` is set for protocol errors (the text shown as lastError);
  // their playback keeps its audio, while other ends clear the engines.
  virtual void audio_stream_ended(std::optional<std::string_view> user_error) = 0;
};

// What becomes of the frames received. Frames only counted (a host without an output device)
// are read in batches of about 40 ms of audio: nobody hears the wait, and the host wakes a
// quarter as often. Played frames are read as they arrive.
enum class FrameUse { played, counted };

class AudioReceiver {
 public:
  // Errors are the user texts "无法启动音频服务：…".
  static std::expected<AudioReceiver, std::string> open(net::SharedMediaPeerAddress media_peer,
                                                        std::shared_ptr<spdlog::logger> log,
                                                        FrameUse use = FrameUse::played);

  AudioReceiver(AudioReceiver&&) noexcept;
  AudioReceiver& operator=(AudioReceiver&&) noexcept;
  ~AudioReceiver();

  // The browser phone's frames (null: none come).
  void set_inbox(std::shared_ptr<message_peer::MediaInbox> inbox) { inbox_ = std::move(inbox); }

  // Serves the stream, then judges waiting connections, then takes the inbox's frames; never
  // blocks.
  void step(AudioReceiverEvents& events, std::uint64_t now_ms,
            media::MediaReceiver::Listener listener = media::MediaReceiver::Listener::may_be_ready);
  // Closes the stream without events (the owner resets its own state). A browser phone's
  // stream stays ended: its frames still queued or still coming are dropped until a new
  // connection's.
  void close_stream();

  std::optional<std::uint16_t> port() const { return receiver_.port(); }
  bool has_stream() const { return receiver_.has_stream() || inbox_serial_.has_value(); }
  std::size_t buffered_bytes() const { return receiver_.buffered_bytes(); }
  // What a loop waits on between steps: the listener, the stream and the inbox, -1 where there
  // is none.
  std::array<int, 3> wait_handles() const {
    return {receiver_.listener_handle(), receiver_.stream_handle(),
            inbox_ ? inbox_->wait_handle() : -1};
  }
  // When a step is due without a socket getting ready (a log summary), from `now_ms` in step's
  // monotonic clock; nullopt when none is.
  net::NextDue next_due(std::uint64_t now_ms) const;

 private:
  class Sink;
  AudioReceiver(media::MediaReceiver receiver, std::shared_ptr<spdlog::logger> log);
  // One parsed frame of either road: checked, stale sequences dropped, then delivered.
  void deliver(const ParsedAudioFrame& frame, const net::SocketAddress& peer, std::string_view road,
               AudioReceiverEvents& events, std::uint64_t now_ms);
  void drain_inbox(AudioReceiverEvents& events, std::uint64_t now_ms);

  media::MediaReceiver receiver_;
  std::optional<std::uint64_t> last_accepted_sequence_;  // on the current stream
  logging::LogRateLimiter undecodable_frames_;
  std::shared_ptr<message_peer::MediaInbox> inbox_;
  // The browser phone connection whose stream is under way, and one whose stream was stopped
  // here (its late frames start nothing).
  std::optional<std::uint64_t> inbox_serial_;
  std::optional<std::uint64_t> stopped_serial_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace voxt::audio
