// The frame writer and the incremental parser against each other and against hand-written
// bytes. Inputs are exact-size vectors so that ASan catches any read past the end.
#include "voxt_media_format/audio_frame.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace voxt::audio {
namespace {

// Goes through the real writer, so the header's own payload_length is replaced by the payload's
// size. Tests that need a false length call encode_audio_frame_header directly.
std::vector<std::uint8_t> frame_bytes(const AudioFrameHeader& header,
                                      const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> out;
  EXPECT_TRUE(append_audio_frame(out, header, payload).has_value());
  return out;
}

// Version, codec and reserved keep the type's defaults. The sequence has eight different bytes, so
// a swapped or shifted byte shows up in a comparison.
AudioFrameHeader sample_header() {
  AudioFrameHeader header;
  header.channels = 2;
  header.sample_rate = 48'000;
  header.sequence = 0x0102030405060708ULL;
  header.timestamp_ms = 1'700'000'000'123ULL;
  header.peak_level = 0.5F;
  return header;
}

// A round trip would also pass if writer and parser shared the same mistake; bytes typed by hand
// would not. For example 48000 is 0xBB80 and must appear as 80 BB 00 00.
TEST(AudioFrameFormat, HeaderBytesAreLittleEndianAtTheirOffsets) {
  AudioFrameHeader header = sample_header();
  const auto bytes = frame_bytes(header, {0xAA, 0xBB, 0xCC, 0xDD});
  const std::vector<std::uint8_t> expected = {
      'V',  'X',  'A',  'F',  1,    1,    2,    0,     // magic, version, codec, channels
      0x80, 0xBB, 0x00, 0x00,                          // 48000
      0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01,  // sequence
      0x7B, 0x68, 0xE5, 0xCF, 0x8B, 0x01, 0x00, 0x00,  // timestamp 1700000000123
      0x00, 0x00, 0x00, 0x3F,                          // 0.5f
      0x04, 0x00, 0x00, 0x00,                          // payload length
      0xAA, 0xBB, 0xCC, 0xDD};
  EXPECT_EQ(bytes, expected);
}

TEST(AudioFrameFormat, RoundTripKeepsEveryField) {
  AudioFrameHeader extremes;
  extremes.channels = 255;
  extremes.sample_rate = std::numeric_limits<std::uint32_t>::max();
  extremes.sequence = std::numeric_limits<std::uint64_t>::max();
  extremes.timestamp_ms = std::numeric_limits<std::uint64_t>::max();
  // Outside the 0 to 1 that a measured peak can have: the format carries the value and must not
  // clamp it.
  extremes.peak_level = -1.25F;
  // Version 7 and codec 9 are not playable, yet they must parse: framing does not judge these
  // fields, that is left to check_audio_frame_decodable.
  AudioFrameHeader odd = sample_header();
  odd.version = 7;
  odd.codec = 9;
  odd.reserved = 0x5A;
  for (const auto& header : {sample_header(), extremes, odd}) {
    const std::vector<std::uint8_t> payload = {1, 2, 3, 4, 5, 6};
    const auto bytes = frame_bytes(header, payload);
    const auto parsed = parse_audio_frame(bytes);
    const auto* frame = std::get_if<ParsedAudioFrame>(&parsed);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->consumed, bytes.size());
    EXPECT_EQ(frame->header.version, header.version);
    EXPECT_EQ(frame->header.codec, header.codec);
    EXPECT_EQ(frame->header.channels, header.channels);
    EXPECT_EQ(frame->header.reserved, header.reserved);
    EXPECT_EQ(frame->header.sample_rate, header.sample_rate);
    EXPECT_EQ(frame->header.sequence, header.sequence);
    EXPECT_EQ(frame->header.timestamp_ms, header.timestamp_ms);
    // Compared as bits, which is stricter than comparing floats: it would tell 0 from -0 and would
    // accept an unchanged NaN.
    EXPECT_EQ(std::bit_cast<std::uint32_t>(frame->header.peak_level),
              std::bit_cast<std::uint32_t>(header.peak_level));
    EXPECT_EQ(frame->header.payload_length, payload.size());
    // The form of std::equal with both end iterators also fails on different lengths.
    EXPECT_TRUE(
        std::equal(frame->payload.begin(), frame->payload.end(), payload.begin(), payload.end()));
  }
}

TEST(AudioFrameFormat, WriterTakesTheLengthFromThePayloadNotTheHeader) {
  AudioFrameHeader header = sample_header();
  // A stale length that must not reach the bytes; it would make a reader wait for 997 bytes that
  // belong to later frames.
  header.payload_length = 999;
  const auto bytes = frame_bytes(header, {1, 2});
  EXPECT_EQ(bytes.size(), kAudioFrameHeaderSize + 2);
  // Lowest byte of the little-endian length field, which starts at offset 32.
  EXPECT_EQ(bytes[32], 2);
}

TEST(AudioFrameFormat, NaNPeakSurvivesBitForBit) {
  AudioFrameHeader header = sample_header();
  header.peak_level = std::numeric_limits<float>::quiet_NaN();
  // The bytes are a temporary that is gone after this statement. Only the header, held by value,
  // may be looked at below, not the payload view.
  const auto parsed = parse_audio_frame(frame_bytes(header, {}));
  ASSERT_TRUE(std::holds_alternative<ParsedAudioFrame>(parsed));
  // A NaN is not equal to itself, so a plain equality check could not pass here.
  EXPECT_TRUE(std::isnan(std::get<ParsedAudioFrame>(parsed).header.peak_level));
}

// Every prefix of a two-frame stream: need-more with the right total until the first frame
// is complete, then exactly the first frame.
TEST(AudioFrameParser, EveryPrefixEitherNeedsMoreOrYieldsTheFirstFrame) {
  const std::vector<std::uint8_t> first_payload = {1, 0, 2, 0, 3, 0};
  auto stream = frame_bytes(sample_header(), first_payload);
  // 36 header bytes and 6 of payload make 42. The prefixes 0 to 35 must therefore ask for 36,
  // those from 36 to 41 for 42, and those from 42 to 80 must give the first frame.
  const std::size_t first_size = stream.size();
  const auto second = frame_bytes(sample_header(), {9, 9});
  stream.insert(stream.end(), second.begin(), second.end());

  // Runs up to and including the full length, so the case with two whole frames is covered too.
  for (std::size_t length = 0; length <= stream.size(); ++length) {
    // An exact-size copy, so a read past `length` is a heap overflow under ASan.
    const std::vector<std::uint8_t> prefix(stream.begin(),
                                           stream.begin() + static_cast<std::ptrdiff_t>(length));
    const auto parsed = parse_audio_frame(prefix);
    if (length < kAudioFrameHeaderSize) {
      ASSERT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parsed)) << length;
      EXPECT_EQ(std::get<AudioFrameNeedMore>(parsed).needed, kAudioFrameHeaderSize);
    } else if (length < first_size) {
      ASSERT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parsed)) << length;
      EXPECT_EQ(std::get<AudioFrameNeedMore>(parsed).needed, first_size);
    } else {
      ASSERT_TRUE(std::holds_alternative<ParsedAudioFrame>(parsed)) << length;
      const auto& frame = std::get<ParsedAudioFrame>(parsed);
      // Stays at the first frame's size however much of the second one has arrived.
      EXPECT_EQ(frame.consumed, first_size);
      EXPECT_TRUE(std::equal(frame.payload.begin(), frame.payload.end(), first_payload.begin(),
                             first_payload.end()));
    }
  }
}

TEST(AudioFrameParser, ConsecutiveFramesParseFromTheRemainder) {
  std::vector<std::uint8_t> stream;
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    AudioFrameHeader header = sample_header();
    header.sequence = sequence;
    // Payloads of 2, 4 and 6 bytes give frames of different sizes, so a wrong `consumed` would
    // land beside the next magic and fail the parse.
    const auto bytes = frame_bytes(header, std::vector<std::uint8_t>(sequence * 2, 7));
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  std::span<const std::uint8_t> rest(stream);
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    const auto parsed = parse_audio_frame(rest);
    ASSERT_TRUE(std::holds_alternative<ParsedAudioFrame>(parsed));
    const auto& frame = std::get<ParsedAudioFrame>(parsed);
    EXPECT_EQ(frame.header.sequence, sequence);
    EXPECT_EQ(frame.payload.size(), sequence * 2);
    rest = rest.subspan(frame.consumed);
  }
  EXPECT_TRUE(rest.empty());
  // An empty rest is the normal state between two frames, so it has to be need-more and not an
  // error.
  EXPECT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parse_audio_frame(rest)));
}

// A length written into the header and whether the parser must refuse it.
struct LengthCase {
  std::uint32_t announced;
  bool too_large;
};

class AudioFrameLengthLimit : public testing::TestWithParam<LengthCase> {};

TEST_P(AudioFrameLengthLimit, OnlyLengthsUpToOneMebibyteAreFramed) {
  const LengthCase c = GetParam();
  std::vector<std::uint8_t> header_only(kAudioFrameHeaderSize);
  // Encoded directly, since append_audio_frame would overwrite the announced length with the real
  // one.
  const auto header = encode_audio_frame_header([&] {
    AudioFrameHeader h = sample_header();
    h.payload_length = c.announced;
    return h;
  }());
  std::memcpy(header_only.data(), header.data(), header.size());

  // Only the header is given: an excessive length must be refused before any payload has come.
  const auto parsed = parse_audio_frame(header_only);
  if (c.too_large) {
    ASSERT_TRUE(std::holds_alternative<AudioFrameError>(parsed));
    EXPECT_EQ(std::get<AudioFrameError>(parsed), AudioFrameError::payload_too_large);
    return;
  }
  // An announced length of 0 is left out because the header alone is then already a complete
  // frame, which the check on `whole` covers.
  if (c.announced > 0) {
    ASSERT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parsed));
    EXPECT_EQ(std::get<AudioFrameNeedMore>(parsed).needed, kAudioFrameHeaderSize + c.announced);
  }
  std::vector<std::uint8_t> whole = header_only;
  // Growing keeps the header bytes in front and fills the announced payload behind them, so the
  // same header now has to parse as a frame.
  whole.resize(kAudioFrameHeaderSize + c.announced, 0x11);
  const auto complete = parse_audio_frame(whole);
  ASSERT_TRUE(std::holds_alternative<ParsedAudioFrame>(complete));
  EXPECT_EQ(std::get<ParsedAudioFrame>(complete).payload.size(), c.announced);
}

// Covers both sides of the limit. The largest 32-bit value would wrap if the header size were
// added to it in 32 bits, so it must be refused as well.
INSTANTIATE_TEST_SUITE_P(Limits, AudioFrameLengthLimit,
                         testing::Values(LengthCase{0, false}, LengthCase{1, false},
                                         LengthCase{kMaxAudioPayloadBytes, false},
                                         LengthCase{kMaxAudioPayloadBytes + 1, true},
                                         LengthCase{0xFFFF'FFFFU, true}));

TEST(AudioFrameParser, BadMagicIsJudgedOnlyOnAWholeHeader) {
  // One letter off, wrong case, the video stream's magic, and zeros: each must be refused, so a
  // near match does not count.
  const std::vector<std::array<std::uint8_t, 4>> magics = {
      {'V', 'X', 'A', 'G'}, {'v', 'x', 'a', 'f'}, {'V', 'X', 'V', 'F'}, {0, 0, 0, 0}};
  for (const auto& magic : magics) {
    auto bytes = frame_bytes(sample_header(), {1, 2});
    std::copy(magic.begin(), magic.end(), bytes.begin());
    const auto parsed = parse_audio_frame(bytes);
    ASSERT_TRUE(std::holds_alternative<AudioFrameError>(parsed));
    EXPECT_EQ(std::get<AudioFrameError>(parsed), AudioFrameError::bad_magic);

    // 35 bytes are one short of a header, so the same wrong magic must not be reported yet.
    const std::vector<std::uint8_t> partial(bytes.begin(), bytes.begin() + 35);
    EXPECT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parse_audio_frame(partial)));
  }
}

TEST(AudioFrameParser, BadMagicWinsOverAnOversizedLength) {
  AudioFrameHeader header = sample_header();
  // Both faults are in one header, which fixes the order of the checks: the length of something
  // that is not a frame means nothing.
  header.payload_length = kMaxAudioPayloadBytes + 1;
  auto bytes = encode_audio_frame_header(header);
  bytes[0] = 'X';
  const auto parsed = parse_audio_frame(bytes);
  ASSERT_TRUE(std::holds_alternative<AudioFrameError>(parsed));
  EXPECT_EQ(std::get<AudioFrameError>(parsed), AudioFrameError::bad_magic);
}

// One header's checked fields and the exact error text expected for them.
struct DecodableCase {
  std::uint8_t version;
  std::uint8_t codec;
  std::uint8_t channels;
  std::uint32_t sample_rate;
  const char* reason;  // nullptr: playable
};

// Rows with several bad fields pin the order of the checks: version 3 with codec 4 and no channels
// must name the version, and no channels with rate 0 must name the channels.
TEST(AudioFrameDecodable, VersionCodecChannelsAndRateAreChecked) {
  const DecodableCase cases[] = {
      {1, 1, 1, 48'000, nullptr},
      {1, 1, 255, 48'000, nullptr},
      {2, 1, 1, 48'000, "unsupported audio frame version: 2"},
      {0, 1, 1, 48'000, "unsupported audio frame version: 0"},
      {1, 2, 1, 48'000, "unsupported audio codec in frame: 2"},
      {1, 0, 1, 48'000, "unsupported audio codec in frame: 0"},
      {1, 1, 0, 48'000, "discarding audio frame with zero channels"},
      {3, 4, 0, 48'000, "unsupported audio frame version: 3"},
      // The playable rates end at both limits; the largest u32 would make the output
      // callback pop tens of thousands of samples per output sample.
      {1, 1, 1, 8'000, nullptr},
      {1, 1, 2, 384'000, nullptr},
      {1, 1, 1, 7'999, "unsupported sample rate: 7999"},
      {1, 1, 1, 384'001, "unsupported sample rate: 384001"},
      {1, 1, 1, 0, "unsupported sample rate: 0"},
      {1, 1, 1, 4'294'967'295U, "unsupported sample rate: 4294967295"},
      {1, 1, 0, 0, "discarding audio frame with zero channels"},
  };
  for (const auto& c : cases) {
    AudioFrameHeader header;
    header.version = c.version;
    header.codec = c.codec;
    header.channels = c.channels;
    header.sample_rate = c.sample_rate;
    const auto result = check_audio_frame_decodable(header);
    if (c.reason == nullptr) {
      EXPECT_TRUE(result.has_value()) << c.sample_rate;
    } else {
      // Has to stop the test on failure, because error() may not be read from a result that holds
      // a value.
      ASSERT_FALSE(result.has_value()) << c.reason;
      EXPECT_EQ(result.error(), c.reason);
    }
  }
}

}  // namespace
}  // namespace voxt::audio
