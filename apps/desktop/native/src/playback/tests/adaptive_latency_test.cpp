// The low-latency mode without threads, devices or clocks: the drift resampler on a tone, and
// the jitter measure, controller and callback together on simulated arrival traces (a sender
// on its own clock, a network that delays frames, an output that asks for 5 ms at a time).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "voxt_playback/adaptive_latency.hpp"
#include "voxt_playback/clock_drift.hpp"
#include "voxt_playback/drift_resampler.hpp"
#include "voxt_playback/low_latency_render.hpp"

namespace voxt::playback {
namespace {

constexpr std::uint32_t k48k = 48'000;
constexpr double kToneHz = 1'000.0;
constexpr float kAmplitude = 0.5F;

void push_tone(SampleRingBuffer& buffer, std::size_t count, std::size_t& phase_index) {
  for (std::size_t i = 0; i < count; ++i, ++phase_index) {
    buffer.push(kAmplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * kToneHz *
                                                         static_cast<double>(phase_index) / k48k)));
  }
}

// The tone's frequency from the times of its rising zero crossings (interpolated between
// samples), fitted by least squares: far finer than counting crossings.
double measured_frequency(std::span<const float> signal, std::uint32_t rate) {
  std::vector<double> crossings;
  for (std::size_t i = 1; i < signal.size(); ++i) {
    if (signal[i - 1] < 0.0F && signal[i] >= 0.0F) {
      const double fraction = signal[i - 1] / (signal[i - 1] - signal[i]);
      crossings.push_back((static_cast<double>(i - 1) + fraction) / rate);
    }
  }
  const auto n = static_cast<double>(crossings.size());
  double sum_k = 0, sum_t = 0, sum_kk = 0, sum_kt = 0;
  for (std::size_t k = 0; k < crossings.size(); ++k) {
    const auto kd = static_cast<double>(k);
    sum_k += kd;
    sum_t += crossings[k];
    sum_kk += kd * kd;
    sum_kt += kd * crossings[k];
  }
  const double period = (n * sum_kt - sum_k * sum_t) / (n * sum_kk - sum_k * sum_k);
  return 1.0 / period;
}

float largest_step(std::span<const float> signal) {
  float largest = 0.0F;
  for (std::size_t i = 1; i < signal.size(); ++i) {
    largest = std::max(largest, std::abs(signal[i] - signal[i - 1]));
  }
  return largest;
}

// A sine of 1 kHz at amplitude 0.5 moves at most 2π·1000/48000·0.5 ≈ 0.065 per sample; a
// dropped, repeated or misplaced sample shows as a larger step.
constexpr float kSmoothStepBound = 0.07F;

struct ToneCase {
  std::string name;
  double correction_ppm;
};

class DriftResamplerTone : public testing::TestWithParam<ToneCase> {};

TEST_P(DriftResamplerTone, PlaysFasterOrSlowerByTheCorrectionWithoutSteps) {
  const ToneCase& c = GetParam();
  auto resampler = DriftResampler::create(k48k, k48k);
  ASSERT_TRUE(resampler.has_value()) << resampler.error();
  SampleRingBuffer buffer(16'384);
  std::size_t phase = 0;
  std::vector<float> output;
  std::vector<float> block(240);
  // 3 s of output in the callback's 5 ms blocks, the buffer topped up like a network would.
  for (int i = 0; i < 600; ++i) {
    if (buffer.count() < 4'800) {
      push_tone(buffer, 4'800, phase);
    }
    ASSERT_EQ(resampler->render(buffer, block, c.correction_ppm), 0U);
    output.insert(output.end(), block.begin(), block.end());
  }
  const std::span<const float> settled = std::span(output).subspan(4'800);
  EXPECT_NEAR(measured_frequency(settled, k48k), kToneHz * (1.0 + c.correction_ppm * 1e-6), 0.05);
  EXPECT_LT(largest_step(settled), kSmoothStepBound);
}

INSTANTIATE_TEST_SUITE_P(Corrections, DriftResamplerTone,
                         testing::Values(ToneCase{"none", 0.0}, ToneCase{"plus300", 300.0},
                                         ToneCase{"minus300", -300.0},
                                         ToneCase{"plus3000", 3'000.0},
                                         ToneCase{"minus3000", -3'000.0}),
                         [](const auto& test) { return test.param.name; });

TEST(DriftResampler, ChangingTheSpeedEveryBlockLeavesNoStep) {
  auto resampler = DriftResampler::create(k48k, k48k);
  ASSERT_TRUE(resampler.has_value());
  SampleRingBuffer buffer(16'384);
  std::size_t phase = 0;
  push_tone(buffer, 9'600, phase);
  std::vector<float> output;
  std::vector<float> block(240);
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(resampler->render(buffer, block, i % 2 == 0 ? 3'000.0 : -3'000.0), 0U);
    output.insert(output.end(), block.begin(), block.end());
  }
  EXPECT_LT(largest_step(std::span<const float>(output).subspan(240)), kSmoothStepBound);
}

TEST(DriftResampler, ReportsWhatTheBufferCouldNotFill) {
  auto resampler = DriftResampler::create(k48k, k48k);
  ASSERT_TRUE(resampler.has_value());
  SampleRingBuffer buffer(1'024);
  std::size_t phase = 0;
  push_tone(buffer, 100, phase);
  std::vector<float> block(240, 1.0F);
  const std::size_t missing = resampler->render(buffer, block, 0.0);
  EXPECT_GE(missing, 140U);
  EXPECT_LE(missing, 240U);
  EXPECT_EQ(block.back(), 0.0F);
  EXPECT_TRUE(buffer.empty());
}

// Feeds `seconds` of arrivals every 10 ms whose level moves `slope_ms_per_s` while the output
// plays at `correction_ppm`, starting at `start_us` from `level_ms`.
void feed(ClockDriftEstimator& drift, std::int64_t start_us, double level_ms, double slope_ms_per_s,
          double correction_ppm, double seconds) {
  for (int n = 0; n < static_cast<int>(seconds * 100); ++n) {
    drift.add_level(start_us + n * 10'000, level_ms + slope_ms_per_s * n / 100.0);
    drift.add_output(10.0, correction_ppm);
  }
}

TEST(ClockDriftEstimator, ReadsTheSpeedAtWhichTheLevelWouldStandStill) {
  struct Case {
    double slope_ms_per_s;
    double correction_ppm;
    double drift_ppm;
  };
  for (const Case c :
       {Case{0.0, 250.0, 250.0}, Case{-2.0, 0.0, -2'000.0}, Case{0.3, -100.0, 200.0}}) {
    ClockDriftEstimator drift;
    EXPECT_FALSE(drift.drift_ppm());
    feed(drift, 0, 10.0, c.slope_ms_per_s, c.correction_ppm, 3.0);
    ASSERT_TRUE(drift.drift_ppm());
    EXPECT_NEAR(*drift.drift_ppm(), c.drift_ppm, 1.0);
  }
}

TEST(ClockDriftEstimator, AJumpInTheLevelIsNotReadAsSpeed) {
  ClockDriftEstimator drift;
  feed(drift, 0, 10.0, 0.0, 100.0, 2.05);
  ASSERT_TRUE(drift.drift_ppm());
  // A refill 20 ms higher, half a second into a window: without the break that window would
  // read thousands of ppm.
  drift.break_window();
  feed(drift, 2'500'000, 30.0, 0.0, 100.0, 3.0);
  EXPECT_NEAR(*drift.drift_ppm(), 100.0, 1.0);
  ClockDriftEstimator unbroken;
  feed(unbroken, 0, 10.0, 0.0, 100.0, 2.05);
  feed(unbroken, 2'500'000, 30.0, 0.0, 100.0, 3.0);
  EXPECT_GT(std::abs(*unbroken.drift_ppm() - 100.0), 1'000.0);
}

TEST(ArrivalJitter, SpreadIsTheLateFramesOverTheEarliestAndForgetsOldFrames) {
  ArrivalJitter jitter;
  EXPECT_EQ(jitter.spread_us(), 0U);
  // A constant clock offset of 12 s between sender and receiver does not count.
  const std::int64_t offset_us = 12'000'000;
  for (std::uint64_t ms = 0; ms < 2'000; ms += 10) {
    const std::int64_t late_us = (ms / 10) % 4 == 0 ? 8'000 : 0;  // every fourth frame 8 ms late
    jitter.add(ms, static_cast<std::int64_t>(ms) * 1000 + offset_us + late_us);
  }
  EXPECT_EQ(jitter.spread_us(), 8'000U);
  // Three seconds of punctual frames push the late ones out of the window.
  for (std::uint64_t ms = 2'000; ms < 5'100; ms += 10) {
    jitter.add(ms, static_cast<std::int64_t>(ms) * 1000 + offset_us);
  }
  EXPECT_EQ(jitter.spread_us(), 0U);
}

TEST(ArrivalJitter, ASenderRepeatingItsTimestampKeepsABoundedWindow) {
  ArrivalJitter jitter;
  // Twenty seconds of frames all stamped 0: only the newest kMaxFrames count (4 s apart at
  // most), not all twenty seconds.
  for (std::int64_t n = 0; n < 2'000; ++n) {
    jitter.add(0, n * 10'000);
  }
  EXPECT_LE(jitter.spread_us(), ArrivalJitter::kMaxFrames * 10'000U);
  EXPECT_GT(jitter.spread_us(), 3'000'000U);
}

TEST(ArrivalJitter, ARareStallDoesNotSetTheSpread) {
  ArrivalJitter jitter;
  for (std::uint64_t ms = 0; ms < 3'000; ms += 10) {
    // Frames 1000..1090 ms were held up until 1100 ms (a 100 ms stall).
    const std::uint64_t arrival_ms = ms >= 1'000 && ms < 1'100 ? 1'100 : ms;
    jitter.add(ms, static_cast<std::int64_t>(arrival_ms) * 1000);
  }
  EXPECT_LT(jitter.spread_us(), 5'000U);
}

// A start at whatever point between two frames: the first frame alone reaches the target (the
// level's mean), but starting on it would empty the buffer by the next frame, and a frame 3 ms
// late would then leave a gap. Playing begins once a request leaves the target behind.
TEST(LowLatencyRender, StartsOnceARequestLeavesTheTargetInTheBuffer) {
  SampleRingBuffer buffer(kJitterBufferCapacity);
  PlaybackSnapshot snapshot;
  snapshot.sample_rate = k48k;
  LowLatencyState mode;
  auto resampler = DriftResampler::create(k48k, k48k);
  ASSERT_TRUE(resampler.has_value());
  LowLatencyOutput output(std::move(*resampler));
  OutputCallbackState state;
  state.output_channels = 1;
  state.output_sample_rate = k48k;
  ASSERT_LT(mode.controller.target_samples(), 480U);  // one frame reaches the target

  // Frames every 10 ms from 0 ms, the third 3 ms late; requests of 5 ms at 1, 6, 11, … ms.
  const std::vector<std::int64_t> arrivals_ms = {0, 10, 23, 30, 40, 50, 60};
  std::size_t next = 0;
  std::size_t phase = 0;
  std::vector<float> block(240);
  std::vector<std::uint64_t> rendered;
  for (std::int64_t now_ms = 1; now_ms < 70; now_ms += 5) {
    while (next < arrivals_ms.size() && arrivals_ms[next] <= now_ms) {
      push_tone(buffer, 480, phase);
      ++next;
    }
    render_low_latency(buffer, snapshot, mode, output, state, now_ms * 1000,
                       std::span<float>(block));
    rendered.push_back(snapshot.frames_rendered);
  }
  EXPECT_EQ(rendered[0], 0U);  // one frame in: still waiting
  EXPECT_GT(rendered.back(), 0U);
  EXPECT_EQ(snapshot.underruns, 0U);

  // Run dry, then refill: playing resumes as soon as the (raised) target is back, without
  // waiting for a request's worth on top, which would lift the level above the target at
  // every refill.
  for (int i = 0; i < 100 && !buffer.empty(); ++i) {
    render_low_latency(buffer, snapshot, mode, output, state, 100'000, std::span<float>(block));
  }
  render_low_latency(buffer, snapshot, mode, output, state, 105'000, std::span<float>(block));
  // Dry, and nothing more has come: as far as anyone can tell the stream has ended, which is
  // no gap in it.
  EXPECT_EQ(snapshot.underruns, 0U);
  push_tone(buffer, mode.controller.target_samples(), phase);
  const std::uint64_t before = snapshot.frames_rendered;
  render_low_latency(buffer, snapshot, mode, output, state, 110'000, std::span<float>(block));
  EXPECT_GT(snapshot.frames_rendered, before);
  // Audio came again: the dry spell was a gap, counted by the samples the output went without.
  EXPECT_GT(snapshot.underruns, 0U);
  EXPECT_LT(snapshot.underruns, 240U);
}

// ---------------------------------------------------------------------------------------
// Simulated streams through the whole low-latency path.

struct Trace {
  std::string name;
  double sender_ppm = 0.0;           // the sender's clock runs this much fast
  double output_ppm = 0.0;           // the output's clock (its requests) runs this much fast
  double jitter_ms = 0.0;            // each frame's extra delay, uniform in [0, jitter_ms]
  std::uint32_t stall_every_ms = 0;  // every so often the network holds frames back...
  std::uint32_t stall_ms = 0;        // ...for this long
  int seconds = 30;
  // Underruns and drops are counted from this far in; targets and levels after 10 s.
  int clean_from_s = 10;
  // Expected after the first 10 s.
  std::uint32_t min_target_ms = 0;
  std::uint32_t max_target_ms = 0;
  bool expect_clean = true;  // no underrun and nothing dropped
};

struct SimulationResult {
  std::vector<std::uint32_t> targets;  // per second, after the first 10 s
  std::vector<double> levels_ms;       // buffer before each callback, after the first 10 s
  std::uint64_t underruns_after_settling = 0;
  std::uint64_t dropped_after_settling = 0;
  float largest_step = 0.0F;  // in the output of the tone, after the first 10 s
  double drift_ppm = 0.0;
};

SimulationResult simulate(const Trace& t) {
  const double output_period_us = 5'000.0 * (1.0 - t.output_ppm * 1e-6);  // 240 samples
  const double frame_period_us = 10'000.0 * (1.0 - t.sender_ppm * 1e-6);
  SampleRingBuffer buffer(kJitterBufferCapacity);
  PlaybackSnapshot snapshot;
  snapshot.sample_rate = k48k;
  LowLatencyState mode;
  ArrivalJitter measure;
  auto resampler = DriftResampler::create(k48k, k48k);
  LowLatencyOutput output(std::move(*resampler));
  OutputCallbackState state;
  state.output_channels = 1;
  state.output_sample_rate = k48k;

  std::mt19937 random(7);
  std::uniform_real_distribution<double> jitter(0.0, t.jitter_ms * 1000.0);
  struct Arrival {
    std::int64_t at_us;
    std::uint64_t sender_ms;
  };
  std::vector<Arrival> arrivals;
  const auto frames = static_cast<std::size_t>(t.seconds * 1e6 / frame_period_us);
  for (std::size_t n = 0; n < frames; ++n) {
    const double sent_us = static_cast<double>(n) * frame_period_us;
    double at_us = sent_us + 2'000.0 + jitter(random);
    if (t.stall_every_ms > 0) {
      const double cycle_us = t.stall_every_ms * 1000.0;
      const double into_us = std::fmod(sent_us, cycle_us);
      const double stall_start_us = cycle_us - t.stall_ms * 1000.0;
      if (sent_us > cycle_us && into_us >= stall_start_us) {
        at_us = std::max(at_us, sent_us - into_us + cycle_us + 2'000.0);
      }
    }
    // The sender's timestamps are in its own clock: n × 10 ms.
    arrivals.push_back({static_cast<std::int64_t>(at_us), static_cast<std::uint64_t>(n * 10)});
  }
  // TCP delivers in order: a frame waits for the one before it.
  for (std::size_t n = 1; n < arrivals.size(); ++n) {
    arrivals[n].at_us = std::max(arrivals[n].at_us, arrivals[n - 1].at_us);
  }

  SimulationResult result;
  std::size_t next = 0;
  std::size_t phase = 0;
  std::vector<float> block(240);
  float previous_sample = 0.0F;
  bool previous_played_whole = false;
  const std::int64_t settle_us = 10'000'000;
  const std::int64_t clean_from_us = std::int64_t{t.clean_from_s} * 1'000'000;
  // The stream ends with its last frame (a fast sender's comes before the trace's length).
  const std::int64_t end_us =
      std::min(static_cast<std::int64_t>(t.seconds) * 1'000'000, arrivals.back().at_us);
  std::int64_t next_whole_second_us = settle_us;
  for (std::size_t request = 0;; ++request) {
    const auto now = static_cast<std::int64_t>(static_cast<double>(request) * output_period_us);
    if (now >= end_us) {
      break;
    }
    while (next < arrivals.size() && arrivals[next].at_us <= now) {
      push_tone(buffer, 480, phase);
      const std::uint32_t lateness_us = measure.add(arrivals[next].sender_ms, arrivals[next].at_us);
      low_latency_arrival(mode, buffer.count(), 480, {lateness_us, measure.spread_us()},
                          arrivals[next].at_us);
      ++next;
    }
    const bool settled = now >= settle_us;
    const std::uint64_t underruns_before = snapshot.underruns;
    const std::uint64_t dropped_before = snapshot.dropped_frames;
    const std::uint64_t rendered_before = snapshot.frames_rendered;
    if (settled) {
      result.levels_ms.push_back(static_cast<double>(buffer.count()) * 1000.0 / k48k);
    }
    render_low_latency(buffer, snapshot, mode, output, state, now, std::span<float>(block));
    // A block that ran dry (its underrun is counted once audio comes again) or waited is no
    // measure of smoothness.
    const bool played_whole = snapshot.frames_rendered - rendered_before == block.size();
    if (now >= clean_from_us) {
      result.underruns_after_settling += snapshot.underruns - underruns_before;
      result.dropped_after_settling += snapshot.dropped_frames - dropped_before;
    }
    if (settled) {
      if (played_whole && snapshot.dropped_frames == dropped_before) {
        if (previous_played_whole) {
          result.largest_step = std::max(result.largest_step, std::abs(block[0] - previous_sample));
        }
        result.largest_step = std::max(result.largest_step, largest_step(block));
      }
      if (now >= next_whole_second_us) {
        result.targets.push_back(snapshot.target_buffer_ms);
        next_whole_second_us += 1'000'000;
      }
    }
    previous_sample = block.back();
    previous_played_whole = played_whole;
  }
  result.drift_ppm = snapshot.drift_ppm;
  return result;
}

double mean(const std::vector<double>& values) {
  double sum = 0.0;
  for (const double value : values) {
    sum += value;
  }
  return sum / static_cast<double>(values.size());
}

class LowLatencyTrace : public testing::TestWithParam<Trace> {};

TEST_P(LowLatencyTrace, HoldsATargetThatFitsTheNetwork) {
  const Trace& t = GetParam();
  const SimulationResult r = simulate(t);
  ASSERT_FALSE(r.targets.empty());
  for (const std::uint32_t target : r.targets) {
    EXPECT_GE(target, t.min_target_ms);
    EXPECT_LE(target, t.max_target_ms);
  }
  if (t.expect_clean) {
    EXPECT_EQ(r.underruns_after_settling, 0U);
    EXPECT_EQ(r.dropped_after_settling, 0U);
  }
  // Played, never repeated or cut: the tone has no step between or inside blocks.
  EXPECT_LT(r.largest_step, kSmoothStepBound);
  // The buffer stays on its target: the first and the last third of the settled time agree.
  const std::size_t third = r.levels_ms.size() / 3;
  const double early = mean({r.levels_ms.begin(), r.levels_ms.begin() + third});
  const double late = mean({r.levels_ms.end() - third, r.levels_ms.end()});
  EXPECT_NEAR(late, early, 3.0);
  if ((t.sender_ppm != 0.0 || t.output_ppm != 0.0) && t.stall_every_ms == 0) {
    // The measured drift settles on the clocks' difference.
    EXPECT_NEAR(r.drift_ppm, t.sender_ppm - t.output_ppm, 60.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Traces, LowLatencyTrace,
    testing::Values(
        // Half a frame's swing and the margin on a clean road: no request's worth on top (the
        // level is already read net of what the output has taken).
        Trace{.name = "clean", .min_target_ms = 7, .max_target_ms = 10},
        Trace{.name = "jittery", .jitter_ms = 20.0, .min_target_ms = 25, .max_target_ms = 40},
        Trace{.name = "drift_plus_300ppm",
              .sender_ppm = 300.0,
              .seconds = 120,
              .min_target_ms = 7,
              .max_target_ms = 10},
        Trace{.name = "drift_minus_300ppm",
              .sender_ppm = -300.0,
              .seconds = 120,
              .min_target_ms = 7,
              .max_target_ms = 10},
        // An audio server that asks for audio 2,000 ppm faster than a sender on the same clock
        // sends it (the lab's test server did), with and without a sender of its own clock,
        // and the other way round: no gap from the first second.
        Trace{.name = "fast_output_slow_sender",
              .sender_ppm = -300.0,
              .output_ppm = 2'000.0,
              .seconds = 60,
              .clean_from_s = 0,
              .min_target_ms = 7,
              .max_target_ms = 10},
        Trace{.name = "fast_output_clean",
              .output_ppm = 2'000.0,
              .clean_from_s = 0,
              .min_target_ms = 7,
              .max_target_ms = 10},
        Trace{.name = "slow_output_fast_sender",
              .sender_ppm = 300.0,
              .output_ppm = -2'000.0,
              .seconds = 60,
              .clean_from_s = 0,
              .min_target_ms = 7,
              .max_target_ms = 10},
        Trace{.name = "stalls",
              .jitter_ms = 20.0,
              .stall_every_ms = 3'000,
              .stall_ms = 100,
              .seconds = 40,
              .min_target_ms = 25,
              .max_target_ms = 50,
              .expect_clean = false}),
    [](const auto& test) { return test.param.name; });

TEST(LowLatencyController, DiscardsAStallsBacklogAndComesDownSlowlyAfterJitter) {
  LowLatencyController controller;
  controller.set_jitter_us(30'000);
  const std::uint32_t raised = controller.target_ms();
  EXPECT_GE(raised, 30U);
  // The network calms: the target holds, then shrinks by about 2 ms a second.
  controller.set_jitter_us(1'000);
  const std::size_t level = controller.target_samples();
  for (int i = 0; i < 400; ++i) {  // 2 s of 5 ms blocks
    (void)controller.step(level, 240, k48k);
  }
  EXPECT_EQ(controller.target_ms(), raised);
  for (int i = 0; i < 600; ++i) {  // 3 s more
    (void)controller.step(controller.target_samples(), 240, k48k);
  }
  EXPECT_LT(controller.target_ms(), raised);
  EXPECT_GE(controller.target_ms(), raised - 8);
  // A backlog far above the target goes at once, down to the target.
  const std::size_t backlog = controller.target_samples() + 48 * 100;
  const ControllerStep step = controller.step(backlog, 240, k48k);
  EXPECT_EQ(backlog - step.discard, controller.target_samples());
}

}  // namespace
}  // namespace voxt::playback
