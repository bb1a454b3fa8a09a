// The pure media pieces of voxtrel-phone: generators, WAV decoding, shaping, the test pattern.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "voxt_phone/media.hpp"

#include "voxt_media_format/block_format.hpp"
#include "voxt_media_format/pcm16.hpp"

namespace voxt::phone {
namespace {

// Joins `count` blocks into one run of samples. An error and an early end both fail the test, yet
// the block is still appended, so the length stays count × kBlockFrames.
std::vector<std::int16_t> frames_of(AudioSource& source, int count) {
  std::vector<std::int16_t> all;
  std::array<std::int16_t, audio::kBlockFrames> frame{};
  for (int i = 0; i < count; ++i) {
    auto read = source.read(frame);
    EXPECT_TRUE(read && *read);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return all;
}

// At 48 kHz and amplitude 0.501 the steepest step of a 1000 Hz sine is about 0.501 × 32767 × 2π /
// 48 ≈ 2150. The limit of 2200 at the frame border therefore leaves room for a continuous sine but
// hardly for a jump.
TEST(ToneSource, FrequencyAndLevel) {
  ToneSource tone(1000.0F, db_to_amplitude(-6.0F));
  const auto samples = frames_of(tone, 100);  // one second
  int crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    // Zero counts as positive here, so a sample that lands exactly on zero is not counted twice.
    crossings += (samples[i - 1] < 0) != (samples[i] < 0) ? 1 : 0;
  }
  // A sine changes sign twice per period: 1000 periods give 2000, with a little room for the two
  // ends.
  EXPECT_NEAR(crossings, 2000, 2);
  // -6 dB is 10^(-6/20) ≈ 0.501 of full scale.
  EXPECT_NEAR(audio::peak_level(samples), 0.501F, 0.002F);
  // The phase runs on across frames: no click at the frame border.
  EXPECT_LT(std::abs(samples[480] - samples[479]), 2200);
}

TEST(ClickSource, OnsetsOnExactSamples) {
  ClickSource clicks(250, 1.0F, 1.0F);
  const auto samples = frames_of(clicks, 100);
  std::vector<std::size_t> onsets;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // An onset is a non-zero sample at the start or after a zero. This works because the click
    // holds its level: a zero inside it would count as another onset.
    if (samples[i] != 0 && (i == 0 || samples[i - 1] == 0)) {
      onsets.push_back(i);
    }
  }
  // 250 ms at 48 kHz are 12000 samples, so one second holds four clicks, the first at sample 0.
  EXPECT_EQ(onsets, (std::vector<std::size_t>{0, 12000, 24000, 36000}));
  for (const auto onset : onsets) {
    EXPECT_EQ(samples[onset], 32767);
    EXPECT_EQ(samples[onset + 47], 32767);  // 1 ms = 48 samples
    EXPECT_EQ(samples[onset + 48], 0);
  }
}

// Builds a small WAV file around `data`. With `extensible` the real format code moves from the
// start of the fmt chunk into its extension, and the decoder has to look for it there.
std::vector<std::uint8_t> wav_bytes(std::uint16_t format, std::uint16_t channels,
                                    std::uint32_t rate, std::uint16_t bits,
                                    const std::vector<std::uint8_t>& data,
                                    bool extensible = false) {
  std::vector<std::uint8_t> out;
  // Writes the lowest byte first, as WAV requires: 0x1234 in two bytes becomes 34 12.
  auto put = [&](std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
    }
  };
  auto tag = [&](const char* text) { out.insert(out.end(), text, text + 4); };
  tag("RIFF");
  put(0, 4);  // sizes inside RIFF are not checked
  tag("WAVE");
  tag("LIST");  // a chunk to skip, of odd size
  put(3, 4);
  // Three bytes of content and one of padding, since chunks start at even offsets. A reader that
  // skips just the stated 3 bytes misses the next tag by one.
  out.insert(out.end(), {'a', 'b', 'c', 0});
  tag("fmt ");
  // 40 is the basic 16 bytes, a 2-byte extension size and the 22 bytes of the extension.
  put(extensible ? 40 : 16, 4);
  put(extensible ? 0xFFFE : format, 2);
  put(channels, 2);
  put(rate, 4);
  // Bytes per second, then bytes per frame: 44100 Hz stereo at 16 bits gives 176400 and 4.
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  if (extensible) {
    // Extension size, valid bits, channel mask, then the 16-byte subformat, whose first two bytes
    // carry the format code.
    put(22, 2);
    put(bits, 2);
    put(0, 4);
    put(format, 2);
    out.insert(out.end(), 14, 0);
  }
  tag("data");
  put(data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(DecodeWav, Pcm16StereoIsMixedDown) {
  // Left 16384, right 0; then left -32768, right -32768.
  const auto bytes = wav_bytes(1, 2, 44100, 16, {0x00, 0x40, 0, 0, 0x00, 0x80, 0x00, 0x80});
  auto audio = decode_wav(bytes);
  ASSERT_TRUE(audio) << audio.error();
  EXPECT_EQ(audio->sample_rate, 44100U);
  EXPECT_EQ(audio->channels, 2);
  ASSERT_EQ(audio->mono.size(), 2U);
  // 16384 / 32768 is 0.5, and the mean with the silent right channel is 0.25. The second frame is
  // at the negative limit on both sides and stays at -1.
  EXPECT_FLOAT_EQ(audio->mono[0], 0.25F);
  EXPECT_FLOAT_EQ(audio->mono[1], -1.0F);
}

TEST(DecodeWav, OtherEncodings) {
  float value = -0.5F;
  std::vector<std::uint8_t> float_data(4);
  std::memcpy(float_data.data(), &value, 4);
  // Format 3 is 32-bit IEEE float, which is taken over without scaling.
  auto floats = decode_wav(wav_bytes(3, 1, 48000, 32, float_data));
  ASSERT_TRUE(floats) << floats.error();
  EXPECT_FLOAT_EQ(floats->mono.at(0), -0.5F);

  // The bytes are 0x400000, lowest first: 4194304 / 8388608 = 0.5. This case also covers the
  // extensible header.
  auto pcm24 = decode_wav(wav_bytes(1, 1, 48000, 24, {0x00, 0x00, 0x40}, true));
  ASSERT_TRUE(pcm24) << pcm24.error();
  EXPECT_FLOAT_EQ(pcm24->mono.at(0), 0.5F);

  // 8-bit WAV samples are unsigned with silence at 128, so 0 becomes -128 / 128 = -1.
  auto pcm8 = decode_wav(wav_bytes(1, 1, 8000, 8, {0, 128, 255}));
  ASSERT_TRUE(pcm8);
  EXPECT_FLOAT_EQ(pcm8->mono.at(0), -1.0F);
  EXPECT_FLOAT_EQ(pcm8->mono.at(1), 0.0F);
}

TEST(DecodeWav, RefusesWhatItCannotRead) {
  EXPECT_FALSE(decode_wav({}));
  // Twelve bytes are as long as the RIFF header, so this has to be refused for its content and not
  // its length.
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o', ' ',
                                          'w', 'o', 'r', 'l', 'd', '!'};
  EXPECT_FALSE(decode_wav(text));
  EXPECT_FALSE(decode_wav(wav_bytes(2, 1, 48000, 4, {0})));  // ADPCM
  // Zero channels would make a frame zero bytes long, which leaves nothing to divide the data by.
  EXPECT_FALSE(decode_wav(wav_bytes(1, 0, 48000, 16, {0, 0})));
  auto no_data = wav_bytes(1, 1, 48000, 16, {});
  // An empty data chunk is just its 8-byte header at the end of the file, so this removes the
  // chunk altogether.
  no_data.resize(no_data.size() - 8);  // drop the data chunk header
  EXPECT_FALSE(decode_wav(no_data));
}

TEST(DecodeWav, TruncatedDataKeepsWholeFrames) {
  auto bytes = wav_bytes(1, 1, 48000, 16, {1, 0, 2, 0, 3, 0});
  // The chunk header still announces 6 bytes while 5 are left: two whole samples and half of a
  // third.
  bytes.resize(bytes.size() - 1);  // the last sample is cut in half
  auto audio = decode_wav(bytes);
  ASSERT_TRUE(audio);
  EXPECT_EQ(audio->mono.size(), 2U);
  // Every prefix of a file decodes or fails without reading past the end.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    (void)decode_wav(std::span(bytes).first(n));
  }
}

// Doubling the rate puts a midpoint between neighbours; the last output lies at position 3.5, has
// no right neighbour and repeats 3. Halving takes every second sample without averaging.
TEST(Resample, LinearToTheTargetRate) {
  const std::vector<float> ramp = {0.0F, 1.0F, 2.0F, 3.0F};
  EXPECT_EQ(resample_linear(ramp, 24000, 48000),
            (std::vector<float>{0.0F, 0.5F, 1.0F, 1.5F, 2.0F, 2.5F, 3.0F, 3.0F}));
  EXPECT_EQ(resample_linear(ramp, 96000, 48000), (std::vector<float>{0.0F, 2.0F}));
  EXPECT_EQ(resample_linear(ramp, 48000, 48000), ramp);
}

// With 480 samples to a block, 500 samples leave 20 for the second one. Played once, the rest of
// that block is zeros and the third read returns false; looped, index 20 already holds the first
// sample again.
TEST(SampleSource, PadsTheLastFrameOrLoops) {
  std::vector<std::int16_t> samples(500, 7);
  SampleSource once(samples, false, "x");
  std::array<std::int16_t, audio::kBlockFrames> frame{};
  ASSERT_TRUE(*once.read(frame));
  ASSERT_TRUE(*once.read(frame));
  EXPECT_EQ(frame[19], 7);
  EXPECT_EQ(frame[20], 0);
  EXPECT_FALSE(*once.read(frame));

  SampleSource looped(samples, true, "x");
  ASSERT_TRUE(*looped.read(frame));
  ASSERT_TRUE(*looped.read(frame));
  EXPECT_EQ(frame[20], 7);
  EXPECT_TRUE(*looped.read(frame));
}

// Full scale is 32767 on both sides, so -2 clips to -32767 and not to -32768. 0.5 × 32767 =
// 16383.5 rounds to 16384, and with a gain of 0.5 the same value gives 8191.75, rounded to 8192.
TEST(ToPcm16, ClipsAndScales) {
  const std::vector<float> values = {0.0F, 0.5F, 2.0F, -2.0F};
  EXPECT_EQ(to_pcm16(values, 1.0F), (std::vector<std::int16_t>{0, 16384, 32767, -32767}));
  EXPECT_EQ(to_pcm16(values, 0.5F).at(1), 8192);
}

TEST(NetworkShaper, WithoutTroubleFramesLeaveWhenCaptured) {
  NetworkShaper shaper({});
  for (std::uint64_t t = 0; t < 1000; t += 10) {
    EXPECT_EQ(shaper.release_at(t), t);
  }
}

// The fixed seed makes the run repeatable. Keeping order means a late frame holds back those
// behind it: if the frame of 0 ms leaves at 18, the frame of 10 ms can't leave before 18 even with
// no delay of its own.
TEST(NetworkShaper, JitterHoldsBackButKeepsOrder) {
  NetworkShaper shaper({.jitter_ms = 20, .seed = 7});
  std::uint64_t previous = 0;
  bool delayed = false;
  for (std::uint64_t t = 0; t < 10'000; t += 10) {
    const auto release = shaper.release_at(t);
    EXPECT_GE(release, t);
    EXPECT_GE(release, previous);
    EXPECT_LE(release, std::max(previous, t + 20));
    delayed = delayed || release > t;
    previous = release;
  }
  // Without this, a shaper that adds no delay at all would pass the bounds above.
  EXPECT_TRUE(delayed);
}

// A stall begins at each multiple of 1000 ms except zero and lasts 100 ms. Frames captured from
// 1000 up to 1100 all leave at 1100, later ones pass untouched, and the next stall holds 2020
// until 2100.
TEST(NetworkShaper, StallsReleaseABurst) {
  NetworkShaper shaper({.stall_every_ms = 1000, .stall_ms = 100});
  EXPECT_EQ(shaper.release_at(0), 0U);  // no stall at the very start
  EXPECT_EQ(shaper.release_at(990), 990U);
  EXPECT_EQ(shaper.release_at(1000), 1100U);
  EXPECT_EQ(shaper.release_at(1050), 1100U);
  EXPECT_EQ(shaper.release_at(1090), 1100U);
  EXPECT_EQ(shaper.release_at(1100), 1100U);
  EXPECT_EQ(shaper.release_at(1110), 1110U);
  EXPECT_EQ(shaper.release_at(2020), 2100U);
}

TEST(JpegDimensions, FindsTheFrameHeader) {
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8,                          // start of image
                                          0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46,  // APP0 (shortened)
                                          0xFF, 0xFF,                          // fill byte
                                          0xC2, 0x00, 0x0B, 0x08, 0x03, 0xC0,
                                          0x02, 0x1C, 0x01,  // SOF2: 960 high, 540 wide
                                          0x01, 0x11, 0x00, 0xFF, 0xD9};
  // The header stores height before width, high byte first: 0x03C0 is 960 and 0x021C is 540. The
  // result is width first.
  EXPECT_EQ(jpeg_dimensions(jpeg), (std::pair<std::uint16_t, std::uint16_t>{540, 960}));
  // The array has 24 bytes, so the longest prefix tried has 17 and ends between the two bytes of
  // the width. No shorter piece may yield a size.
  for (std::size_t n = 0; n + 6 < jpeg.size(); ++n) {
    EXPECT_EQ(jpeg_dimensions(std::span(jpeg).first(n)), std::nullopt) << n;
  }
  const std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', 0, 0, 0, 0};
  EXPECT_EQ(jpeg_dimensions(png), std::nullopt);
  // 0xC4 (a Huffman table) lies among the frame header markers but is none, so it must be skipped
  // and not read as a size.
  const std::vector<std::uint8_t> dht_only = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x02, 0xFF, 0xD9};
  EXPECT_EQ(jpeg_dimensions(dht_only), std::nullopt);
}

// Pixel 35,45 falls in column (35 - 10) / 10 = 2 and row (45 - 10) / 10 = 3 of the first digit.
TEST(TestPattern, MovesAndShowsTheFrameNumber) {
  const std::size_t size = std::size_t{kPatternWidth} * kPatternHeight * 3;
  std::vector<std::uint8_t> first(size);
  std::vector<std::uint8_t> second(size);
  std::vector<std::uint8_t> again(size);
  draw_test_pattern(1, first);
  draw_test_pattern(2, second);
  draw_test_pattern(1, again);
  EXPECT_EQ(first, again) << "a frame is a function of its number";
  const auto pixel = [&](const std::vector<std::uint8_t>& rgb, int x, int y) {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * kPatternWidth + x) * 3;
    return std::array<std::uint8_t, 3>{p[0], p[1], p[2]};
  };
  // The digit "1" has its stem in the middle column of its 5 × 7 grid (10-pixel cells from 10,10);
  // "2" begins with an empty top-left cell and has its stem elsewhere.
  EXPECT_EQ(pixel(first, 35, 45), (std::array<std::uint8_t, 3>{255, 255, 255}));
  // Row 3 of the `2` is 0x02, which lights column 3, so column 2 shows the black box.
  EXPECT_EQ(pixel(second, 35, 45), (std::array<std::uint8_t, 3>{0, 0, 0}));
  // The bars scroll: some bar pixel changes between the frames.
  int changed = 0;
  // Row 300 lies below the number box and above the ramp, so it crosses bars alone. A shift of 6
  // pixels changes just the pixels near bar edges: more than none, fewer than all.
  for (int x = 0; x < kPatternWidth; ++x) {
    changed += pixel(first, x, 300) != pixel(second, x, 300) ? 1 : 0;
  }
  EXPECT_GT(changed, 0);
  EXPECT_LT(changed, kPatternWidth);
}

}  // namespace
}  // namespace voxt::phone
