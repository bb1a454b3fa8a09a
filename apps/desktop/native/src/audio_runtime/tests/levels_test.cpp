/*
 * Checks with value tables how the header's peak and the measured peak combine, and how the input
 * gain percentage is limited and turned into a playback factor.
 */
#include "voxt_audio_runtime/levels.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace voxt::audio {
namespace {

TEST(CombinedPeak, LargerSideWinsAndNaNYieldsTheOther) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    float header;
    float measured;
    float expected;
  };
  // NaN is tried on both sides because comparisons with it are false, so a plain "a > b ? a : b"
  // would let it through on one side.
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
  // The percentage is held to 100..200, then gain = percent / 100 * 1.6: 150 gives 2.4.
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
