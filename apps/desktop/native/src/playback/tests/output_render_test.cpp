// The output path without threads or devices: write_pcm16, jitter control and rendering run
// on a ring buffer and snapshot exactly as the output callback runs them (locks aside).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <vector>

#include "voxt_playback/output_render.hpp"

// Counts heap allocations so a test can prove the audio path makes none. With the global
// operators replaced, g++ 12 at -O2 sees gtest's inlined new/delete pairs as mismatched.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Zero is a constant initializer, so the counter is ready for allocations made before main. Being
// per thread, it leaves out allocations made by other threads. Reading it before and after a
// stretch of code on one thread gives that stretch's count.
thread_local std::size_t g_allocations = 0;
}  // namespace

// Replaces the global operator for the whole test binary, gtest included, so only differences of
// the counter mean anything. The body must not itself allocate through new, or it would call
// itself without end.
void* operator new(std::size_t size) {
  ++g_allocations;
  // malloc(0) may return null, which would look like a failed allocation here, so a request for
  // zero bytes asks for one.
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}
// Memory from the replaced new comes from malloc, so both forms of delete must hand it to free.
// The sized form below is the one a compiler may call when it knows the object's size.
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}

namespace voxt::playback {
namespace {

constexpr std::uint32_t k48k = 48'000;

// Builds the little-endian byte payload that write_pcm16 reads, low byte first: -2 is 0xFFFE and
// becomes FE, FF.
std::vector<std::uint8_t> pcm(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> out;
  for (std::int16_t s : samples) {
    // Going through the unsigned type makes the shift below bring in zeros. Shifting a negative
    // value would bring in copies of the sign bit.
    const auto bits = static_cast<std::uint16_t>(s);
    out.push_back(static_cast<std::uint8_t>(bits & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(bits >> 8));
  }
  return out;
}

// A buffer holding `count` samples of 0.25, a snapshot at `rate` and a mono output at `rate`.
struct Rig {
  // The buffer gets its capacity in the initializer list, so the constructor body can already fill
  // it. A bypass rig has the smaller buffer, 11,520 samples against 15,360. The source rate goes
  // into the snapshot and the output rate into the callback state, so passing different values for
  // the two makes rendering resample.
  Rig(std::size_t count, bool started, bool bypass = false, std::uint32_t rate = k48k,
      std::uint32_t output_rate = k48k, std::uint16_t output_channels = 1)
      : buffer(bypass ? kBypassBufferCapacity : kJitterBufferCapacity) {
    fill(count, 0.25F);
    snapshot.sample_rate = rate;
    snapshot.started = started;
    state.bypass = bypass;
    state.output_sample_rate = output_rate;
    state.output_channels = output_channels;
  }
  // Pushes straight into the ring, past write_pcm16: the snapshot's buffered_frames and
  // dropped_frames do not change until a later render or write updates them.
  void fill(std::size_t count, float value) {
    for (std::size_t i = 0; i < count; ++i) {
      buffer.push(value);
    }
  }
  std::vector<float> render(std::size_t samples) {
    // -9 lies outside the range of audio samples, so a slot that render_output failed to write
    // shows up in the comparisons instead of passing as silence.
    std::vector<float> out(samples, -9.0F);
    render_output(buffer, snapshot, state, std::span<float>(out));
    return out;
  }

  SampleRingBuffer buffer;
  PlaybackSnapshot snapshot;
  OutputCallbackState state;
};

// Exact comparison works because 0.25 and 0 have exact float forms and equal rates hand samples
// through unchanged. An empty vector counts as equal.
bool all_equal(const std::vector<float>& v, float value) {
  for (float x : v) {
    if (x != value) {
      return false;
    }
  }
  return true;
}

TEST(JitterThresholds, FollowTheSourceRate) {
  struct Case {
    std::uint32_t rate;
    std::size_t target, pre_roll, soft, hard, step;
  };
  // The thresholds are durations turned into samples and rounded down: 42, 54, 72 and 120 ms, with
  // a trim step of 8 ms. At 44,100 the step is 352.8, so 352. At 100 the step would be 0.8 and
  // round to 0, and the floor of 1 applies.
  const Case cases[] = {
      {48'000, 2'016, 2'592, 3'456, 5'760, 384},
      {44'100, 1'852, 2'381, 3'175, 5'292, 352},
      {16'000, 672, 864, 1'152, 1'920, 128},
      {100, 4, 5, 7, 12, 1},
      {1, 1, 0, 0, 0, 1},  // degenerate rates never divide by zero and keep T, D ≥ 1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    const JitterThresholds t = jitter_thresholds(c.rate);
    EXPECT_EQ(t.target, c.target);
    EXPECT_EQ(t.pre_roll, c.pre_roll);
    EXPECT_EQ(t.soft_limit, c.soft);
    EXPECT_EQ(t.hard_limit, c.hard);
    EXPECT_EQ(t.trim_step, c.step);
  }
}

TEST(OutputRender, PreRollAndTrimming) {
  // One 10 ms block (480 mono frames at 48 kHz) per case.
  struct Case {
    const char* what;
    std::size_t held;
    bool started;
    bool expect_playing;
    std::size_t expect_count;
    std::uint64_t expect_dropped;
  };
  // The limits at 48 kHz are those of the table above: target 2,016, pre-roll 2,592, soft 3,456,
  // hard 5,760. Trimming comes before the block is played: 6,000 held drops 3,984 to reach 2,016,
  // and playing 480 leaves 1,536. Without a start, that same 2,016 is below pre-roll, so the block
  // stays silent and nothing more is taken. Both limits must be exceeded, not just reached, before
  // they trim.
  const Case cases[] = {
      {"waiting below pre-roll stays silent and keeps its audio", 2'000, false, false, 2'000, 0},
      {"one short of pre-roll", 2'591, false, false, 2'591, 0},
      {"pre-roll reached", 2'592, false, true, 2'112, 0},
      {"pre-roll passed", 2'600, false, true, 2'120, 0},
      {"hard trim to target, then play", 6'000, true, true, 1'536, 3'984},
      {"hard trim while waiting leaves less than pre-roll", 6'000, false, false, 2'016, 3'984},
      {"exactly the hard limit: only the soft trim", 5'760, true, true, 4'896, 384},
      {"soft trim one step", 4'000, true, true, 3'136, 384},
      {"just above the soft limit", 3'457, true, true, 2'593, 384},
      {"at the soft limit nothing is trimmed", 3'456, true, true, 2'976, 0},
      {"soft trim is not applied while waiting", 4'000, false, true, 3'520, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.held, c.started);
    const auto out = rig.render(480);
    EXPECT_EQ(rig.snapshot.started, c.expect_playing);
    EXPECT_TRUE(all_equal(out, c.expect_playing ? 0.25F : 0.0F));
    EXPECT_EQ(rig.buffer.count(), c.expect_count);
    EXPECT_EQ(rig.snapshot.dropped_frames, c.expect_dropped);
    EXPECT_EQ(rig.snapshot.buffered_frames, c.expect_count);
    // Integer division rounds the latency down to whole milliseconds: 2,112 samples are exactly 44
    // ms, while 2,593 are reported as 54.
    EXPECT_EQ(rig.snapshot.estimated_latency_ms, c.expect_count * 1000 / k48k);
    EXPECT_EQ(rig.snapshot.frames_rendered, c.expect_playing ? 480U : 0U);
    EXPECT_EQ(rig.snapshot.underruns, 0U);
  }
}

TEST(OutputRender, WaitingThenEnqueueToPreRollStartsPlaying) {
  Rig rig(0, false);
  const auto payload = pcm(std::vector<std::int16_t>(2'000, 8'192));
  write_pcm16(rig.buffer, rig.snapshot, payload, k48k, 1, 1.0F);
  EXPECT_TRUE(all_equal(rig.render(480), 0.0F));
  EXPECT_EQ(rig.buffer.count(), 2'000U);

  // 2,000 + 600 = 2,600 samples pass the pre-roll of 2,592, so this render starts playing and
  // leaves 2,120. The earlier audio was kept while waiting, and would otherwise not add up to a
  // start.
  write_pcm16(rig.buffer, rig.snapshot, pcm(std::vector<std::int16_t>(600, 8'192)), k48k, 1, 1.0F);
  const auto out = rig.render(480);
  EXPECT_TRUE(rig.snapshot.started);
  EXPECT_FLOAT_EQ(out.front(), 8'192.0F / 32'767.0F);
  EXPECT_EQ(rig.buffer.count(), 2'120U);
}

// A render takes off at most one step of 384, so a level that is too high comes down over several
// blocks. Two trims make the 768 dropped samples. The third render sees 3,136, below the limit,
// and drops nothing.
TEST(OutputRender, SoftTrimRepeatsWhileAboveTheSoftLimit) {
  Rig rig(4'000, true);
  rig.render(48);  // 4000 - 384 - 48
  EXPECT_EQ(rig.buffer.count(), 3'568U);
  rig.render(48);  // still above 3456: 3568 - 384 - 48
  EXPECT_EQ(rig.buffer.count(), 3'136U);
  rig.render(48);  // below: only the block
  EXPECT_EQ(rig.buffer.count(), 3'088U);
  EXPECT_EQ(rig.snapshot.dropped_frames, 768U);
}

TEST(OutputRender, UnderrunReArmsPreRollUnlessBypassed) {
  struct Case {
    bool bypass;
    bool started;
    bool expect_started;
  };
  // Without bypass, running dry clears started, so playback waits for a full pre-roll again. With
  // bypass, started is left as it was, whether true or false, and audio plays either way.
  const Case cases[] = {{false, true, false}, {true, true, true}, {true, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "bypass=" << c.bypass << " started=" << c.started);
    Rig rig(100, c.started, c.bypass, k48k, 44'100);
    // The resampler is put in mid-stream state by hand, at unequal rates so that it is really
    // used. The checks below then tell whether running dry resets it: without bypass it must start
    // afresh after the wait, with bypass it carries on.
    rig.state.resampler.primed = true;
    rig.state.resampler.position = 0.5;
    const auto out = rig.render(480);
    EXPECT_EQ(rig.snapshot.started, c.expect_started);
    EXPECT_TRUE(rig.buffer.empty());
    EXPECT_GT(rig.snapshot.unconfirmed_underruns, 0U);
    EXPECT_EQ(out.back(), 0.0F);
    if (!c.bypass) {
      EXPECT_FALSE(rig.state.resampler.primed);
      EXPECT_EQ(rig.state.resampler.position, 0.0);
    } else {
      EXPECT_TRUE(rig.state.resampler.primed);
    }
  }
}

TEST(OutputRender, UnderrunsCountMissingSamplesOnceAudioPlaysAgain) {
  Rig rig(100, true);
  const auto out = rig.render(480);
  // 480 asked minus 100 held leaves 380 missing. They stay unconfirmed because the stream may
  // simply have ended, and move to underruns when audio plays again. frames_rendered counts just
  // the 100 samples that were really played.
  EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 380U);
  EXPECT_EQ(rig.snapshot.underruns, 0U);
  EXPECT_EQ(rig.snapshot.frames_rendered, 100U);
  EXPECT_EQ(out[99], 0.25F);
  EXPECT_EQ(out[100], 0.0F);
  EXPECT_FALSE(rig.snapshot.started);
  EXPECT_EQ(rig.snapshot.estimated_latency_ms, 0U);
  // Waiting for pre-roll again adds nothing; the audio that comes confirms the spell.
  EXPECT_TRUE(all_equal(rig.render(480), 0.0F));
  EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 380U);
  // Exactly the pre-roll, so the next block plays in full and confirms the 380 without adding a
  // shortfall of its own.
  rig.fill(2'592, 0.25F);
  EXPECT_TRUE(all_equal(rig.render(480), 0.25F));
  EXPECT_EQ(rig.snapshot.underruns, 380U);
  EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 0U);
}

// What a stream's last block, the wait before it plays and a monitor's idle output count: the
// stream ran out because its sender stopped, or had not begun; nothing underran.
TEST(OutputRender, NoUnderrunBeforeAStreamPlaysOrAtItsEnd) {
  struct Case {
    const char* what;
    bool bypass;
    std::size_t held_at_start;
    std::size_t blocks;
    bool end_stream;  // the stream's end (clear) after the blocks
  };
  // In the third case, 3,000 samples fill six blocks of 480, the seventh plays 120 and misses 360,
  // and the eighth waits. Those 360 are pending when the stream ends. In the fourth case the third
  // block plays 40 and the shortfall grows with every block after it.
  const Case cases[] = {
      {"waiting for pre-roll", false, 1'000, 20, false},
      {"a monitor's output before the first audio", true, 0, 20, false},
      {"a stream's last block runs dry, then the stream ends", false, 3'000, 8, true},
      {"a monitor's stream runs dry and ends", true, 1'000, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.held_at_start, false, c.bypass, k48k, k48k);
    for (std::size_t i = 0; i < c.blocks; ++i) {
      (void)rig.render(480);
    }
    if (c.end_stream) {
      // Ending the stream must also forget the pending shortfall. If it stayed, the first audio of
      // the next stream would confirm it and report a gap that nobody heard.
      end_stream(rig.buffer, rig.snapshot);
      EXPECT_FALSE(rig.snapshot.started);
      EXPECT_EQ(rig.snapshot.buffered_frames, 0U);
    }
    EXPECT_EQ(rig.snapshot.underruns, 0U);
    // The next stream plays from a clean slate: its first audio confirms nothing of the last.
    for (std::size_t i = 0; i < 3; ++i) {
      (void)rig.render(480);
    }
    // 3,000 samples are enough to pass pre-roll at once. The first case still holds its 1,000
    // samples of 0.25 in front of these, so the checks ask for sound, not for one exact value.
    rig.fill(3'000, 0.5F);
    const auto out = rig.render(480);
    EXPECT_NE(out.front(), 0.0F);
    EXPECT_NE(out.back(), 0.0F);
    EXPECT_EQ(rig.snapshot.underruns, 0U);
  }
}

TEST(OutputRender, AMonitorsGapMidStreamIsCountedWhenItsAudioResumes) {
  Rig rig(100, false, /*bypass=*/true);
  (void)rig.render(480);  // 100 played, 380 missing
  (void)rig.render(480);  // 480 more
  EXPECT_EQ(rig.snapshot.underruns, 0U);
  rig.fill(100, 0.25F);
  (void)rig.render(480);  // the gap is over: 860; this block's own 380 wait
  EXPECT_EQ(rig.snapshot.underruns, 860U);
  EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 380U);
}

TEST(OutputRender, AStreamStartResetsItsCounters) {
  Rig rig(6'000, true);
  (void)rig.render(480);
  // These two are set by hand because the render above did not run dry. The other two counters
  // were already raised by it: the hard trim dropped 3,984 samples and the block played 480.
  rig.snapshot.underruns = 7;
  rig.snapshot.unconfirmed_underruns = 5;
  ASSERT_GT(rig.snapshot.dropped_frames, 0U);
  ASSERT_GT(rig.snapshot.frames_rendered, 0U);
  reset_stream_counters(rig.snapshot);
  EXPECT_EQ(rig.snapshot.frames_rendered, 0U);
  EXPECT_EQ(rig.snapshot.underruns, 0U);
  EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 0U);
  EXPECT_EQ(rig.snapshot.dropped_frames, 0U);
  // What the buffer holds stays, and plays on.
  EXPECT_EQ(rig.buffer.count(), 1'536U);
  EXPECT_TRUE(rig.snapshot.started);
}

TEST(OutputRender, WritesEachSampleToEveryOutputChannel) {
  Rig rig(0, true, /*bypass=*/true, k48k, k48k, /*output_channels=*/2);
  rig.buffer.push(0.5F);
  rig.buffer.push(-0.5F);
  rig.buffer.push(0.75F);
  // Five slots: two whole stereo frames and a last, shorter chunk.
  const auto out = rig.render(5);
  // One source sample is taken per output frame and copied to its channels. The fifth slot is half
  // a frame and still takes a whole sample, which makes three rendered frames from five slots.
  EXPECT_EQ(out, (std::vector<float>{0.5F, 0.5F, -0.5F, -0.5F, 0.75F}));
  EXPECT_EQ(rig.snapshot.frames_rendered, 3U);
  EXPECT_TRUE(rig.buffer.empty());
}

// The output asks to pause once it has played nothing for half a second of its own time, in
// 10 ms blocks of the output rate: 50 blocks. Each step enqueues some samples (at 48 kHz), then
// renders blocks; only the last block of a step may ask to pause, and must when the step says.
TEST(OutputRender, PausesAfterHalfASecondOfNothingPlayed) {
  struct Step {
    std::size_t enqueue;
    int blocks;
    bool pause_on_last;
  };
  struct Case {
    const char* what;
    bool bypass;
    std::uint32_t output_rate;
    std::uint16_t channels;
    std::size_t held;
    std::vector<Step> steps;
  };
  // 100 pairs of a filled and an empty block hold 100 idle blocks, twice what a pause needs, but
  // never two in a row. The case therefore fails if idle time is summed over the stream instead of
  // starting again when audio plays.
  std::vector<Step> every_other_block;
  for (int i = 0; i < 100; ++i) {
    every_other_block.push_back({480, 1, false});
    every_other_block.push_back({0, 1, false});
  }
  // The first case shows that taking the request also restarts the count, since the second one
  // comes after 50 more blocks and not after one. In the third case, 2,880 samples pass the
  // pre-roll and fill exactly six blocks; the 40 idle blocks before them must not count towards
  // the next pause.
  const Case cases[] = {
      {"an engine that never had audio, then again after the pause",
       false,
       k48k,
       1,
       0,
       {{0, 50, true}, {0, 50, true}}},
      {"audio waiting below pre-roll plays nothing",
       false,
       k48k,
       1,
       2'000,
       {{0, 49, false}, {0, 1, true}}},
      {"a gap shorter than the grace, audio, then silence",
       false,
       k48k,
       1,
       0,
       {{0, 40, false}, {2'880, 6, false}, {0, 49, false}, {0, 1, true}}},
      {"a bypass monitor fed every other block never pauses", true, k48k, 1, 0, every_other_block},
      {"the monitor pauses once its feed stops",
       true,
       k48k,
       1,
       0,
       {{480, 1, false}, {0, 49, false}, {0, 1, true}}},
      {"stereo output counts frames, not samples",
       false,
       k48k,
       2,
       0,
       {{0, 49, false}, {0, 1, true}}},
      {"44.1 kHz output counts its own frames", true, 44'100, 2, 0, {{0, 49, false}, {0, 1, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.held, false, c.bypass, k48k, c.output_rate, c.channels);
    // 10 ms of output, counted in slots: 480 for mono at 48 kHz, 882 for stereo at 44.1 kHz. A
    // count made in slots or at the source rate would ask for the pause at the wrong block in the
    // last two cases.
    const std::size_t block = std::size_t{c.output_rate} / 100 * c.channels;
    for (std::size_t step = 0; step < c.steps.size(); ++step) {
      const Step& s = c.steps[step];
      write_pcm16(rig.buffer, rig.snapshot, pcm(std::vector<std::int16_t>(s.enqueue, 1'000)), k48k,
                  1, 1.0F);
      for (int b = 0; b < s.blocks; ++b) {
        rig.render(block);
        // Asked after every block, so a request that comes too early fails at its own block
        // instead of being found at the end of the step.
        EXPECT_EQ(take_idle_pause(rig.state), s.pause_on_last && b == s.blocks - 1)
            << "step " << step << " block " << b;
      }
    }
  }
  // Waiting below pre-roll keeps its audio through the pause; the next enqueue completes it.
  Rig stuck(2'000, false);
  for (int b = 0; b < 50; ++b) {
    stuck.render(480);
  }
  EXPECT_TRUE(take_idle_pause(stuck.state));
  EXPECT_EQ(stuck.buffer.count(), 2'000U);
}

TEST(WritePcm16, KeepsTheNewestAudioAndCountsDiscardedSamples) {
  struct Case {
    const char* what;
    bool bypass;
    std::size_t held;
    std::size_t incoming;
    std::size_t expect_count;
    std::uint64_t expect_dropped;
  };
  // Dropped samples are those already in the buffer that had to make room. The part of an
  // oversized payload that never gets in is not counted: 20,000 into an empty buffer skips 4,640
  // and reports 0. For 15,300 held and 70 incoming, the sum is 10 over the capacity, so 10 are
  // dropped.
  const Case cases[] = {
      {"20,000 into an empty buffer keep the last 15,360", false, 0, 20'000, 15'360, 0},
      {"100 into a full buffer drop 100 old samples", false, 15'360, 100, 15'360, 100},
      {"a payload as large as the buffer empties it first", false, 1'000, 15'360, 15'360, 1'000},
      {"overflow by 10", false, 15'300, 70, 15'360, 10},
      {"fits", false, 15'000, 360, 15'360, 0},
      {"bypass buffer holds 11,520", true, 0, 20'000, 11'520, 0},
      {"bypass overflow", true, 11'520, 20, 11'520, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(c.held, false, c.bypass);
    std::vector<std::int16_t> samples(c.incoming);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      // Rising values give each sample its own level, so the last one popped shows whether the end
      // of the payload was kept.
      samples[i] = static_cast<std::int16_t>(i % 30'000);
    }
    const WriteResult result = write_pcm16(rig.buffer, rig.snapshot, pcm(samples), k48k, 1, 1.0F);
    EXPECT_EQ(result.discarded, c.expect_dropped);
    EXPECT_EQ(rig.buffer.count(), c.expect_count);
    EXPECT_EQ(rig.snapshot.dropped_frames, c.expect_dropped);
    EXPECT_EQ(rig.snapshot.buffered_frames, c.expect_count);
    EXPECT_EQ(rig.snapshot.estimated_latency_ms, c.expect_count * 1000 / k48k);
    // The newest sample is the last one read.
    float last = 0.0F;
    while (!rig.buffer.empty()) {
      last = rig.buffer.pop();
    }
    EXPECT_FLOAT_EQ(last, static_cast<float>(samples.back()) / 32'767.0F);
  }
}

TEST(WritePcm16, FirstKeptSampleOfAnOversizedPayload) {
  Rig rig(0, false);
  std::vector<std::int16_t> samples(20'000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(i);
  }
  write_pcm16(rig.buffer, rig.snapshot, pcm(samples), k48k, 1, 1.0F);
  // 20,000 - 15,360 = 4,640 samples are skipped at the front, and each sample's value is its
  // index, so the oldest one kept reads 4,640.
  EXPECT_FLOAT_EQ(rig.buffer.pop(), 4'640.0F / 32'767.0F);
}

TEST(WritePcm16, MixesDownWithGainAndClamps) {
  struct Case {
    const char* what;
    std::vector<std::int16_t> samples;
    std::uint16_t channels;
    float gain;
    std::vector<float> expect;
  };
  // Channels are averaged first, then gain is applied, then the result is clamped to -1..1. 30,000
  // at gain 1.6 would be 48,000, above full scale, and becomes 1. Three channels of 300, 600 and
  // 900 average 600, and gain 2 makes 1,200 / 32,767.
  const Case cases[] = {
      {"stereo with gain 1.6",
       {1, 3, 5, 7},
       2,
       1.6F,
       {1.6F * ((1.0F / 32'767.0F + 3.0F / 32'767.0F) / 2.0F),
        1.6F * ((5.0F / 32'767.0F + 7.0F / 32'767.0F) / 2.0F)}},
      {"above full scale after gain clamps to 1", {32'767, 30'000}, 1, 1.6F, {1.0F, 1.0F}},
      {"below full scale after gain clamps to -1", {-32'768, -25'000}, 1, 1.6F, {-1.0F, -1.0F}},
      {"the trailing partial frame is ignored", {100, 200, 300}, 2, 1.0F, {150.0F / 32'767.0F}},
      {"three channels", {300, 600, 900}, 3, 2.0F, {2.0F * (1'800.0F / 32'767.0F / 3.0F)}},
      {"mono keeps every sample",
       {-16'384, 16'384, 0},
       1,
       1.0F,
       {-16'384.0F / 32'767.0F, 16'384.0F / 32'767.0F, 0.0F}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig(0, false);
    // 16,000 differs from the 48,000 the rig starts with, so the check below shows that the write
    // records the payload's rate in the snapshot. Frames are stored at that source rate, not
    // converted here.
    write_pcm16(rig.buffer, rig.snapshot, pcm(c.samples), 16'000, c.channels, c.gain);
    ASSERT_EQ(rig.buffer.count(), c.expect.size());
    for (float expected : c.expect) {
      EXPECT_NEAR(rig.buffer.pop(), expected, 1e-7F);
    }
    EXPECT_EQ(rig.snapshot.sample_rate, 16'000U);
    EXPECT_EQ(rig.snapshot.channels, c.channels);
  }
}

TEST(PullOutputSample, EqualRatesTakeOneSamplePerFrame) {
  Rig rig(0, true, false, k48k, k48k);
  for (int i = 0; i < 10; ++i) {
    rig.buffer.push(static_cast<float>(i));
  }
  std::size_t missing = 0;
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(pull_output_sample(rig.buffer, rig.state.resampler, k48k, k48k, missing),
              static_cast<float>(i));
  }
  EXPECT_EQ(missing, 0U);
  EXPECT_EQ(pull_output_sample(rig.buffer, rig.state.resampler, k48k, k48k, missing), 0.0F);
  // The shortfall is added to the caller's counter, which stood at 0 after ten good pulls. A
  // caller can pass one counter through a whole block.
  EXPECT_EQ(missing, 1U);
}

TEST(PullOutputSample, InterpolatesBetweenSourceSamples) {
  // A ramp s[i] = i makes every output equal to its source position.
  struct Case {
    std::uint32_t source;
    std::uint32_t output;
  };
  const Case cases[] = {{48'000, 44'100}, {44'100, 48'000}, {16'000, 48'000}, {48'000, 8'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.source << " -> " << c.output);
    Rig rig(0, true, false, c.source, c.output);
    for (int i = 0; i < 2'000; ++i) {
      rig.buffer.push(static_cast<float>(i) / 1'000.0F);
    }
    // The source distance covered by one output frame. Output k lies at step × k, and on a
    // straight ramp linear interpolation gives that position exactly, up to rounding.
    const double step = static_cast<double>(c.source) / c.output;
    std::size_t missing = 0;
    for (int k = 0; k < 100; ++k) {
      const float out =
          pull_output_sample(rig.buffer, rig.state.resampler, c.source, c.output, missing);
      EXPECT_NEAR(out, step * k / 1'000.0, 1e-5) << "output " << k;
    }
    EXPECT_EQ(missing, 0U);
    // Samples consumed: the two that prime it plus one per whole step.
    const auto taken = 2 + static_cast<std::size_t>(std::floor(step * 100));
    // For 48,000 to 44,100, 100 outputs advance 108.8 samples, so 108 + 2 = 110 are taken. For
    // 48,000 to 8,000 the step is 6, which takes 602 of the 2,000.
    EXPECT_EQ(2'000 - rig.buffer.count(), taken);
  }
}

TEST(PullOutputSample, DownsamplingStepsBy48Over441) {
  Rig rig(0, true, false, k48k, 44'100);
  for (int i = 0; i < 10; ++i) {
    rig.buffer.push(static_cast<float>(i));
  }
  std::size_t missing = 0;
  pull_output_sample(rig.buffer, rig.state.resampler, k48k, 44'100, missing);
  // The first pull primes with samples 0 and 1, returns sample 0 and then advances by 1.088. That
  // passes position 1, so the pair moves on to samples 1 and 2 and 0.088 remains. Three samples
  // have left the buffer.
  EXPECT_NEAR(rig.state.resampler.position, 48'000.0 / 44'100.0 - 1.0, 1e-12);
  EXPECT_EQ(rig.state.resampler.previous, 1.0F);
  EXPECT_EQ(rig.state.resampler.next, 2.0F);
  EXPECT_EQ(rig.buffer.count(), 7U);
}

TEST(PullOutputSample, PrimingAnEmptyBufferMissesTwoSamples) {
  Rig rig(0, true, false, k48k, 44'100);
  std::size_t missing = 0;
  EXPECT_EQ(pull_output_sample(rig.buffer, rig.state.resampler, k48k, 44'100, missing), 0.0F);
  // two to prime, one more for the advance past position 1
  EXPECT_EQ(missing, 3U);
  EXPECT_TRUE(rig.state.resampler.primed);
}

TEST(PullOutputSample, EqualRatesResetTheResampler) {
  Rig rig(4, true);
  // The fields are position, previous, next and primed. Equal rates need no interpolation, and
  // dropping the old state keeps stale samples out of a later change of rate.
  rig.state.resampler = ResamplerState{0.7, 1.0F, 2.0F, true};
  std::size_t missing = 0;
  pull_output_sample(rig.buffer, rig.state.resampler, k48k, k48k, missing);
  EXPECT_FALSE(rig.state.resampler.primed);
  // An output rate of 0 would make the step a division by zero. It is handled like equal rates:
  // one sample is taken, so two of the four remain after both pulls.
  pull_output_sample(rig.buffer, rig.state.resampler, k48k, 0, missing);
  EXPECT_FALSE(rig.state.resampler.primed);
  EXPECT_EQ(rig.buffer.count(), 2U);
}

TEST(SampleConversion, SignedAndUnsigned16) {
  struct Case {
    float in;
    std::int16_t i16;
    std::uint16_t u16;
  };
  // The values follow from scaling by 32,768, cutting towards zero and clamping: 0.99999 gives
  // 32,767.67 and becomes 32,767, and -0.00004 gives -1.3 and becomes -1. The unsigned form is the
  // signed one plus 32,768, which puts silence at the middle of its range.
  const Case cases[] = {
      {0.0F, 0, 32'768},          {-1.0F, -32'768, 0},      {1.0F, 32'767, 65'535},
      {0.5F, 16'384, 49'152},     {-0.5F, -16'384, 16'384}, {2.0F, 32'767, 65'535},
      {-3.0F, -32'768, 0},        {0.00002F, 0, 32'768},    {-0.00002F, 0, 32'768},
      {0.99999F, 32'767, 65'535}, {-0.00004F, -1, 32'767},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(to_i16_sample(c.in), c.i16);
    EXPECT_EQ(to_u16_sample(c.in), c.u16);
  }
  // Converting NaN to an integer is undefined in C++, so it has to be caught before the cast. It
  // becomes silence.
  EXPECT_EQ(to_i16_sample(std::nanf("")), 0);
}

TEST(OutputRender, IntegerFormatsRenderAndWaitInTheirOwnSilence) {
  {
    Rig rig(1'000, false);  // waiting: silence
    std::vector<std::uint16_t> u16(8, 1);
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::uint16_t>(u16));
    EXPECT_EQ(u16, std::vector<std::uint16_t>(8, 32'768));
    std::vector<std::int16_t> i16(8, 1);
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::int16_t>(i16));
    EXPECT_EQ(i16, std::vector<std::int16_t>(8, 0));
  }
  {
    Rig rig(0, true, /*bypass=*/true);
    rig.buffer.push(-1.0F);
    rig.buffer.push(1.0F);
    rig.buffer.push(0.25F);
    std::vector<std::uint16_t> u16(4, 1);  // the last one is missing
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::uint16_t>(u16));
    // The missing fourth slot must be 32,768. A 0 would be the lowest level of the unsigned
    // format, heard as a click, not silence.
    EXPECT_EQ(u16, (std::vector<std::uint16_t>{0, 65'535, 40'960, 32'768}));
    EXPECT_EQ(rig.snapshot.frames_rendered, 3U);
    EXPECT_EQ(rig.snapshot.unconfirmed_underruns, 1U);
  }
  {
    Rig rig(0, true, /*bypass=*/true);
    rig.buffer.push(-1.0F);
    rig.buffer.push(0.5F);
    std::vector<std::int16_t> i16(2, 1);
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::int16_t>(i16));
    EXPECT_EQ(i16, (std::vector<std::int16_t>{-32'768, 16'384}));
  }
}

TEST(OutputRender, ZeroSourceRateIsTreatedAsOne) {
  Rig rig(10, false, false, 0);
  // U = 1: P = 0 so playback starts; nothing divides by zero.
  const auto out = rig.render(4);
  EXPECT_TRUE(rig.snapshot.started);
  EXPECT_EQ(out.front(), 0.25F);
}

TEST(OutputRender, NeitherEnqueueNorRenderAllocates) {
  // Unequal rates and two channels put resampling, mixing down and channel copying into the
  // measured loop. The payload and the output vectors are made before the counter is read, so
  // their own allocations do not count.
  Rig rig(0, false, false, k48k, 44'100, 2);
  const auto payload = pcm(std::vector<std::int16_t>(960, 1'000));
  std::vector<float> f32(882);
  std::vector<std::int16_t> i16(882);
  std::vector<std::uint16_t> u16(882);
  const std::size_t before = g_allocations;
  // Each write adds 480 mono samples, so the pre-roll of 2,592 is passed at the sixth. The three
  // renders of a round then take about three times what a write adds, so the loop also meets
  // waiting and running dry.
  for (int i = 0; i < 50; ++i) {
    write_pcm16(rig.buffer, rig.snapshot, payload, k48k, 2, 1.6F);
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<float>(f32));
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::int16_t>(i16));
    render_output(rig.buffer, rig.snapshot, rig.state, std::span<std::uint16_t>(u16));
  }
  EXPECT_EQ(g_allocations, before);
  // Guards against a hollow pass: if the rig had stayed silent, the playing path would never have
  // been measured.
  EXPECT_GT(rig.snapshot.frames_rendered, 0U);
}

TEST(SampleRingBuffer, WrapsAndOverwritesTheOldest) {
  SampleRingBuffer ring(3);
  EXPECT_FALSE(ring.push(1.0F));
  EXPECT_FALSE(ring.push(2.0F));
  EXPECT_FALSE(ring.push(3.0F));
  // A push into a full ring overwrites the oldest sample, 1, and returns true to say that one was
  // lost. The next pop therefore gives 2.
  EXPECT_TRUE(ring.push(4.0F));
  EXPECT_EQ(ring.count(), 3U);
  EXPECT_EQ(ring.pop(), 2.0F);
  // Asking for more than is held discards what there is, here 3 and 4, and returns that number.
  EXPECT_EQ(ring.discard_oldest(5), 2U);
  EXPECT_TRUE(ring.empty());
  ring.push(5.0F);
  EXPECT_EQ(ring.pop(), 5.0F);
  // The read index has moved five times: once for the overwrite, once for the pop, twice for the
  // discard and once for the last pop. 5 modulo the capacity of 3 is 2.
  EXPECT_EQ(ring.read_index(), 2U);
}

}  // namespace
}  // namespace voxt::playback
