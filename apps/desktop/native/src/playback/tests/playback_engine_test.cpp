// Engines with their real worker threads. Tests that need sound run against the private
// PulseAudio server of tests/pulse/pulse_server.sh and record what the engine played from a
// sink's monitor source; the others run with or without a server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "pulse_test_support.hpp"
#include "voxt_playback/playback_engine.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::playback {
namespace {

using namespace std::chrono_literals;
namespace pt = voxt::pulse_test;

using test_support::eventually;
using test_support::LogCapture;

// Reads each thread's name from /proc/self/task/<tid>/comm. The kernel keeps at most 15 characters
// there, so a longer name never matches. A thread that exits during the walk leaves its line empty
// and is simply not counted.
int threads_named(std::string_view name) {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    std::getline(comm, line);
    n += line == name ? 1 : 0;
  }
  return n;
}

// Little-endian 16-bit samples, two bytes each: 1'000 is 0x03E8 and becomes E8 03. The cast to an
// unsigned type comes before the shift so that a negative value yields its plain upper byte.
std::vector<std::uint8_t> mono_pcm(std::size_t samples, std::int16_t value) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
  }
  return out;
}

TEST(PlaybackEngineSlot, EmptyAndFailedSlotsOnlyReportTheirText) {
  PlaybackEngine empty;
  EXPECT_FALSE(empty.has_worker());
  EXPECT_TRUE(empty.enqueue_pcm16(mono_pcm(10, 5), 48'000, 1, 1.6F));
  EXPECT_TRUE(empty.enqueue_pcm16(mono_pcm(10, 5), 48'000, 0, 1.6F));  // no worker: no check
  empty.clear();
  // The two calls above reported success, yet the snapshot still equals a default one: a slot
  // without a worker accepts audio and discards it.
  EXPECT_EQ(empty.snapshot(), PlaybackSnapshot{});

  PlaybackEngine failed = PlaybackEngine::with_failure("Resource temporarily unavailable");
  PlaybackSnapshot expected;
  expected.last_error = "Resource temporarily unavailable";
  EXPECT_EQ(failed.snapshot(), expected);

  // Moving a slot carries its text; the source becomes empty.
  PlaybackEngine moved = std::move(failed);
  EXPECT_EQ(moved.snapshot(), expected);
  EXPECT_EQ(failed.snapshot(), PlaybackSnapshot{});  // NOLINT(bugprone-use-after-move)
}

TEST(PlaybackEngineSlot, AMissingDeviceFailsInTheWorkerAndKeepsTheEngine) {
  // The capture has to exist before the engine does, because the worker may log its warning as
  // soon as it starts.
  LogCapture log;
  auto engine = PlaybackEngine::create("No Such Device 42", false);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(engine->has_worker());
  // Creation succeeds even though the device does not exist. The device is looked up on the worker
  // thread, so the failure can only be seen by polling the snapshot.
  ASSERT_TRUE(eventually([&] { return engine->snapshot().last_error.has_value(); }));
  const PlaybackSnapshot snapshot = engine->snapshot();
  EXPECT_EQ(snapshot.last_error, "找不到指定的音频输出设备: No Such Device 42");
  EXPECT_FALSE(snapshot.active);
  // The log is read once, without polling, so the worker has to write its warning before it
  // publishes the error in the snapshot.
  EXPECT_NE(log.text().find("WARN voxtrel_desktop_lib::playback: desktop playback worker "
                            "exited: 找不到指定的音频输出设备: No Such Device 42"),
            std::string::npos)
      << log.text();

  // The buffer still works without a stream: enqueue, snapshot, clear.
  EXPECT_EQ(engine->enqueue_pcm16(mono_pcm(10, 5), 16'000, 0, 1.6F).error(),
            "音频通道数不能为 0。");
  ASSERT_TRUE(engine->enqueue_pcm16(mono_pcm(1'000, 5), 16'000, 1, 1.6F));
  PlaybackSnapshot held = engine->snapshot();
  EXPECT_EQ(held.buffered_frames, 1'000U);
  // 1'000 frames at 16 kHz last 62.5 ms, and the estimate drops the fraction.
  EXPECT_EQ(held.estimated_latency_ms, 62U);
  EXPECT_EQ(held.sample_rate, 16'000U);
  EXPECT_EQ(held.channels, 1U);
  engine->clear();
  held = engine->snapshot();
  EXPECT_EQ(held.buffered_frames, 0U);
  EXPECT_EQ(held.estimated_latency_ms, 0U);
  // Clearing drops the frames but keeps the format of the last audio, so the rate still reads 16
  // kHz.
  EXPECT_EQ(held.sample_rate, 16'000U);
}

// Runs in a forked child with PULSE_SERVER pointing nowhere, so no server answers.
TEST(PlaybackEngineSlot, WithoutAServerTheWorkerNamesTheMissingDevice) {
  // The threadsafe style starts the test binary again for the child instead of continuing from a
  // bare fork, which would inherit locks held by worker threads that do not exist in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "没有找到可用的桌面音频输出设备。"},
      {"Speakers", "找不到指定的音频输出设备: Speakers"},
  };
  for (const auto& [device, expected] : cases) {
    // The variable is set in the child alone, so the parent and the later tests keep their own
    // server. The child can report only through its exit code: 0 means that the worker failed with
    // exactly the expected text, while 1 covers a wrong text, a timeout and an engine that could
    // not be created.
    EXPECT_EXIT(
        {
          setenv("PULSE_SERVER", "unix:/nonexistent/voxtrel/native", 1);
          auto engine = PlaybackEngine::create(device, false);
          const bool failed =
              engine && eventually([&] { return engine->snapshot().last_error.has_value(); });
          std::exit(failed && engine->snapshot().last_error == expected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "")
        << expected;
  }
}

TEST(PlaybackEngineSlot, UnsupportedFormatsNameTheFormat) {
  namespace ao = voxt::audio_output;
  struct Case {
    ao::SampleFormat format;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {ao::SampleFormat::f32, std::nullopt},
      {ao::SampleFormat::i16, std::nullopt},
      {ao::SampleFormat::u16, std::nullopt},
      {ao::SampleFormat::i32, "暂不支持的输出采样格式: I32"},
      {ao::SampleFormat::u8, "暂不支持的输出采样格式: U8"},
      {ao::SampleFormat::f64, "暂不支持的输出采样格式: F64"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(unsupported_format_error(c.format), c.error);
  }
}

// The near misses mark the limits of the match: "Black Hole" fails because of its space, and the
// word "Virtual" alone does not qualify a cable device.
TEST(VirtualDriverCandidate, MatchesTheDriverAndProductWordsInAnyCase) {
  const std::pair<const char*, bool> cases[] = {
      {"BlackHole 2ch", true},
      {"blackhole 16ch", true},
      {"BLACKHOLE", true},
      {"Voxtrel Virtual Microphone", true},
      {"my VOXTREL sink", true},
      {"Speakers", false},
      {"Black Hole", false},
      {"CABLE Input (VB-Audio Virtual Cable)", false},
      {"", false},
  };
  for (const auto& [name, expected] : cases) {
    EXPECT_EQ(is_virtual_driver_candidate(name), expected) << name;
  }
}

TEST(AudioDeviceInfo, JsonKeys) {
  // The whole dumped string is compared, so the order of the keys is fixed here along with their
  // names.
  EXPECT_EQ(encode(AudioDeviceInfo{"Speakers", true}).dump(),
            R"({"name":"Speakers","isDefault":true})");
}

TEST(OutputDevices, ListsBothSinksWithTheDefaultMarked) {
  VOXT_REQUIRE_PULSE_SERVER();
  const auto devices = get_output_devices();
  ASSERT_FALSE(devices.empty()) << "the test audio server at " << std::getenv("PULSE_SERVER")
                                << " is not reachable";
  // Other sinks may exist on the server, so only the two known ones are kept. Comparing vectors
  // also fixes their order: the speakers come before the virtual microphone.
  std::vector<AudioDeviceInfo> ours;
  for (const auto& device : devices) {
    if (device.name == pt::kSpeakersName || device.name == pt::kVirtualMicName) {
      ours.push_back(device);
    }
  }
  EXPECT_EQ(ours, (std::vector<AudioDeviceInfo>{{pt::kSpeakersName, true},
                                                {pt::kVirtualMicName, false}}));
}

TEST(OutputDevices, AutomaticBindingChoosesTheVirtualMicrophone) {
  VOXT_REQUIRE_PULSE_SERVER();
  const auto devices = get_output_devices();
  ASSERT_FALSE(devices.empty());
  // The first match in list order wins. Since the chosen device is not the default one, simply
  // taking the default output would fail this test.
  const auto chosen = std::find_if(devices.begin(), devices.end(), [](const auto& device) {
    return is_virtual_driver_candidate(device.name);
  });
  ASSERT_NE(chosen, devices.end());
  EXPECT_EQ(chosen->name, pt::kVirtualMicName);
  EXPECT_FALSE(chosen->is_default);
}

// Feeds `seconds` of a 1 kHz tone in 10 ms frames at real-time pace, `lead` ahead of the clock.
void feed_tone(PlaybackEngine& engine, double seconds, std::uint16_t channels, double amplitude,
               std::chrono::milliseconds lead) {
  constexpr std::uint32_t kRate = 48'000;
  constexpr std::size_t kFrame = 480;
  // There are a hundred 10 ms frames in a second, so 1.5 seconds make 150 frames of 480 samples
  // per channel.
  const auto frames = static_cast<std::size_t>(seconds * 100);
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames; ++i) {
    // Each deadline is computed from the fixed start, so one late wake-up does not delay the
    // frames after it. With a lead of 60 ms, the deadlines of frames 0 to 6 are not after the
    // start, and those seven go out at once as a 70 ms cushion.
    std::this_thread::sleep_until(start + i * 10ms - lead);
    // The sample offset i * kFrame continues the sine where the previous frame ended; restarting
    // at zero for each frame would tie the signal to the frame length instead of to one running
    // tone.
    const auto payload = pt::sine_pcm16(1'000.0, kRate, amplitude, i * kFrame, kFrame, channels);
    // A failed assertion returns from this function only: feeding stops, while the test that
    // started it carries on. The last argument grows by 10 per frame, in step with the frame's
    // start in milliseconds.
    ASSERT_TRUE(engine.enqueue_pcm16(payload, kRate, channels, 1.6F, i * 10));
  }
}

// One combination of output device, source layout and engine mode. The monitor must belong to the
// sink that the device resolves to, otherwise the recording holds none of the tone.
struct ToneCase {
  const char* name;
  std::optional<std::string> device;  // nullopt: the default device (Speakers)
  const char* monitor;
  std::uint32_t record_rate;
  bool bypass;
  std::uint16_t channels;
  bool low_latency = false;

  // GoogleTest finds this by argument-dependent lookup and prints the case name in failure
  // messages instead of the raw bytes of the struct.
  friend void PrintTo(const ToneCase& c, std::ostream* os) { *os << c.name; }
};

class EngineTone : public ::testing::TestWithParam<ToneCase> {};

// A 1 kHz tone at a quarter of full scale, played with the runtime's gain of 1.6, must come
// out of the sink at 1 kHz with a peak of 0.4.
TEST_P(EngineTone, PlaysATone) {
  VOXT_REQUIRE_PULSE_SERVER();
  const ToneCase& c = GetParam();
  // Recording is set up before the engine exists, so the start of the tone cannot be missed.
  auto recorder = pt::MonitorRecorder::open(c.monitor, c.record_rate);
  ASSERT_TRUE(recorder) << recorder.error();
  auto engine = PlaybackEngine::create(
      c.device, EngineOptions{.bypass = c.bypass, .low_latency = c.low_latency});
  ASSERT_TRUE(engine) << engine.error();
  // The tone is sent only once the stream is up; feeding earlier would spend part of the 1.5
  // seconds on opening the device.
  ASSERT_TRUE(eventually([&] { return engine->snapshot().active; }))
      << engine->snapshot().last_error.value_or("not active");

  // Feeding has its own thread so that the monitor is recorded while the tone plays. The recording
  // asks for 1.4 seconds, a little less than the 1.5 sent: 67'200 frames at 48 kHz or 61'740 at
  // 44.1 kHz.
  std::thread feeder([&] { feed_tone(*engine, 1.5, c.channels, 0.25, 60ms); });
  auto recorded = (*recorder)->read(c.record_rate * 14 / 10);
  // The join has to precede the assertion, which may return early: destroying a thread that is
  // still joinable terminates the process.
  feeder.join();
  ASSERT_TRUE(recorded) << recorded.error();

  const PlaybackSnapshot snapshot = engine->snapshot();
  EXPECT_TRUE(snapshot.active);
  EXPECT_EQ(snapshot.last_error, std::nullopt);
  // Rate and channels describe the audio that was enqueued, not the sink. They stay at 48 kHz and
  // the source's channel count even in the case recorded at 44.1 kHz.
  EXPECT_EQ(snapshot.sample_rate, 48'000U);
  EXPECT_EQ(snapshot.channels, c.channels);
  // This is one second at 48 kHz out of the 1.5 seconds sent, which leaves room for a slow start
  // and for audio still buffered when the snapshot is taken.
  EXPECT_GT(snapshot.frames_rendered, 48'000U)
      << "underruns " << snapshot.underruns << " dropped " << snapshot.dropped_frames
      << " buffered " << snapshot.buffered_frames;
  EXPECT_EQ(snapshot.low_latency, c.low_latency);
  if (c.low_latency) {
    // The target follows this machine's scheduling jitter (the feeder is a thread that
    // sleeps), so only its bounds are certain here; the traces test its values.
    EXPECT_GE(snapshot.target_buffer_ms, 10U);
    EXPECT_LE(snapshot.target_buffer_ms, 120U);
  }

  // The loudest half second is measured, which leaves out the silence recorded before the tone
  // arrived.
  const auto window = pt::loudest_window(*recorded, c.record_rate / 2);
  const auto tone = pt::measure_tone(window, c.record_rate);
  RecordProperty("frequency_hz", std::to_string(tone.frequency_hz));
  RecordProperty("peak", std::to_string(tone.peak));
  RecordProperty("rms", std::to_string(tone.rms));
  EXPECT_NEAR(tone.frequency_hz, 1'000.0, 20.0);
  EXPECT_NEAR(tone.peak, 0.4, 0.02);
  // A sine's RMS is its peak divided by the square root of two, here about 0.283. Checking both
  // catches gaps and distortion, which can leave the peak right but shift the RMS.
  EXPECT_NEAR(tone.rms, 0.4 / std::numbers::sqrt2, 0.015);
}

// Three cases play into the virtual microphone with jitter control and vary the source layout or
// the latency mode. The fourth leaves the device unset and turns bypass on, and is recorded at
// 44.1 kHz.
INSTANTIATE_TEST_SUITE_P(
    Sinks, EngineTone,
    ::testing::Values(ToneCase{"VirtualMicFloat48kJitterControl", std::string(pt::kVirtualMicName),
                               "voxtrel_virtual_mic.monitor", 48'000, false, 1},
                      ToneCase{"StereoSourceIntoVirtualMic", std::string(pt::kVirtualMicName),
                               "voxtrel_virtual_mic.monitor", 48'000, false, 2},
                      ToneCase{"VirtualMicLowLatency", std::string(pt::kVirtualMicName),
                               "voxtrel_virtual_mic.monitor", 48'000, false, 1, true},
                      ToneCase{"DefaultDeviceS16ResampledTo44kBypass", std::nullopt,
                               "speakers.monitor", 44'100, true, 1}),
    [](const ::testing::TestParamInfo<ToneCase>& tone_case) {
      // The name becomes part of the test's name, so it must be unique within the suite and hold
      // only letters, digits and underscores.
      return std::string(tone_case.param.name);
    });

// Counts the streams playing into one sink.
std::size_t streams_on_sink(const std::string& sink_index) {
  auto out = pt::pactl("list short sink-inputs");
  if (!out) {
    return 0;
  }
  std::istringstream lines(*out);
  std::string line;
  std::size_t n = 0;
  while (std::getline(lines, line)) {
    // The second column of the short listing is the index of the sink a stream plays into, not its
    // name; sink_index() supplies the value to compare with.
    std::istringstream fields(line);
    std::string id;
    std::string sink;
    fields >> id >> sink;
    n += sink == sink_index ? 1 : 0;
  }
  return n;
}

// Turns a sink's name into the index that the stream listing uses. The result is empty when pactl
// fails or no sink has exactly that name, so callers check it before use.
std::string sink_index(const std::string& sink_name) {
  auto out = pt::pactl("list short sinks");
  std::istringstream lines(out.value_or(""));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    fields >> index >> name;
    if (name == sink_name) {
      return index;
    }
  }
  return "";
}

TEST(PlaybackEngineLifecycle, DroppingTheEngineClosesItsStreamAndEndsTheWorker) {
  VOXT_REQUIRE_PULSE_SERVER();
  // A sink of its own keeps the streams of other tests out of the count below.
  auto module = pt::load_null_sink("voxt_lifecycle_sink", "LifecycleSink", 48'000, "float32le");
  ASSERT_TRUE(module) << module.error();
  const std::string index = sink_index("voxt_lifecycle_sink");
  ASSERT_FALSE(index.empty());
  // Workers are counted relative to this baseline, since an engine from elsewhere in the process
  // may still have its thread.
  const int workers_before = threads_named(kPlaybackThreadName);
  {
    // The engine lives only in this block; leaving it runs the destructor whose effects are polled
    // for afterwards.
    auto engine = PlaybackEngine::create("LifecycleSink", false);
    ASSERT_TRUE(engine) << engine.error();
    EXPECT_TRUE(eventually([&] { return engine->snapshot().active; }));
    EXPECT_EQ(streams_on_sink(index), 1U);
    EXPECT_EQ(threads_named(kPlaybackThreadName), workers_before + 1);
  }
  EXPECT_TRUE(eventually([&] { return streams_on_sink(index) == 0; }));
  EXPECT_TRUE(eventually([&] { return threads_named(kPlaybackThreadName) == workers_before; }));
  EXPECT_TRUE(pt::pactl("unload-module " + std::to_string(*module)));
}

// An engine with nothing to play keeps its stream corked, so the server asks it for nothing;
// audio uncorks it and plays; half a second after the audio stops (the stream ended and the
// runtime cleared the engine) it is corked again, and a few seconds later the stream is gone
// from the sink; the next audio opens a new one and plays. Both kinds of engine, on the sinks
// they play into (the test server keeps its own silent stream on each, which is left out).
TEST(PlaybackEngineLifecycle, AnIdleEngineCorksItsStreamThenLetsItGoUntilAudioArrives) {
  VOXT_REQUIRE_PULSE_SERVER();
  struct Case {
    const char* name;
    std::optional<std::string> device;
    const char* sink;
    std::uint32_t record_rate;
    bool bypass;
  };
  const Case cases[] = {
      {"virtual microphone (jitter control)", std::string(pt::kVirtualMicName), pt::kVirtualMicSink,
       48'000, false},
      {"local monitor on the default output (bypass)", std::nullopt, pt::kSpeakersSink, 44'100,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Comparing whole vectors demands exactly one stream in the expected state; a missing stream
    // or a second one fails the wait as well.
    const auto corked_is = [&](bool expected) {
      return eventually(
          [&] { return pt::corked_streams_on(c.sink) == std::vector<bool>{expected}; }, 5s, {},
          20ms);
    };
    auto engine = PlaybackEngine::create(c.device, c.bypass);
    ASSERT_TRUE(engine) << engine.error();
    // An engine is active once its stream is open, even while that stream is corked, so this
    // cannot stand in for the cork check that follows.
    ASSERT_TRUE(eventually([&] { return engine->snapshot().active; }));
    EXPECT_TRUE(corked_is(true)) << "a new engine waits corked";

    // The assertions inside return from the lambda, not from the test, so a failed round does not
    // skip the checks after it.
    const auto plays_a_tone = [&] {
      auto recorder = pt::MonitorRecorder::open(std::string(c.sink) + ".monitor", c.record_rate);
      ASSERT_TRUE(recorder) << recorder.error();
      std::thread feeder([&] { feed_tone(*engine, 1.5, 1, 0.25, 60ms); });
      // This has to be seen while the feeder is still sending, because the stream is corked again
      // soon after the audio ends.
      EXPECT_TRUE(corked_is(false)) << "audio uncorks the stream";
      auto recorded = (*recorder)->read(c.record_rate * 14 / 10);
      feeder.join();
      ASSERT_TRUE(recorded) << recorded.error();
      const auto tone =
          pt::measure_tone(pt::loudest_window(*recorded, c.record_rate / 2), c.record_rate);
      EXPECT_NEAR(tone.frequency_hz, 1'000.0, 20.0);
      EXPECT_NEAR(tone.peak, 0.4, 0.02);
      engine->clear();
    };
    plays_a_tone();
    EXPECT_TRUE(corked_is(true)) << "corked again once the audio stopped";
    // An empty list means that the sink has no stream left, which differs from a list holding one
    // corked stream.
    EXPECT_TRUE(eventually([&] { return pt::corked_streams_on(c.sink) == std::vector<bool>{}; },
                           10s, {}, 50ms))
        << "an idle stream is let go";

    plays_a_tone();  // through a stream opened anew
    // Letting an idle stream go and opening another is normal operation, so it must leave no error
    // behind.
    const PlaybackSnapshot snapshot = engine->snapshot();
    EXPECT_TRUE(snapshot.active);
    EXPECT_EQ(snapshot.last_error, std::nullopt);
  }
}

TEST(PlaybackEngineLifecycle, RemovingTheSinkMidStreamShowsAStreamError) {
  VOXT_REQUIRE_PULSE_SERVER();
  LogCapture log;
  auto module = pt::load_null_sink("voxt_vanishing_sink", "VanishingSink", 48'000, "s16le");
  ASSERT_TRUE(module) << module.error();
  auto engine = PlaybackEngine::create("VanishingSink", false);
  ASSERT_TRUE(engine) << engine.error();
  ASSERT_TRUE(eventually([&] { return engine->snapshot().active; }));
  // 4'800 samples are 100 ms of audio. Something has to be queued because an idle stream stays
  // corked and would render nothing.
  ASSERT_TRUE(engine->enqueue_pcm16(mono_pcm(4'800, 1'000), 48'000, 1, 1.6F));
  // Rendered frames prove that the stream was really running before its sink is taken away.
  ASSERT_TRUE(eventually([&] { return engine->snapshot().frames_rendered > 0; }));

  ASSERT_TRUE(pt::pactl("unload-module " + std::to_string(*module)));
  ASSERT_TRUE(eventually([&] { return engine->snapshot().last_error.has_value(); }));
  const PlaybackSnapshot snapshot = engine->snapshot();
  EXPECT_FALSE(snapshot.active);
  // Only the fixed part of the message is checked here; the log check below then requires the full
  // text from the snapshot.
  EXPECT_NE(snapshot.last_error->find("audio output stream failed"), std::string::npos)
      << *snapshot.last_error;
  EXPECT_NE(log.text().find("WARN voxtrel_desktop_lib::playback: desktop playback stream "
                            "error: " +
                            *snapshot.last_error),
            std::string::npos)
      << log.text();
  // The engine keeps taking audio; nothing plays it any more.
  EXPECT_TRUE(engine->enqueue_pcm16(mono_pcm(480, 1'000), 48'000, 1, 1.6F));
}

}  // namespace
}  // namespace voxt::playback
