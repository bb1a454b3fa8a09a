// The video frame format and its reassembly from arbitrary reads: pure code on byte vectors.
#include <gtest/gtest.h>

#include "voxt_media_format/video_frame.hpp"

namespace voxt::video {
namespace {

std::vector<std::uint8_t> frame_bytes(std::uint64_t sequence, std::size_t payload_size,
                                      std::uint8_t fill = 0xAB) {
  // The final 0 is only a placeholder for the payload length: reassemble expects every decoded
  // header to carry the real payload size, so append_video_frame has to fill it in from the vector
  // passed beside it.
  std::vector<std::uint8_t> out;
  append_video_frame(out, VideoFrameHeader{540, 960, sequence, 1000 + sequence, 0},
                     std::vector<std::uint8_t>(payload_size, fill));
  return out;
}

// Feeds `stream` in pieces of `piece` bytes, the way a receiver keeps what is not taken yet, and
// collects the sequences of the frames that come out.
std::vector<std::uint64_t> reassemble(const std::vector<std::uint8_t>& stream, std::size_t piece) {
  std::vector<std::uint8_t> pending;
  std::vector<std::uint64_t> sequences;
  // The last piece may be shorter than the others. A 703-byte stream cut by 33 gives 21 full
  // pieces and one of 10 bytes.
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    const auto end = std::min(stream.size(), at + piece);
    pending.insert(pending.end(), stream.begin() + static_cast<std::ptrdiff_t>(at),
                   stream.begin() + static_cast<std::ptrdiff_t>(end));
    // The count returned covers the bytes that are finished with, skipped garbage included. What
    // lies behind it is an incomplete frame or a partial magic and has to stay in front of the
    // next read.
    const auto used = take_video_frames(pending, [&](VideoFrame frame) {
      sequences.push_back(frame.header.sequence);
      EXPECT_EQ(frame.payload->size(), frame.header.payload_length);
    });
    EXPECT_TRUE(used.has_value());
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used.value_or(0)));
  }
  return sequences;
}

TEST(VideoFrame, HeaderRoundTripsWithTheWireLayout) {
  const auto bytes = encode_video_frame_header(
      VideoFrameHeader{540, 960, 0x0102030405060708, 0x1112131415161718, 0x00ABCDEF});
  // Multi-byte fields are little-endian: 540 is 0x021C and appears as 1C 02, 960 is 0x03C0 and
  // appears as C0 03. Every byte of the two 64-bit values differs, so a swapped or shifted byte
  // shows up in the comparison.
  const std::vector<std::uint8_t> expected = {'V',  'X',  'V',  'F',  1,    0,    0x1C, 0x02,
                                              0xC0, 0x03, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03,
                                              0x02, 0x01, 0x18, 0x17, 0x16, 0x15, 0x14, 0x13,
                                              0x12, 0x11, 0xEF, 0xCD, 0xAB, 0x00, 0,    0};
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expected);
}

TEST(VideoFrame, ReassemblesWhateverTheReadsLookLike) {
  // The garbage ends in V X and the first frame starts with V X V F, so the bytes read V X V X V
  // F. A scanner that gives up on the first V must try again two bytes later or it loses frame 1.
  std::vector<std::uint8_t> stream = {'x', 'V', 'X', 'V', 0, 'V', 'X'};  // garbage, magic pieces
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    // A payload made of the first magic byte would yield false starts if the parser searched
    // inside payloads instead of stepping over them by length.
    const auto frame = frame_bytes(sequence, 100 * sequence, static_cast<std::uint8_t>('V'));
    stream.insert(stream.end(), frame.begin(), frame.end());
  }
  const std::vector<std::uint64_t> all = {1, 2, 3};
  EXPECT_EQ(reassemble(stream, stream.size()), all) << "several frames in one read";
  EXPECT_EQ(reassemble(stream, 1), all) << "byte by byte";
  EXPECT_EQ(reassemble(stream, 33), all) << "frames split across reads";
}

TEST(VideoFrame, PartialMagicAtTheEndIsKeptAndGarbageIsDropped) {
  const std::vector<std::uint8_t> tail = {'a', 'b', 'V', 'X', 'V'};
  // Only the two bytes before V X V may be dropped, because the next read could bring the F.
  EXPECT_EQ(std::get<VideoFrameResync>(parse_video_frame(tail)).skip, 2U);
  const std::vector<std::uint8_t> none(40, 'q');
  EXPECT_EQ(std::get<VideoFrameResync>(parse_video_frame(none)).skip, 40U);
  const std::vector<std::uint8_t> start = {'V', 'X'};
  // The needed value is the total size wanted from the start of the buffer, not the number of
  // bytes still missing: 32 for a header, and below 32 + 10 = 42 although 40 bytes are already
  // there.
  EXPECT_EQ(std::get<VideoFrameNeedMore>(parse_video_frame(start)).needed, 32U);
  const auto frame = frame_bytes(9, 10);
  EXPECT_EQ(std::get<VideoFrameNeedMore>(parse_video_frame(std::span(frame).first(40))).needed,
            42U);
}

TEST(VideoFrame, EightMebibytesAreTheLargestPayload) {
  auto largest = frame_bytes(1, kMaxVideoPayloadBytes);
  ASSERT_EQ(kMaxVideoPendingBytes, largest.size()) << "a receiver holds one maximal frame";
  std::vector<std::size_t> sizes;
  const auto taken =
      take_video_frames(largest, [&](VideoFrame frame) { sizes.push_back(frame.payload->size()); });
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(sizes, std::vector<std::size_t>{kMaxVideoPayloadBytes});
  EXPECT_EQ(*taken, largest.size()) << "nothing is left pending";

  auto header = encode_video_frame_header(VideoFrameHeader{540, 960, 2, 0, 0});
  // 8 MiB + 1 is 0x00800001, stored low byte first at offsets 26 to 29. The buffer holds the
  // header alone, so the refusal must come from the length field without waiting for a payload.
  header[26] = 0x01;  // 8 MiB + 1
  header[27] = 0x00;
  header[28] = 0x80;
  header[29] = 0x00;
  const auto refused = take_video_frames(header, [](VideoFrame) { FAIL() << "no frame"; });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().payload_length, kMaxVideoPayloadBytes + 1);
}

}  // namespace
}  // namespace voxt::video
