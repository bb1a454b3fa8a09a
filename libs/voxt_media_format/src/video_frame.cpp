/*
 * Writes video frames and finds them again in a byte stream that may hold garbage between them.
 * The parser first looks for the earliest place a frame could begin and asks the caller to skip up
 * to it; only input that starts there is read as a header. The take loop repeats this over one
 * buffer, moving an offset past garbage and whole frames until the rest is incomplete or a length
 * is over the limit. What it leaves unused must be presented again, with more bytes behind it.
 */
#include "voxt_media_format/video_frame.hpp"

#include <algorithm>
#include <cstring>

#include "voxt_media_format/little_endian.hpp"

namespace voxt::video {

namespace {

using media_format::get_le;
using media_format::put_le;

// Fields are not aligned to their size (the 8-byte sequence starts at 10), so they are moved byte
// by byte with put_le and get_le, not through a pointer cast.
constexpr std::size_t kWidthOffset = 6;
constexpr std::size_t kHeightOffset = 8;
constexpr std::size_t kSequenceOffset = 10;
constexpr std::size_t kTimestampOffset = 18;
constexpr std::size_t kPayloadLengthOffset = 26;

// Where a frame could begin: the first position holding the whole magic, or a piece of it that
// runs to the end of the input. Skipping up to there is the same as dropping one byte at a time
// until the magic shows, only without a pass per byte.
std::size_t first_possible_start(std::span<const std::uint8_t> input) {
  const std::uint8_t* const begin = input.data();
  const std::uint8_t* const end = begin + input.size();
  const std::uint8_t* at = begin;
  while (at < end) {
    const void* found = std::memchr(at, kVideoFrameMagic[0], static_cast<std::size_t>(end - at));
    if (found == nullptr) {
      return input.size();
    }
    at = static_cast<const std::uint8_t*>(found);
    // Near the end only the bytes that are there are compared, so "abVX" gives 2 and the "VX" is
    // kept for the next read.
    const std::size_t available =
        std::min<std::size_t>(kVideoFrameMagic.size(), static_cast<std::size_t>(end - at));
    if (std::equal(at, at + available, kVideoFrameMagic.begin())) {
      return static_cast<std::size_t>(at - begin);
    }
    // Moves on by one byte, not by four: in "VXVXVF" the first try fails at 0, and the real magic
    // starts at 2, inside the bytes just compared.
    ++at;
  }
  return input.size();
}

}  // namespace

std::array<std::uint8_t, kVideoFrameHeaderSize> encode_video_frame_header(
    const VideoFrameHeader& header) {
  // Zero-filled because bytes 5, 30 and 31 are not set below and must go out as 0.
  std::array<std::uint8_t, kVideoFrameHeaderSize> out{};
  std::copy(kVideoFrameMagic.begin(), kVideoFrameMagic.end(), out.begin());
  out[4] = kVideoFrameFormatVersion;
  put_le(&out[kWidthOffset], header.width);
  put_le(&out[kHeightOffset], header.height);
  put_le(&out[kSequenceOffset], header.sequence);
  put_le(&out[kTimestampOffset], header.timestamp_ms);
  put_le(&out[kPayloadLengthOffset], header.payload_length);
  return out;
}

void append_video_frame(std::vector<std::uint8_t>& out, VideoFrameHeader header,
                        std::span<const std::uint8_t> payload) {
  header.payload_length = static_cast<std::uint32_t>(payload.size());
  const auto encoded = encode_video_frame_header(header);
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), payload.begin(), payload.end());
}

VideoFrameParse parse_video_frame(std::span<const std::uint8_t> input) {
  const std::size_t start = first_possible_start(input);
  if (start > 0) {
    return VideoFrameResync{start};
  }
  // What gets here is empty, or starts with the magic or a piece of it that ends the input, so
  // waiting is right. From 32 bytes on the magic is known to be whole.
  if (input.size() < kVideoFrameHeaderSize) {
    return VideoFrameNeedMore{kVideoFrameHeaderSize};
  }
  const std::uint8_t* in = input.data();
  VideoFrameHeader header;
  header.width = get_le<std::uint16_t>(in + kWidthOffset);
  header.height = get_le<std::uint16_t>(in + kHeightOffset);
  header.sequence = get_le<std::uint64_t>(in + kSequenceOffset);
  header.timestamp_ms = get_le<std::uint64_t>(in + kTimestampOffset);
  header.payload_length = get_le<std::uint32_t>(in + kPayloadLengthOffset);
  // Judged from the header alone, before any of the payload has to arrive.
  if (header.payload_length > kMaxVideoPayloadBytes) {
    return VideoFrameTooLarge{header.payload_length};
  }
  const std::size_t total = kVideoFrameHeaderSize + header.payload_length;
  if (input.size() < total) {
    return VideoFrameNeedMore{total};
  }
  return ParsedVideoFrame{header, input.subspan(kVideoFrameHeaderSize, header.payload_length),
                          total};
}

std::expected<std::size_t, VideoFrameTooLarge> take_video_frames(
    std::span<const std::uint8_t> pending, const std::function<void(VideoFrame)>& on_frame) {
  std::size_t used = 0;
  while (true) {
    const VideoFrameParse parsed = parse_video_frame(pending.subspan(used));
    if (const auto* resync = std::get_if<VideoFrameResync>(&parsed)) {
      // The skip is at least 1, and a parsed frame uses at least 32 bytes, so each turn either
      // advances or returns.
      used += resync->skip;
      continue;
    }
    if (std::holds_alternative<VideoFrameNeedMore>(parsed)) {
      return used;
    }
    if (const auto* too_large = std::get_if<VideoFrameTooLarge>(&parsed)) {
      // Frames ahead of this header have already gone to `on_frame`; only the count of used bytes
      // is given up for the error.
      return std::unexpected(*too_large);
    }
    const auto& frame = std::get<ParsedVideoFrame>(parsed);
    // The parsed payload is a view into `pending`, so the bytes are copied once here and the frame
    // can outlive the receive buffer.
    on_frame(VideoFrame{frame.header, std::make_shared<const std::vector<std::uint8_t>>(
                                          frame.payload.begin(), frame.payload.end())});
    // With 3 garbage bytes, a frame of 42 and 10 bytes of the next one, `used` goes 3, then 45,
    // and 45 is returned.
    used += frame.consumed;
  }
}

}  // namespace voxt::video
