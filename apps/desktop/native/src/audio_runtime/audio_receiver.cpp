/*
 * Turns audio frames from two roads, a TCP connection and an inbox filled by the web server, into
 * AudioReceiverEvents calls. Each step first logs a count of suppressed warnings, then lets the
 * MediaReceiver drive a short-lived Sink, then empties the inbox. Both roads end in deliver, which
 * drops undecodable, late and repeated frames. They share last_accepted_sequence_, which is reset
 * when a stream starts so that its numbering can begin anew. close_stream stops both roads.
 */
#include "voxt_audio_runtime/audio_receiver.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <utility>
#include <variant>

#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/block_format.hpp"

namespace voxt::audio {

namespace {

// The Log texts go to the logger; the Text ones are handed to audio_stream_ended for the user.
constexpr std::string_view kBufferOverflowLog = "Audio stream buffer exceeded the configured limit";
constexpr std::string_view kBufferOverflowText = "音频流负载超过允许大小，连接已关闭。";
constexpr std::string_view kBadMagicLog = "Invalid audio frame magic, dropping connection";
constexpr std::string_view kBadMagicText = "音频帧格式无效，连接已关闭。";
constexpr std::string_view kPayloadTooLargeLog =
    "Audio frame payload exceeded the configured limit";
constexpr std::string_view kPayloadTooLargeText = "音频帧负载超过允许大小，连接已关闭。";

const media::MediaReceiverConfig kAudioReceiverConfig{
    .kind = "audio",
    .preferred_port = kPreferredAudioPort,
    .read_block_bytes = kAudioReadBlockBytes,
    .max_buffered_bytes = kMaxAudioReceiveBufferBytes,
};

// Four 10 ms frames of 48 kHz mono 16-bit; the rest of a burst is taken within 100 ms.
constexpr std::size_t kCountedBatchBytes = 4 * (kAudioFrameHeaderSize + kBlockBytes);
constexpr std::uint64_t kCountedBatchWaitMs = 100;

// Only counted use sets the batching fields; otherwise they keep the defaults of
// MediaReceiverConfig.
media::MediaReceiverConfig receiver_config(FrameUse use) {
  auto config = kAudioReceiverConfig;
  if (use == FrameUse::counted) {
    config.batch_bytes = kCountedBatchBytes;
    config.batch_wait_ms = kCountedBatchWaitMs;
  }
  return config;
}

}  // namespace

// Lives for one step: turns the transport's callbacks into audio frames and events.
class AudioReceiver::Sink final : public media::MediaStreamSink {
 public:
  // Keeps references to the receiver and the events, so it must not outlive the step that made it.
  // The time is fixed here, so all frames of one step carry the same now_ms.
  Sink(AudioReceiver& receiver, AudioReceiverEvents& events, std::uint64_t now_ms)
      : receiver_(receiver), events_(events), now_ms_(now_ms) {}

  void stream_accepted(const net::SocketAddress& peer) override {
    receiver_.log_->info("Accepted audio connection from {}", peer.to_string());
    // Without the reset, a new connection numbering from 0 would have its frames dropped as late
    // against the previous stream's last number.
    receiver_.last_accepted_sequence_.reset();
    events_.audio_stream_accepted();
  }

  // Returns how many bytes were used up. With two and a half frames pending, two are delivered and
  // the offset after the second is returned, leaving the half to be completed. A framing error
  // gives nullopt, but frames delivered before it stay delivered.
  std::optional<std::size_t> consume(std::span<const std::uint8_t> pending,
                                     const net::SocketAddress& peer) override {
    std::size_t offset = 0;
    while (true) {
      const AudioFrameParse parsed = parse_audio_frame(pending.subspan(offset));
      if (std::holds_alternative<AudioFrameNeedMore>(parsed)) {
        return offset;
      }
      if (const auto* error = std::get_if<AudioFrameError>(&parsed)) {
        const bool bad_magic = *error == AudioFrameError::bad_magic;
        receiver_.log_->warn("{}", bad_magic ? kBadMagicLog : kPayloadTooLargeLog);
        // Kept for stream_ended, which passes it on when the reason is protocol_error.
        user_error_ = bad_magic ? kBadMagicText : kPayloadTooLargeText;
        return std::nullopt;
      }
      const auto& frame = std::get<ParsedAudioFrame>(parsed);
      offset += frame.consumed;
      receiver_.deliver(frame, peer, "TCP", events_, now_ms_);
    }
  }

  void stream_ended(media::StreamEnd why, const net::SocketAddress& /*peer*/,
                    const net::NetError* error) override {
    switch (why) {
      case media::StreamEnd::closed_by_peer:
        receiver_.log_->info("Audio stream disconnected");
        break;
      case media::StreamEnd::read_failed:
        // The error pointer may be null, which logs an empty text.
        receiver_.log_->warn("Audio stream read error: {}", error ? error->text() : "");
        break;
      case media::StreamEnd::buffer_overflow:
        receiver_.log_->warn("{}", kBufferOverflowLog);
        user_error_ = kBufferOverflowText;
        break;
      case media::StreamEnd::protocol_error:
      case media::StreamEnd::grant_ended:
        break;  // logged where it was found
    }
    // Just these two reasons carry a text for the user. The others pass nullopt, which
    // AudioRuntime answers by clearing its engines.
    const bool protocol =
        why == media::StreamEnd::protocol_error || why == media::StreamEnd::buffer_overflow;
    events_.audio_stream_ended(protocol ? std::optional(user_error_) : std::nullopt);
  }

  void connection_rejected(const net::SocketAddress& peer) override {
    receiver_.log_->warn("Rejected unauthorized or additional audio connection from {}",
                         peer.to_string());
  }

  void accept_failed(const net::NetError& error) override {
    receiver_.log_->warn("Audio listener accept error: {}", error.text());
  }

 private:
  AudioReceiver& receiver_;
  AudioReceiverEvents& events_;
  std::uint64_t now_ms_;
  // Views one of the constants above, so nothing has to own the text.
  std::string_view user_error_;
};

AudioReceiver::AudioReceiver(media::MediaReceiver receiver, std::shared_ptr<spdlog::logger> log)
    : receiver_(std::move(receiver)), log_(std::move(log)) {}

AudioReceiver::AudioReceiver(AudioReceiver&&) noexcept = default;
AudioReceiver& AudioReceiver::operator=(AudioReceiver&&) noexcept = default;
AudioReceiver::~AudioReceiver() = default;

std::expected<AudioReceiver, std::string> AudioReceiver::open(
    net::SharedMediaPeerAddress media_peer, std::shared_ptr<spdlog::logger> log, FrameUse use) {
  // The logger is copied here, not moved, because the fallback warning and the returned object
  // still need it.
  auto receiver = media::MediaReceiver::open(receiver_config(use), std::move(media_peer), log);
  if (!receiver) {
    const auto& failure = receiver.error();
    if (failure.stage == media::MediaListenerError::Stage::bind) {
      return std::unexpected(
          fmt::format("无法启动音频服务：TCP 音频端口无法绑定：{}", failure.error.text()));
    }
    return std::unexpected(
        fmt::format("无法启动音频服务：设置 TCP listener 非阻塞失败：{}", failure.error.text()));
  }
  // Landing on another port is not a failure, only worth a warning.
  if (const auto port = receiver->port(); port && *port != kPreferredAudioPort) {
    log->warn("audio listener is using dynamic fallback TCP {}; preferred port is {}", *port,
              kPreferredAudioPort);
  }
  return AudioReceiver(std::move(*receiver), std::move(log));
}

net::NextDue AudioReceiver::next_due(std::uint64_t now_ms) const {
  auto due = receiver_.next_due(now_ms);
  // The pending summary of suppressed warnings counts as due work too; otherwise it would wait
  // until traffic or another deadline caused a step.
  if (const auto summary = undecodable_frames_.summary_due_at()) {
    due = net::earliest(due, net::due_in(*summary, now_ms));
  }
  return due;
}

void AudioReceiver::step(AudioReceiverEvents& events, std::uint64_t now_ms,
                         media::MediaReceiver::Listener listener) {
  if (const auto more = undecodable_frames_.take_suppressed(now_ms); more > 0) {
    log_->warn("skipped {} more undecodable audio frame(s) in the last second", more);
  }
  Sink sink(*this, events, now_ms);
  receiver_.step(sink, now_ms, listener);
  drain_inbox(events, now_ms);
}

// Raises no event, so the caller has to update its own state, as AudioRuntime::stop_stream does.
void AudioReceiver::close_stream() {
  receiver_.close_stream();
  last_accepted_sequence_.reset();
  if (inbox_serial_) {
    // The inbox may still hold messages of this connection. Remembering its serial lets
    // drain_inbox skip them instead of taking them for a new stream.
    stopped_serial_ = std::exchange(inbox_serial_, std::nullopt);
  }
}

// The decodable check comes first so that a refused frame does not advance the sequence. After 7
// has been accepted, 7 and 5 are dropped and 10 passes; gaps are allowed, but an 8 arriving after
// the 10 is dropped.
void AudioReceiver::deliver(const ParsedAudioFrame& frame, const net::SocketAddress& peer,
                            std::string_view road, AudioReceiverEvents& events,
                            std::uint64_t now_ms) {
  if (auto decodable = check_audio_frame_decodable(frame.header); !decodable) {
    // admit limits only the log lines; the frame is dropped either way.
    if (undecodable_frames_.admit(now_ms)) {
      log_->warn("failed to decode audio frame: {}", decodable.error());
    }
    return;
  }
  if (last_accepted_sequence_ && frame.header.sequence <= *last_accepted_sequence_) {
    return;  // late or repeated; the phone numbers its chunks itself
  }
  last_accepted_sequence_ = frame.header.sequence;
  events.audio_frame(AudioFramePacket{
      .peer = peer,
      .payload = frame.payload,
      .sequence = frame.header.sequence,
      .timestamp_ms = frame.header.timestamp_ms,
      .sample_rate = frame.header.sample_rate,
      .peak_level = frame.header.peak_level,
      .channels = frame.header.channels,
      .road = road,
  });
}

// The inbox has no separate start message: the first frame with a new serial opens a stream, and
// an empty frame ends one. A frame of serial 3 followed by one of serial 4 therefore yields
// accepted, frame, ended, accepted, frame.
void AudioReceiver::drain_inbox(AudioReceiverEvents& events, std::uint64_t now_ms) {
  if (!inbox_) {
    return;
  }
  for (const auto& item : inbox_->take()) {
    if (item.peer_serial == stopped_serial_) {
      continue;  // stopped here: the rest of that connection's stream is not wanted
    }
    if (item.frame.empty()) {
      // An end from any other connection is ignored, so a late one cannot stop the stream that
      // replaced it.
      if (item.peer_serial == inbox_serial_) {
        log_->info("Audio stream from browser phone {} ended", item.address.to_string());
        inbox_serial_.reset();
        last_accepted_sequence_.reset();
        events.audio_stream_ended(std::nullopt);
      }
      continue;
    }
    if (item.peer_serial != inbox_serial_) {
      if (inbox_serial_) {
        // A new connection whose predecessor's end has not come: that stream is over anyway.
        events.audio_stream_ended(std::nullopt);
      }
      log_->info("Accepted audio stream from browser phone {}", item.address.to_string());
      // The stream counts as accepted before its first frame is parsed, so it is open even when
      // that frame turns out to be undecodable.
      inbox_serial_ = item.peer_serial;
      last_accepted_sequence_.reset();
      events.audio_stream_accepted();
    }
    // The web server checked the magic and that the frame fills the message exactly; what it
    // did not check (a payload over the limit, an unknown version) is an undecodable frame.
    const AudioFrameParse parsed = parse_audio_frame(item.frame);
    const auto* frame = std::get_if<ParsedAudioFrame>(&parsed);
    // A frame with bytes left over is refused as well: 100 consumed out of 120 is not one whole
    // frame.
    if (frame == nullptr || frame->consumed != item.frame.size()) {
      if (undecodable_frames_.admit(now_ms)) {
        log_->warn("failed to decode audio frame: not one whole frame from browser phone {}",
                   item.address.to_string());
      }
      // Unlike on the TCP road, a bad frame does not end the stream: every message holds its own
      // frame, so the next one can still be read.
      continue;
    }
    deliver(*frame, item.address, "browser phone", events, now_ms);
  }
}

}  // namespace voxt::audio
