#include "voxt_audio_runtime/levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace voxt::audio {
namespace {

std::vector<std::uint8_t> pcm(std::initializer_list<int> samples) {
  std::vector<std::uint8_t> out;
  for (const int sample : samples) {
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(sample));
    out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

struct PeakCase {
  const char* name;
  std::vector<std::uint8_t> payload;
  std::uint16_t channels;
  float expected;
};

TEST(MeasuredPeak, LargestMagnitudeOverWholeFrames) {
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
    EXPECT_FLOAT_EQ(measured_peak_level(c.payload, c.channels), c.expected) << c.name;
  }
}

TEST(CombinedPeak, LargerSideWinsAndNaNYieldsTheOther) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float header;
    float measured;
    float expected;
  };
  const Case cases[] = {
      {0.5F, 0.2F, 0.5F}, {0.2F, 0.5F, 0.5F},  {nan, 0.3F, 0.3F},
      {0.3F, nan, 0.3F},  {-1.0F, 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F},
  };
  for (const auto& c : cases) {
    EXPECT_FLOAT_EQ(combined_peak_level(c.header, c.measured), c.expected)
        << c.header << " " << c.measured;
  }
}

TEST(PlaybackGain, InputGainIsClampedThenScaled) {
  struct Case {
    std::uint16_t percent;
    std::uint16_t clamped;
    float gain;
  };
  const Case cases[] = {
      {0, 100, 1.6F},   {50, 100, 1.6F},  {100, 100, 1.6F},   {150, 150, 2.4F},
      {200, 200, 3.2F}, {250, 200, 3.2F}, {65535, 200, 3.2F},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clamp_input_gain_percent(c.percent), c.clamped) << c.percent;
    EXPECT_FLOAT_EQ(playback_gain(c.percent), c.gain) << c.percent;
  }
}

}  // namespace
}  // namespace voxt::audio
