// The video frame format of the TCP video stream, written by the phone's camera sender and read
// by the desktop. No sockets here: the parser works on any byte span, which keeps it fuzzable.
//
//   offset size field
//        0    4 magic "VXVF"
//        4    2 not read (our sender writes format version 1, then 0)
//        6    2 width, pixels
//        8    2 height, pixels
//       10    8 sequence (the sender's)
//       18    8 timestamp, ms on the sender's clock
//       26    4 payload length, bytes (at most 8 MiB)
//       30    2 not read (0)
//       32    n payload: one JPEG image
// All multi-byte fields are little-endian. The stream is frames back to back; a reader that
// meets anything else skips it byte by byte until the next magic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace voxt::video {

inline constexpr std::array<std::uint8_t, 4> kVideoFrameMagic = {'V', 'X', 'V', 'F'};
inline constexpr std::size_t kVideoFrameHeaderSize = 32;
inline constexpr std::uint8_t kVideoFrameFormatVersion = 1;
inline constexpr std::uint32_t kMaxVideoPayloadBytes = 8'388'608;
// One maximal frame, header included: the receive buffer never needs to hold more.
inline constexpr std::size_t kMaxVideoPendingBytes = kVideoFrameHeaderSize + kMaxVideoPayloadBytes;

struct VideoFrameHeader {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t payload_length = 0;
};

std::array<std::uint8_t, kVideoFrameHeaderSize> encode_video_frame_header(
    const VideoFrameHeader& header);

// Appends header and payload to `out`; the header's payload_length is taken from `payload`,
// which must not be larger than kMaxVideoPayloadBytes (the caller's invariant).
void append_video_frame(std::vector<std::uint8_t>& out, VideoFrameHeader header,
                        std::span<const std::uint8_t> payload);

// A complete frame at the start of the input. `payload` points into the parsed input.
struct ParsedVideoFrame {
  VideoFrameHeader header;
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;  // header plus payload
};

// The input does not start with a frame: drop `skip` bytes (at least 1) and parse again. The
// bytes skipped cannot begin a frame; a possible start of the magic at the end is kept.
struct VideoFrameResync {
  std::size_t skip = 0;
};

// A frame has begun but is not complete; `needed` is its total size as far as it is known
// (32 until the header is complete).
struct VideoFrameNeedMore {
  std::size_t needed = 0;
};

// The header announces a payload above 8 MiB: the stream cannot go on.
struct VideoFrameTooLarge {
  std::uint32_t payload_length = 0;
};

using VideoFrameParse =
    std::variant<ParsedVideoFrame, VideoFrameResync, VideoFrameNeedMore, VideoFrameTooLarge>;

// Parses from the front of `input`, never reading past it.
VideoFrameParse parse_video_frame(std::span<const std::uint8_t> input);

// One received frame. The payload is shared and never changed, so the preview slot and the
// queue to the camera hold the same bytes without copying them.
struct VideoFrame {
  VideoFrameHeader header;
  std::shared_ptr<const std::vector<std::uint8_t>> payload;
};

// Takes the whole frames at the front of `pending`, the bytes one connection has sent and nobody
// has taken yet, in order: garbage is skipped, each frame goes to `on_frame`, and the result is
// how many bytes that used (a frame still incomplete, or a possible start of the magic, is left).
// A header announcing more than 8 MiB ends the stream. A reader holding at most
// kMaxVideoPendingBytes unparsed bytes then always has room for the rest of a frame.
std::expected<std::size_t, VideoFrameTooLarge> take_video_frames(
    std::span<const std::uint8_t> pending, const std::function<void(VideoFrame)>& on_frame);

}  // namespace voxt::video
