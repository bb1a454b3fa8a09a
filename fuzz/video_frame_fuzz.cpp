// The video frame parser over an arbitrary byte stream, walked the way the receiver walks it.
// Oracles: a parsed frame lies inside the input and re-encodes to the same bytes (apart from
// the two header fields the reader ignores); a resynchronisation skips at least one byte and
// never a position where the magic begins; taking frames from the same bytes fed in two pieces
// finds the same frames.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "voxt_media_format/video_frame.hpp"

namespace {

using namespace voxt::video;

bool magic_at(std::span<const std::uint8_t> input, std::size_t at) {
  const std::size_t n = std::min(kVideoFrameMagic.size(), input.size() - at);
  return std::equal(input.begin() + static_cast<std::ptrdiff_t>(at),
                    input.begin() + static_cast<std::ptrdiff_t>(at + n), kVideoFrameMagic.begin());
}

std::vector<std::uint64_t> walk(std::span<const std::uint8_t> rest) {
  std::vector<std::uint64_t> sequences;
  while (!rest.empty()) {
    const auto parsed = parse_video_frame(rest);
    if (const auto* frame = std::get_if<ParsedVideoFrame>(&parsed)) {
      if (frame->consumed != kVideoFrameHeaderSize + frame->payload.size() ||
          frame->consumed > rest.size() || frame->payload.data() != rest.data() + 32) {
        std::abort();
      }
      std::vector<std::uint8_t> again;
      append_video_frame(again, frame->header, frame->payload);
      again[4] = rest[4];
      again[5] = rest[5];
      again[30] = rest[30];
      again[31] = rest[31];
      if (again.size() != frame->consumed || std::memcmp(again.data(), rest.data(), again.size())) {
        std::abort();
      }
      sequences.push_back(frame->header.sequence);
      rest = rest.subspan(frame->consumed);
    } else if (const auto* resync = std::get_if<VideoFrameResync>(&parsed)) {
      if (resync->skip == 0 || resync->skip > rest.size()) {
        std::abort();
      }
      for (std::size_t at = 0; at < resync->skip; ++at) {
        if (magic_at(rest, at)) {
          std::abort();
        }
      }
      rest = rest.subspan(resync->skip);
    } else if (const auto* more = std::get_if<VideoFrameNeedMore>(&parsed)) {
      if (more->needed <= rest.size()) {
        std::abort();
      }
      break;
    } else {
      if (std::get<VideoFrameTooLarge>(parsed).payload_length <= kMaxVideoPayloadBytes) {
        std::abort();
      }
      break;
    }
  }
  return sequences;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  const auto expected = walk(input);

  std::vector<std::uint8_t> pending;
  std::vector<std::uint64_t> found;
  const std::size_t split = size == 0 ? 0 : data[0] % size;
  for (const auto piece : {input.first(split), input.subspan(split)}) {
    if (pending.size() + piece.size() > kMaxVideoPendingBytes) {
      return 0;  // more than a maximal frame; the receiver reads no more than that
    }
    pending.insert(pending.end(), piece.begin(), piece.end());
    const auto used = take_video_frames(
        pending, [&](VideoFrame frame) { found.push_back(frame.header.sequence); });
    if (!used) {
      break;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(*used));
  }
  if (found != expected) {
    std::abort();
  }
  return 0;
}
