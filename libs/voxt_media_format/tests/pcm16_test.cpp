// PCM16 arithmetic shared by the senders and the receiver: the peak of samples and of their
// little-endian bytes must agree, since the sender writes one and the receiver measures the other.
#include "voxt_media_format/pcm16.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace voxt::audio {
namespace {

// Bytes written by hand (not by write_pcm16le), so the writer is checked against them.
std::vector<std::uint8_t> pcm(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> out;
  for (const int sample : samples) {
    // Going through int16_t first keeps the two's complement pattern: -2 becomes 0xFFFE, and so
    // the bytes FE FF.
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

// Holds raw bytes and not samples, so a case can end in the middle of a sample or of a stereo
// frame.
struct PeakCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  std::uint16_t channels;
  float expected;
};

TEST(MeasuredPeak, LargestMagnitudeOverWholeFrames) {
  // Three bytes, 64 00 7F: one whole mono sample of 100 and half of another that must not count.
  auto odd_byte = pcm({100});
  odd_byte.push_back(0x7F);
  const PeakCase cases[] = {
      {"empty", {}, 1, 0.0F},
      {"silence", pcm({0, 0, 0}), 1, 0.0F},
      {"full scale positive", pcm({32767}), 1, 1.0F},
      {"most negative is capped", pcm({-32768}), 1, 1.0F},
      {"negative counts by magnitude", pcm({100, -200, 150}), 1, 200.0F / 32767.0F},
      {"all channels count", pcm({10, -3000, 20, 40}), 2, 3000.0F / 32767.0F},
      {"partial stereo frame ignored", pcm({10, 20, 30000}), 2, 20.0F / 32767.0F},
      {"trailing odd byte ignored", odd_byte, 1, 100.0F / 32767.0F},
      {"zero channels read as mono", pcm({5, -7}), 0, 7.0F / 32767.0F},
  };
  for (const auto& c : cases) {
    // Allows for a few units of rounding, as the expected value is a division done by the test
    // itself.
    EXPECT_FLOAT_EQ(measured_peak_level(c.payload, c.channels), c.expected) << c.name;
  }
}

// Each case checks three things: the written bytes against those made by hand, the peak of the
// samples, and the peak measured from the written bytes.
TEST(Pcm16, SamplesAndTheirBytesGiveTheSamePeakAndTheHandWrittenBytes) {
  struct Case {
    const char* name;
    std::vector<std::int16_t> samples;
    float expected_peak;
  };
  const Case cases[] = {
      {"empty", {}, 0.0F},
      {"silence", {0, 0}, 0.0F},
      {"small negative wins", {3, -4, 2}, 4.0F / 32767.0F},
      {"full scale", {32767, 0}, 1.0F},
      {"most negative is capped", {-32768, 1}, 1.0F},
      {"byte order", {0x0102, -0x0102, 0x7F00}, 32512.0F / 32767.0F},
  };
  for (const auto& c : cases) {
    // Prefilled with a value other than 0, so that a byte the writer misses is noticed even in the
    // silence case.
    std::vector<std::uint8_t> written(2 * c.samples.size(), 0xEE);
    write_pcm16le(c.samples, written);
    std::vector<std::uint8_t> by_hand;
    for (const auto sample : c.samples) {
      const auto more = pcm({sample});
      by_hand.insert(by_hand.end(), more.begin(), more.end());
    }
    EXPECT_EQ(written, by_hand) << c.name;
    EXPECT_FLOAT_EQ(peak_level(c.samples), c.expected_peak) << c.name;
    // Exact, unlike the check above: both ends must report the identical float, not a close one.
    // With one channel each sample is a whole frame, so nothing is cut off.
    EXPECT_EQ(measured_peak_level(written, 1), peak_level(c.samples)) << c.name;
  }
}

}  // namespace
}  // namespace voxt::audio
