/*
 * Judges WebSocket messages from their bytes alone, keeping no state, and answers a bad one with a
 * close code and a reason. Text is bounded while it grows by check_text_so_far, then trimmed and
 * checked once whole by finish_text. Binary data goes through check_binary both while it arrives
 * and when complete: the leading magic picks the media kind, and the shared frame parsers supply
 * the size that the message must match exactly.
 */
#include "message_rules.hpp"

#include <algorithm>
#include <variant>

#include "voxt_browser_phone/browser_phone_server.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/video_frame.hpp"

namespace voxt::browser_phone {
namespace {

using message_peer::CloseCode;
using message_peer::MediaKind;

// The limit is spelled out in the reason, so it must change along with
// ServerLimits::kMaxTextBytes.
constexpr Refusal kTextTooBig{CloseCode::too_big, "text message over 65,536 bytes"};
constexpr Refusal kInnerLineFeed{CloseCode::policy, "text message with a line feed inside"};
constexpr Refusal kUnknownKind{CloseCode::unsupported, "binary message that is no media frame"};
constexpr Refusal kFrameTooBig{CloseCode::too_big, "media frame over its size limit"};
constexpr Refusal kLengthMismatch{CloseCode::policy,
                                  "media frame whose header length disagrees with the message"};

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> magic) {
  // The size test comes first because std::equal would otherwise read past the end of a short
  // message.
  return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

// The frame's total size once its header is there, from the shared parsers; nullopt before.
std::expected<std::optional<std::size_t>, Refusal> announced_size(
    MediaKind kind, std::span<const std::uint8_t> bytes) {
  if (kind == MediaKind::audio) {
    if (bytes.size() < audio::kAudioFrameHeaderSize) {
      return std::nullopt;
    }
    const auto parsed = audio::parse_audio_frame(bytes);
    if (const auto* frame = std::get_if<audio::ParsedAudioFrame>(&parsed)) {
      // `consumed` and `needed` are both handed back as the size of the whole frame, which
      // check_binary compares with the message size.
      return frame->consumed;
    }
    if (const auto* more = std::get_if<audio::AudioFrameNeedMore>(&parsed)) {
      return more->needed;
    }
    return std::unexpected(std::get<audio::AudioFrameError>(parsed) ==
                                   audio::AudioFrameError::payload_too_large
                               ? kFrameTooBig
                               : kUnknownKind);
  }
  if (bytes.size() < video::kVideoFrameHeaderSize) {
    return std::nullopt;
  }
  const auto parsed = video::parse_video_frame(bytes);
  if (const auto* frame = std::get_if<video::ParsedVideoFrame>(&parsed)) {
    return frame->consumed;
  }
  if (const auto* more = std::get_if<video::VideoFrameNeedMore>(&parsed)) {
    return more->needed;
  }
  if (std::holds_alternative<video::VideoFrameTooLarge>(parsed)) {
    return std::unexpected(kFrameTooBig);
  }
  return std::unexpected(kUnknownKind);
}

}  // namespace

std::optional<Refusal> check_text_so_far(std::size_t size) {
  // The 2 leaves room for a closing "\r\n": 65,538 bytes pass here and 65,539 do not. Whether
  // those two bytes really are a line end is settled by finish_text.
  if (size > ServerLimits::kMaxTextBytes + 2) {
    return kTextTooBig;
  }
  return std::nullopt;
}

// Removes at most one line end before measuring: "a\r\n" becomes "a", while "a\n\n" keeps a line
// feed and is refused. A lone "\r" at the end stays.
std::expected<std::string, Refusal> finish_text(std::string message) {
  if (message.ends_with('\n')) {
    message.pop_back();
    if (message.ends_with('\r')) {
      message.pop_back();
    }
  }
  if (message.size() > ServerLimits::kMaxTextBytes) {
    return std::unexpected(kTextTooBig);
  }
  if (message.find('\n') != std::string::npos) {
    return std::unexpected(kInnerLineFeed);
  }
  return message;
}

// nullopt means nothing is wrong so far and more bytes are expected; a kind is returned only for a
// complete message. Each call parses from the first byte, so `bytes` must hold everything received
// of the message.
std::expected<std::optional<MediaKind>, Refusal> check_binary(std::span<const std::uint8_t> bytes,
                                                              bool complete) {
  if (bytes.size() < 4) {
    if (complete) {
      return std::unexpected(kUnknownKind);
    }
    return std::nullopt;
  }
  MediaKind kind;
  if (starts_with(bytes, audio::kAudioFrameMagic)) {
    kind = MediaKind::audio;
  } else if (starts_with(bytes, video::kVideoFrameMagic)) {
    kind = MediaKind::video;
  } else {
    return std::unexpected(kUnknownKind);
  }
  const auto announced = announced_size(kind, bytes);
  if (!announced) {
    return std::unexpected(announced.error());
  }
  if (!*announced) {  // the header is not complete yet
    if (complete) {
      return std::unexpected(kLengthMismatch);
    }
    return std::nullopt;
  }
  // With an announced size of 100, a partial message of 60 bytes may go on, 101 bytes are refused
  // at once, and a complete message passes only at exactly 100.
  if (bytes.size() > **announced || (complete && bytes.size() != **announced)) {
    return std::unexpected(kLengthMismatch);
  }
  if (!complete) {
    return std::nullopt;
  }
  return kind;
}

// The larger of the two media bounds, so one limit can serve both kinds.
std::size_t max_message_bytes() {
  return std::max(audio::kMaxAudioReceiveBufferBytes, video::kMaxVideoPendingBytes);
}

}  // namespace voxt::browser_phone
