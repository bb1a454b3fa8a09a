// The spectrum analysis on synthetic tones whose frequencies sit exactly on DFT bins, so the
// expected dominant frequency is exact.
#include "voxt_audio_runtime/audio_spectrum.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace voxt::audio {
namespace {

// Interleaved PCM16 with `channels` copies of a tone, channel c scaled by gains[c].
std::vector<std::uint8_t> tone(double frequency, std::uint32_t rate, std::size_t frames,
                               double amplitude, std::vector<double> gains = {1.0}) {
  // Samples are interleaved frame by frame, two bytes each: 480 frames with two gains give 480 * 2
  // * 2 = 1920 bytes.
  std::vector<std::uint8_t> out;
  for (std::size_t n = 0; n < frames; ++n) {
    const double value =
        amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(n) / rate);
    for (const double gain : gains) {
      // amplitude * gain must stay within -1..1, or the rounded value no longer fits in 16 bits.
      // lround treats both signs alike, so gains 1.0 and -1.0 give exact opposites such as 29490
      // and -29490.
      const auto sample = static_cast<std::int16_t>(std::lround(value * gain * 32767.0));
      const auto bits = static_cast<std::uint16_t>(sample);
      out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
  }
  return out;
}

// An exact comparison on purpose: even a trace of leakage in one band counts as sound.
bool all_zero(const SpectrumResult& result) {
  return std::all_of(result.bands.begin(), result.bands.end(), [](float b) { return b == 0.0F; });
}

TEST(SpectrumThrottle, RefreshesEvery80MsOfSenderTime) {
  struct Case {
    std::uint64_t last;
    std::uint64_t now;
    bool due;
  };
  // A last time of 0 counts as no earlier refresh, so 0 -> 5 is due although 5 ms have passed.
  // From 1000, 79 ms is too early and 80 ms is due. With 1000 -> 500 the clock went backwards: an
  // unsigned difference would wrap to a huge value and wrongly look due.
  const Case cases[] = {
      {0, 0, true},        {0, 5, true},       {1000, 1000, false}, {1000, 1050, false},
      {1000, 1079, false}, {1000, 1080, true}, {1000, 5000, true},  {1000, 500, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spectrum_refresh_due(c.last, c.now), c.due) << c.last << " -> " << c.now;
  }
}

TEST(SpectrumAnalyzer, FortyEightKilohertzFrameOf480SamplesAnalysesBinsUpTo8kHz) {
  SpectrumAnalyzer analyzer;
  // 1000 Hz is bin 10 only when all 480 samples form the window (100 Hz per bin).
  const auto result = analyzer.analyze(tone(1000.0, 48'000, 480, 0.9), 48'000, 1);
  EXPECT_EQ(analyzer.last_bins_analyzed(), 80U);  // bins 1..80 of 1..239
  EXPECT_FLOAT_EQ(result.dominant_frequency_hz, 1000.0F);
  // 1000 Hz lands in band floor(ln(12.5) / ln(100) * 28) = 15 at full level.
  EXPECT_FLOAT_EQ(result.bands[15], 1.0F);
}

TEST(SpectrumAnalyzer, TopBinIsIncludedAndHigherTonesAreNotAnalysed) {
  SpectrumAnalyzer analyzer;
  // 8000 Hz is bin 80, the last one analysed. The band formula gives ln(100) / ln(100) * 28 = 28
  // there, one past the last index, so the tone has to be held in band 27.
  const auto at_top = analyzer.analyze(tone(8000.0, 48'000, 480, 0.9), 48'000, 1);
  EXPECT_FLOAT_EQ(at_top.dominant_frequency_hz, 8000.0F);
  EXPECT_FLOAT_EQ(at_top.bands[27], 1.0F);

  // 12 kHz would be bin 120, beyond the limit, so what remains is leakage. Which bin wins then is
  // left open; the bands must merely stay below 0.5, which is -42 dBFS on the level scale.
  const auto above = analyzer.analyze(tone(12'000.0, 48'000, 480, 0.9), 48'000, 1);
  EXPECT_NE(above.dominant_frequency_hz, 12'000.0F);
  EXPECT_LT(*std::max_element(above.bands.begin(), above.bands.end()), 0.5F);
}

TEST(SpectrumAnalyzer, OnlyTheNewest512SamplesAreAnalysed) {
  // 512-sample window at 48 kHz: 93.75 Hz per bin; 3000 Hz is bin 32, 1500 Hz is bin 16.
  auto payload = tone(1500.0, 48'000, 512, 0.9);
  // The newer tone is much quieter, 0.2 against 0.9: if the older 512 samples got into the window,
  // 1500 Hz would dominate.
  const auto newest = tone(3000.0, 48'000, 512, 0.2);
  payload.insert(payload.end(), newest.begin(), newest.end());
  SpectrumAnalyzer analyzer;
  const auto result = analyzer.analyze(payload, 48'000, 1);
  EXPECT_FLOAT_EQ(result.dominant_frequency_hz, 3000.0F);
}

TEST(SpectrumAnalyzer, ChannelsAreAveragedBeforeAnalysis) {
  SpectrumAnalyzer analyzer;
  // The two channels are exact opposites, so their mean is exactly 0 and no tolerance is needed.
  const auto cancelled = analyzer.analyze(tone(1000.0, 48'000, 480, 0.9, {1.0, -1.0}), 48'000, 2);
  EXPECT_TRUE(all_zero(cancelled));
  EXPECT_EQ(cancelled.dominant_frequency_hz, 0.0F);

  const auto one_side = analyzer.analyze(tone(1000.0, 48'000, 480, 0.9, {1.0, 0.0}), 48'000, 2);
  EXPECT_FLOAT_EQ(one_side.dominant_frequency_hz, 1000.0F);
}

TEST(SpectrumAnalyzer, TooLittleAudioOrNoRateGivesSilence) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t frames;
    bool silent;
  };
  const Case cases[] = {
      {"31 samples", 48'000, 31, true},
      {"32 samples", 48'000, 32, false},
      {"rate 0", 0, 480, true},
      {"top below 80 Hz", 100, 480, true},
      {"8 kHz rate, 1 kHz tone", 8000, 480, false},
  };
  // One analyzer serves all rows, so a silent row that follows a sounding one also shows that no
  // earlier result is carried over.
  SpectrumAnalyzer analyzer;
  for (const auto& c : cases) {
    // At rate 100 the highest representable frequency is 50 Hz, so the tone drops to 30 Hz to stay
    // below it.
    const double frequency = c.rate >= 8000 ? 1000.0 : 30.0;
    // The tone generator divides by the rate, so it gets at least 1; the analyzer still receives
    // the 0 under test.
    const auto result = analyzer.analyze(
        tone(frequency, std::max<std::uint32_t>(c.rate, 1), c.frames, 0.9), c.rate, 1);
    EXPECT_EQ(all_zero(result), c.silent) << c.name;
    if (c.silent) {
      // Sounding rows skip the frequency check: 32 samples at 48 kHz make bins 1500 Hz wide, so
      // 1000 Hz cannot be reported there.
      EXPECT_EQ(result.dominant_frequency_hz, 0.0F) << c.name;
    }
  }
}

TEST(SpectrumAnalyzer, QuietToneMapsToItsDecibelLevel) {
  // Amplitude 0.01 is -40 dBFS: level (-40 + 72) / 60 with a little window leakage tolerance.
  SpectrumAnalyzer analyzer;
  const auto result = analyzer.analyze(tone(1000.0, 48'000, 480, 0.01), 48'000, 1);
  // 32 / 60 is about 0.533; the tolerance of 0.01 in level corresponds to 0.6 dB.
  EXPECT_NEAR(result.bands[15], 32.0 / 60.0, 0.01);
  EXPECT_FLOAT_EQ(result.dominant_frequency_hz, 1000.0F);
}

TEST(SpectrumAnalyzer, AlternatingLengthsGiveTheSameResultAsAFreshAnalyzer) {
  // The tables are cached per length; switching lengths must rebuild them.
  SpectrumAnalyzer reused;
  const auto a = tone(1000.0, 48'000, 480, 0.5);
  const auto b = tone(3000.0, 48'000, 512, 0.5);
  (void)reused.analyze(a, 48'000, 1);
  const auto second = reused.analyze(b, 48'000, 1);
  SpectrumAnalyzer fresh;
  const auto expected = fresh.analyze(b, 48'000, 1);
  // Compared without tolerance: the same input through correctly rebuilt tables must repeat the
  // same arithmetic.
  EXPECT_EQ(second.bands, expected.bands);
  EXPECT_EQ(second.dominant_frequency_hz, expected.dominant_frequency_hz);
}

}  // namespace
}  // namespace voxt::audio
