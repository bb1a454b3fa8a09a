// The output layer against the private PulseAudio server of tests/pulse/pulse_server.sh:
// devices and their configurations are the server's null sinks, and what a stream plays is
// recorded back from a sink's monitor source and measured.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <numbers>
#include <thread>
#include <vector>

#include "pulse_test_support.hpp"
#include "voxt_audio_output/audio_output.hpp"
#include "voxt_audio_output/queue.hpp"

namespace voxt::audio_output {
namespace {

using namespace std::chrono_literals;
namespace pt = voxt::pulse_test;

std::optional<Device> find_device(const std::string& name) {
  auto devices = output_devices();
  if (!devices) {
    return std::nullopt;
  }
  for (const auto& device : *devices) {
    if (device.name == name) {
      return device;
    }
  }
  return std::nullopt;
}

TEST(SampleFormat, ShortNamesAndSizes) {
  struct Case {
    SampleFormat format;
    std::string_view name;
    std::size_t bytes;
  };
  const Case cases[] = {{SampleFormat::f32, "F32", 4}, {SampleFormat::i16, "I16", 2},
                        {SampleFormat::u16, "U16", 2}, {SampleFormat::i32, "I32", 4},
                        {SampleFormat::u8, "U8", 1},   {SampleFormat::f64, "F64", 8},
                        {SampleFormat::i24, "I24", 3}};
  for (const Case& c : cases) {
    EXPECT_EQ(sample_format_name(c.format), c.name);
    EXPECT_EQ(sample_format_bytes(c.format), c.bytes);
  }
}

TEST(PulseOutput, ListsTheServersSinksByDescriptionWithTheDefault) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto devices = output_devices();
  ASSERT_TRUE(devices) << devices.error();
  auto speakers = find_device(pt::kSpeakersName);
  auto virtual_mic = find_device(pt::kVirtualMicName);
  ASSERT_TRUE(speakers);
  ASSERT_TRUE(virtual_mic);
  EXPECT_EQ(speakers->id, pt::kSpeakersSink);
  EXPECT_EQ(virtual_mic->id, pt::kVirtualMicSink);
  // Sinks keep their own format where the layer writes it directly.
  EXPECT_EQ(speakers->default_config.sample_format, SampleFormat::i16);
  EXPECT_EQ(speakers->default_config.sample_rate, 44'100U);
  EXPECT_EQ(speakers->default_config.channels, 2U);
  EXPECT_EQ(virtual_mic->default_config.sample_format, SampleFormat::f32);
  EXPECT_EQ(virtual_mic->default_config.sample_rate, 48'000U);

  auto fallback = default_output_device();
  ASSERT_TRUE(fallback) << fallback.error();
  ASSERT_TRUE(fallback->has_value());
  EXPECT_EQ((*fallback)->name, pt::kSpeakersName);

  auto config = default_output_config(*virtual_mic);
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->sample_rate, 48'000U);
}

TEST(PulseOutput, WiderIntegerSinksAreWrittenAsFloat) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto module = pt::load_null_sink("voxt_s32_sink", "S32Sink", 96'000, "s32le");
  ASSERT_TRUE(module) << module.error();
  auto device = find_device("S32Sink");
  EXPECT_TRUE(pt::pactl("unload-module " + std::to_string(*module)));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->default_config.sample_format, SampleFormat::f32);
  EXPECT_EQ(device->default_config.sample_rate, 96'000U);
  // Now gone: its configuration can no longer be read.
  EXPECT_FALSE(default_output_config(*device));
}

TEST(PulseOutput, UnknownDeviceFailsToOpen) {
  VOXT_REQUIRE_PULSE_SERVER();
  const Device ghost{"Ghost", "no_such_sink", StreamConfig{2, 48'000, SampleFormat::f32}};
  auto stream = OutputStream::build(
      ghost, ghost.default_config, [](const OutputBlock&) { return Flow::keep_playing; },
      [](const std::string&) {});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("No such entity"), std::string::npos) << stream.error();
}

TEST(PulseOutput, RefusesFormatsItCannotWrite) {
  const Device any{"Any", "any", StreamConfig{2, 48'000, SampleFormat::i32}};
  auto stream = OutputStream::build(
      any, any.default_config, [](const OutputBlock&) { return Flow::keep_playing; },
      [](const std::string&) {});
  ASSERT_FALSE(stream);
  EXPECT_NE(stream.error().find("I32"), std::string::npos);
}

// A 1 kHz tone at half scale written by the data callback in each stream format, recorded
// from the virtual microphone's monitor.
TEST(PulseOutput, PlaysEachSampleFormat) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto device = find_device(pt::kVirtualMicName);
  ASSERT_TRUE(device);
  for (SampleFormat format : {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16}) {
    SCOPED_TRACE(sample_format_name(format));
    const StreamConfig config{2, 48'000, format};
    std::atomic<std::uint64_t> frame{0};
    std::atomic<int> calls{0};
    auto tone = [&frame](std::size_t) {
      const double t = static_cast<double>(frame.fetch_add(1)) / 48'000.0;
      return 0.5 * std::sin(2.0 * std::numbers::pi * 1'000.0 * t);
    };
    auto on_data = [&](const OutputBlock& block) {
      ++calls;
      for (std::size_t i = 0; i + 1 < block.f32.size(); i += 2) {
        block.f32[i] = block.f32[i + 1] = static_cast<float>(tone(i));
      }
      for (std::size_t i = 0; i + 1 < block.i16.size(); i += 2) {
        block.i16[i] = block.i16[i + 1] = static_cast<std::int16_t>(tone(i) * 32'768.0);
      }
      for (std::size_t i = 0; i + 1 < block.u16.size(); i += 2) {
        block.u16[i] = block.u16[i + 1] = static_cast<std::uint16_t>(tone(i) * 32'768.0 + 32'768.0);
      }
      return Flow::keep_playing;
    };
    auto recorder =
        pt::MonitorRecorder::open(std::string(pt::kVirtualMicSink) + ".monitor", 48'000);
    ASSERT_TRUE(recorder) << recorder.error();
    auto stream = OutputStream::build(*device, config, on_data, [](const std::string&) {});
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    auto recorded = (*recorder)->read(48'000 * 6 / 10);
    stream->reset();
    ASSERT_TRUE(recorded) << recorded.error();
    EXPECT_GT(calls.load(), 10);

    const auto window = pt::loudest_window(*recorded, 9'600);
    const auto tone_measure = pt::measure_tone(window, 48'000);
    EXPECT_NEAR(tone_measure.frequency_hz, 1'000.0, 20.0);
    EXPECT_NEAR(tone_measure.rms, 0.5 / std::numbers::sqrt2, 0.02);
    EXPECT_NEAR(tone_measure.peak, 0.5, 0.03);
  }
}

// The stream's thread held up for far longer than its queue lasts: the server runs dry and
// the layer counts it, which is what the queue measurements read.
TEST(PulseOutput, AStalledStreamThreadCountsAnUnderflow) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto device = find_device(pt::kVirtualMicName);
  ASSERT_TRUE(device);
  const QueueSettings before_settings = default_queue();
  QueueSettings short_queue;
  short_queue.target_length_ms = 10;
  short_queue.min_request_ms = 5;
  set_default_queue(short_queue);
  const std::uint64_t before = output_underflows();
  std::atomic<int> calls{0};
  auto stream = OutputStream::build(
      *device, device->default_config,
      [&calls](const OutputBlock& block) {
        std::fill(block.f32.begin(), block.f32.end(), 0.0F);
        if (++calls == 20) {
          std::this_thread::sleep_for(200ms);
        }
        return Flow::keep_playing;
      },
      [](const std::string&) {});
  set_default_queue(before_settings);
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  for (int i = 0; i < 150 && output_underflows() == before; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(calls.load(), 20);
  EXPECT_GT(output_underflows(), before);
}

// An adaptive queue: each underflow soon after another lengthens it by one minimum request, up
// to its longest (those of the first two seconds, and the first one after, only start the
// count); once calm it comes back down a step at a time to where it started. A static queue of
// the same length stays as it is. It starts at 30 ms, 10 ms at a time: the length this server
// keeps fed without real-time priority, so only the test's own stalls run it dry. (The server
// rounds what it is asked for to its own periods: the lengths read back are what it granted.)
TEST(PulseOutput, AnAdaptiveQueueGrowsAfterUnderflowsAndShrinksWhenCalm) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto device = find_device(pt::kVirtualMicName);
  ASSERT_TRUE(device);
  for (const std::uint32_t max_target_length_ms : {50U, 0U}) {
    SCOPED_TRACE(max_target_length_ms);
    QueueSettings queue;
    queue.target_length_ms = 30;
    queue.min_request_ms = 10;
    queue.max_target_length_ms = max_target_length_ms;
    queue.calm_ms = 1'500;
    // Stalls far longer than any of its lengths: two close together while the stream settles,
    // then four 0.4 s apart once it has (2 s at about 100 requests a second); then it is left
    // in peace. Neither the settling pair nor the first of the four lengthens it.
    std::atomic<int> calls{0};
    const auto on_data = [&calls](const OutputBlock& block) {
      std::fill(block.f32.begin(), block.f32.end(), 0.0F);
      const int call = ++calls;
      if (call == 10 || call == 40 || (call % 40 == 0 && call >= 280 && call <= 400)) {
        std::this_thread::sleep_for(200ms);
      }
      return Flow::keep_playing;
    };
    auto stream = OutputStream::build(
        *device, device->default_config, on_data, [](const std::string&) {}, queue);
    ASSERT_TRUE(stream) << stream.error();
    const std::uint32_t start = (*stream)->queue_length_ms();
    ASSERT_GT(start, 0U);
    ASSERT_TRUE((*stream)->play());
    std::vector<std::uint32_t> lengths{start};
    std::uint32_t longest_before_second_stall = start;
    for (int i = 0; i < 400 && calls.load() < 420; ++i) {
      std::this_thread::sleep_for(20ms);
      const int calls_before = calls.load();
      const std::uint32_t now = (*stream)->queue_length_ms();
      if (calls_before < 315) {
        longest_before_second_stall = std::max(longest_before_second_stall, now);
      }
      if (now != lengths.back()) {
        lengths.push_back(now);
      }
    }
    ASSERT_GE(calls.load(), 420);
    EXPECT_EQ(longest_before_second_stall, start);
    if (max_target_length_ms == 0) {
      EXPECT_EQ(lengths, std::vector<std::uint32_t>{start});
      continue;
    }
    // Two or more steps up, each longer than the last, none past the longest allowed.
    ASSERT_GE(lengths.size(), 3U);
    EXPECT_TRUE(std::ranges::is_sorted(lengths));
    EXPECT_LE(lengths.back(), 50U);
    // Calm: a step down after each calm period, until where it started, and no further.
    for (int i = 0; i < 300 && (*stream)->queue_length_ms() > start; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ((*stream)->queue_length_ms(), start);
  }
  EXPECT_EQ(output_queue_peak_ms(), 50U);
}

// A stream whose queue asks for it runs its thread at real-time priority where the system
// allows it, and counts a refusal where not; other streams' threads keep the normal policy.
TEST(PulseOutput, TheStreamThreadAsksForRealTimeSchedulingWhenItsQueueWantsIt) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto device = find_device(pt::kVirtualMicName);
  ASSERT_TRUE(device);
  for (const bool realtime : {true, false}) {
    SCOPED_TRACE(realtime);
    QueueSettings queue;
    queue.realtime_thread = realtime;
    std::atomic<int> policy{-1};
    const auto on_data = [&policy](const OutputBlock& block) {
      std::fill(block.f32.begin(), block.f32.end(), 0.0F);
      policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
      return Flow::keep_playing;
    };
    const std::uint64_t refusals = realtime_refusals();
    auto stream = OutputStream::build(
        *device, device->default_config, on_data, [](const std::string&) {}, queue);
    ASSERT_TRUE(stream) << stream.error();
    ASSERT_TRUE((*stream)->play());
    for (int i = 0; i < 100 && policy.load() < 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    std::this_thread::sleep_for(30ms);
    const bool refused = realtime_refusals() > refusals;
    if (realtime && !refused) {
      EXPECT_EQ(policy.load(), SCHED_RR);
    } else {
      EXPECT_EQ(policy.load(), SCHED_OTHER);
      EXPECT_EQ(refused, realtime);
    }
  }
}

// A callback that has nothing to play pauses its stream: the server shows it corked and asks
// for no more blocks until play() uncorks it, after which the blocks flow again.
TEST(PulseOutput, TheDataCallbackCorksTheStreamAndPlayUncorksIt) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto module = pt::load_null_sink("voxt_cork_sink", "CorkSink", 48'000, "float32le");
  ASSERT_TRUE(module) << module.error();
  auto device = find_device("CorkSink");
  ASSERT_TRUE(device);
  const auto corked = [] { return pt::corked_streams_on("voxt_cork_sink"); };
  const auto corked_is = [&](bool expected) {
    for (int i = 0; i < 250; ++i) {
      if (corked() == std::vector<bool>{expected}) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };

  std::atomic<int> calls{0};
  std::atomic<int> pause_at{5};
  std::atomic<std::chrono::steady_clock::time_point::rep> first_call_after_play{0};
  auto stream = OutputStream::build(
      *device, device->default_config,
      [&](const OutputBlock& block) {
        std::fill(block.f32.begin(), block.f32.end(), 0.0F);
        if (first_call_after_play.load() == 0) {
          first_call_after_play = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        return ++calls == pause_at.load() ? Flow::pause : Flow::keep_playing;
      },
      [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  EXPECT_EQ(corked(), std::vector<bool>{true}) << "a new stream starts corked";

  ASSERT_TRUE((*stream)->play());
  EXPECT_TRUE(corked_is(true)) << "the callback paused it after " << calls.load() << " blocks";
  const int calls_when_corked = calls.load();
  EXPECT_GE(calls_when_corked, 5);
  // The server asks for nothing while the stream is corked. At most the requests already on
  // their way when the cork was sent may still come in.
  std::this_thread::sleep_for(200ms);
  EXPECT_LE(calls.load(), calls_when_corked + 2);

  pause_at = std::numeric_limits<int>::max();
  first_call_after_play = 0;
  const auto play_at = std::chrono::steady_clock::now();
  ASSERT_TRUE((*stream)->play());
  const auto played_at = std::chrono::steady_clock::now();
  EXPECT_TRUE(corked_is(false));
  const int resumed_calls = calls.load();
  for (int i = 0; i < 100 && calls.load() < resumed_calls + 10; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(calls.load(), resumed_calls + 10) << "blocks flow again after play()";
  const auto first = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(first_call_after_play.load()));
  // What uncorking costs: the server's answer, and its first request (which waits until the
  // silence queued before the cork has played down to the minimum request).
  RecordProperty(
      "play_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(played_at - play_at).count()));
  RecordProperty(
      "play_to_first_block_us",
      std::to_string(
          std::chrono::duration_cast<std::chrono::microseconds>(first - play_at).count()));
  stream->reset();
  EXPECT_TRUE(pt::pactl("unload-module " + std::to_string(*module)));
}

TEST(PulseOutput, RemovingTheSinkReportsAStreamError) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto module = pt::load_null_sink("voxt_doomed_sink", "DoomedSink", 48'000, "float32le");
  ASSERT_TRUE(module) << module.error();
  auto device = find_device("DoomedSink");
  ASSERT_TRUE(device);

  std::mutex mutex;
  std::vector<std::string> errors;
  std::atomic<int> calls{0};
  auto stream = OutputStream::build(
      *device, device->default_config,
      [&calls](const OutputBlock& block) {
        ++calls;
        std::fill(block.f32.begin(), block.f32.end(), 0.0F);
        return Flow::keep_playing;
      },
      [&](const std::string& error) {
        std::lock_guard lock(mutex);
        errors.push_back(error);
      });
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  for (int i = 0; i < 100 && calls.load() == 0; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(calls.load(), 0);
  ASSERT_TRUE(pt::pactl("unload-module " + std::to_string(*module)));
  for (int i = 0; i < 250; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!errors.empty()) {
        break;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  stream->reset();
  std::lock_guard lock(mutex);
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_NE(errors.front().find("audio output stream failed"), std::string::npos) << errors[0];
}

}  // namespace
}  // namespace voxt::audio_output
