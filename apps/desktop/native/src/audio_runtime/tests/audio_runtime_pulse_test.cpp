// The runtime's engine slots against the private PulseAudio server of tests/pulse (sinks
// "Speakers" and "Voxtrel Virtual Microphone"), fed by a phone-role runtime over loopback.
// Exact buffer counts come from an engine bound to a missing device: its worker fails, so
// nothing drains its buffer. Sound is checked by recording the virtual sink's monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <numbers>
#include <thread>

#include "audio_test_support.hpp"
#include "pulse_test_support.hpp"
#include "voxt_audio_runtime/audio_runtime.hpp"

namespace voxt::audio {
namespace {

using namespace std::chrono_literals;
namespace pt = voxt::pulse_test;
using test::sync_until;

// Names neither sink of the test server; the first test also expects it verbatim at the end of the
// engine's error text.
constexpr const char* kMissingDevice = "No Such Output 7";

// Gives each test a desktop runtime and a phone runtime already joined by one accepted loopback
// connection. The engines start unconfigured, so a test picks its output device before it sends
// sound.
class AudioRuntimePulse : public testing::Test {
 protected:
  void SetUp() override {
    VOXT_REQUIRE_PULSE_SERVER();
    auto media_peer = net::make_media_peer_address();
    // Filled in before the desktop is created, with the same loopback address the phone connects
    // from below.
    media_peer->set(net::IpAddress::loopback_v4());
    auto desktop = AudioRuntime::create(test::desktop(), media_peer);
    ASSERT_TRUE(desktop.has_value()) << desktop.error();
    desktop_.emplace(std::move(*desktop));
    auto phone = AudioRuntime::create(test::phone(), net::make_media_peer_address());
    ASSERT_TRUE(phone.has_value());
    phone_.emplace(std::move(*phone));
    const net::SocketAddress address(net::IpAddress::loopback_v4(), desktop_->bound_port());
    auto stream = connect_audio_stream(address);
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE(phone_->install_outbound_stream(std::move(*stream), "session-pulse").has_value());
    // A TCP connect can succeed while the connection still waits in the listener's backlog, so the
    // fixture also waits until the desktop reports the stream as its own.
    ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->has_inbound_stream(); }));
  }

  // 10 ms chunks of a continuous 1 kHz tone, numbered from `first`.
  void send_tone(std::uint64_t first, std::size_t chunks, std::uint32_t rate,
                 std::uint16_t channels, double amplitude) {
    // Sample frames in 10 ms: 441 at 44.1 kHz, 480 at 48 kHz.
    const std::size_t frames = rate / 100;
    for (std::size_t i = 0; i < chunks; ++i) {
      // The tone's start position follows from the sequence number, so separate calls with
      // consecutive numbers join without a phase jump: at 44.1 kHz, sequence 3 starts at frame
      // 1323.
      const auto payload =
          pt::sine_pcm16(1000.0, rate, amplitude, (first + i) * frames, frames, channels);
      // The timestamp is derived from the sequence too (sequence 3 gives 10,030 ms), so sending a
      // number again repeats the whole frame, not just its number.
      const auto sent = phone_->send_frame({.sequence = first + i,
                                            .timestamp_ms = 10'000 + (first + i) * 10,
                                            .sample_rate = rate,
                                            .channels = channels,
                                            .peak_level = static_cast<float>(amplitude),
                                            .payload = payload});
      // A failed ASSERT returns from this helper only; the calling test goes on with the failure
      // recorded.
      ASSERT_TRUE(sent.has_value()) << sent.error();
    }
  }

  // The count is a running total for the desktop, so a later wait names the sum and not the
  // increment. The comparison is >= because several frames may arrive between two checks.
  bool wait_frames(std::uint64_t frames) {
    return sync_until(*desktop_, [&] { return desktop_->status().frames_received >= frames; });
  }

  // Declared first, so it is built before both runtimes and destroyed after them.
  test::LogCapture logs_;
  // Optional because a runtime comes from create(), which can fail, and only SetUp can assert on
  // that.
  std::optional<AudioRuntime> desktop_;
  std::optional<AudioRuntime> phone_;
};

TEST_F(AudioRuntimePulse, DeliveredPayloadsFillTheVirtualEngine) {
  desktop_->set_virtual_output_device(kMissingDevice);
  // The error shows that the worker has given up on the device. Sending only after this point
  // keeps the buffer counts below exact.
  ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->status().last_error.has_value(); }));
  send_tone(1, 3, 44'100, 2, 0.25);  // 441 stereo frames each
  ASSERT_TRUE(wait_frames(3));
  AudioStatus status = desktop_->status();
  EXPECT_EQ(status.playback_buffered_frames, 3U * 441U);
  EXPECT_EQ(status.playback_sample_rate, 44'100U);
  EXPECT_EQ(status.playback_channels, 2U);
  // 1323 buffered frames at 44.1 kHz are 30 ms.
  EXPECT_EQ(status.estimated_latency_ms, 3U * 441U * 1000U / 44'100U);
  // The transport has no error of its own, so the engine's shows.
  EXPECT_EQ(status.last_error, std::string("找不到指定的音频输出设备: ") + kMissingDevice);

  // A repeated sequence does not reach the engine.
  send_tone(3, 1, 44'100, 2, 0.25);
  // The repeat leaves no count to wait for, so a new frame follows it on the same connection; once
  // that one is counted, the repeat has been passed over.
  send_tone(4, 1, 44'100, 2, 0.25);
  ASSERT_TRUE(wait_frames(4));
  // 1764 frames; a buffered repeat would make it 2205.
  EXPECT_EQ(desktop_->status().playback_buffered_frames, 4U * 441U);
}

// A browser phone's frames, through the media inbox, reach the engine as TCP frames do.
TEST(AudioRuntimePulseInbox, BrowserPhoneFramesFillTheVirtualEngine) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto desktop = AudioRuntime::create(test::desktop(), net::make_media_peer_address());
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  auto inbox = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
  desktop->set_media_inbox(inbox);
  desktop->set_virtual_output_device(kMissingDevice);
  ASSERT_TRUE(sync_until(*desktop, [&] { return desktop->status().last_error.has_value(); }));
  // Encodes a complete frame, header and payload, as the inbox takes encoded bytes. Each payload
  // restarts the tone at position 0, which does no harm because this test checks counts and not
  // sound.
  const auto offer = [&](std::uint64_t sequence) {
    AudioFrameHeader header;
    header.version = kAudioFrameVersion;
    header.codec = kAudioCodecPcm16le;
    header.sample_rate = 44'100;
    header.channels = 2;
    header.sequence = sequence;
    header.timestamp_ms = 10'000 + sequence * 10;
    std::vector<std::uint8_t> frame;
    ASSERT_TRUE(append_audio_frame(frame, header, pt::sine_pcm16(1000.0, 44'100, 0.25, 0, 441, 2)));
    inbox->offer({.peer_serial = 1,
                  .address = net::SocketAddress(net::IpAddress::loopback_v4(), 50000),
                  .frame = std::move(frame)});
  };
  // Sequence 2 is offered twice: four offers, of which three are expected to count.
  for (const std::uint64_t sequence : {1, 2, 2, 3}) {
    offer(sequence);
  }
  ASSERT_TRUE(sync_until(*desktop, [&] { return desktop->status().frames_received >= 3; }));
  const AudioStatus status = desktop->status();
  EXPECT_EQ(status.frames_received, 3U);
  EXPECT_EQ(status.playback_buffered_frames, 3U * 441U);
  EXPECT_EQ(status.playback_sample_rate, 44'100U);
  // Its end clears the engine, as a TCP stream's end does.
  inbox->offer({.peer_serial = 1,
                .address = net::SocketAddress(net::IpAddress::loopback_v4(), 50000),
                .frame = {}});
  // The offer with an empty frame is what ends the stream here. The buffer is read only after the
  // runtime reports the stream gone.
  ASSERT_TRUE(sync_until(*desktop, [&] { return !desktop->has_inbound_stream(); }));
  EXPECT_EQ(desktop->status().playback_buffered_frames, 0U);
}

// Goes through three endings in order: a clean close empties the buffer, an invalid frame closes
// the connection but leaves the buffered audio, and an explicit stop empties it again. The middle
// step needs a second connection, since the first one is used up by the clean close.
TEST_F(AudioRuntimePulse, EndOfStreamClearsTheEnginesButAProtocolErrorDoesNot) {
  desktop_->set_virtual_output_device(kMissingDevice);
  send_tone(1, 2, 48'000, 1, 0.25);
  ASSERT_TRUE(wait_frames(2));
  // Two mono chunks of 480 frames, so the zero after the close below shows a real change.
  ASSERT_EQ(desktop_->status().playback_buffered_frames, 960U);

  // Protocol error: the phone's stream carries garbage; the engine keeps its audio.
  const std::vector<std::uint8_t> garbage(64, 0xEE);
  // The checks inside are EXPECT because ASSERT needs a function returning void, and this lambda
  // returns the stream.
  net::TcpStream intruder = [&] {
    // The phone's connection is the only one accepted, so write through a fresh phone stream
    // after the desktop has dropped the old one.
    phone_->shutdown_outbound_stream();
    EXPECT_TRUE(sync_until(*desktop_, [&] { return !desktop_->has_inbound_stream(); }));
    auto stream = net::TcpStream::connect(
        net::SocketAddress(net::IpAddress::loopback_v4(), desktop_->bound_port()));
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }();
  // End of stream cleared the engine.
  EXPECT_EQ(desktop_->status().playback_buffered_frames, 0U);

  ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->has_inbound_stream(); }));
  // One valid frame goes ahead of the garbage so that the engine holds audio when the error comes;
  // with garbage alone, a kept buffer and a cleared one would both read 0. The sequence starts at
  // 1 again, although the previous connection already used 1, and the frame is still expected to
  // be delivered.
  std::vector<std::uint8_t> bytes = test::frame_bytes(
      {.sequence = 1, .payload = pt::sine_pcm16(1000.0, 48'000, 0.25, 0, 480, 1)});
  // The garbage directly follows the valid frame, so it stands where the next frame has to begin.
  test::append(bytes, garbage);
  ASSERT_TRUE(intruder.write_all(std::span<const std::uint8_t>(bytes)).has_value());
  ASSERT_TRUE(sync_until(*desktop_, [&] { return !desktop_->has_inbound_stream(); }));
  const AudioStatus status = desktop_->status();
  EXPECT_EQ(status.last_error, "音频帧格式无效，连接已关闭。");
  // Exactly the one valid frame: the error path did not clear it.
  EXPECT_EQ(status.playback_buffered_frames, 480U);

  // stop_stream clears them.
  EXPECT_EQ(desktop_->stop_stream().playback_buffered_frames, 0U);
  EXPECT_EQ(desktop_->status().playback_buffered_frames, 0U);
}

// Each stream counts from zero: what the engine dropped or rendered for the previous one,
// and its levels, are not the next stream's (they stay readable until it starts).
TEST_F(AudioRuntimePulse, ANewStreamStartsItsPlaybackCountersAndLevelsFromZero) {
  desktop_->set_virtual_output_device(kMissingDevice);  // nothing drains: exact counts
  // 19,200 samples into 15,360, in batches the phone's send queue (16 blocks) holds whole.
  for (std::uint64_t first = 1; first <= 40; first += 10) {
    send_tone(first, 10, 48'000, 1, 0.25);
    ASSERT_TRUE(wait_frames(first + 9));
  }
  ASSERT_EQ(desktop_->status().playback_dropped_frames, 3'840U);
  phone_->shutdown_outbound_stream();
  ASSERT_TRUE(sync_until(*desktop_, [&] { return !desktop_->has_inbound_stream(); }));
  AudioStatus ended = desktop_->status();
  EXPECT_EQ(ended.frames_received, 40U);  // the finished stream's books stay readable
  EXPECT_EQ(ended.playback_dropped_frames, 3'840U);
  EXPECT_NEAR(ended.last_peak_level, 0.25F, 0.01F);

  auto stream = connect_audio_stream(
      net::SocketAddress(net::IpAddress::loopback_v4(), desktop_->bound_port()));
  ASSERT_TRUE(stream.has_value()) << stream.error().text();
  ASSERT_TRUE(phone_->install_outbound_stream(std::move(*stream), "session-next").has_value());
  ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->has_inbound_stream(); }));
  const AudioStatus fresh = desktop_->status();
  EXPECT_EQ(fresh.frames_received, 0U);
  EXPECT_EQ(fresh.playback_dropped_frames, 0U);
  EXPECT_EQ(fresh.playback_underruns, 0U);
  EXPECT_EQ(fresh.playback_frames_rendered, 0U);
  EXPECT_EQ(fresh.last_peak_level, 0.0F);
  send_tone(1, 1, 48'000, 1, 0.1);
  ASSERT_TRUE(wait_frames(1));
  EXPECT_NEAR(desktop_->status().last_peak_level, 0.1F, 0.01F);
}

// Browser phones, one after the other, playing into the virtual microphone in real time. Each
// stops sending before its end arrives (a closed tab): its last block runs the buffer dry,
// which is no underrun, and the next session's counters start from zero.
TEST(AudioRuntimePulseInbox, ABrowserPhoneThatStopsCountsNoUnderrunAndTheNextStartsAtZero) {
  VOXT_REQUIRE_PULSE_SERVER();
  auto desktop = AudioRuntime::create(test::desktop(), net::make_media_peer_address());
  ASSERT_TRUE(desktop.has_value()) << desktop.error();
  auto inbox = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
  desktop->set_media_inbox(inbox);
  ASSERT_TRUE(desktop->auto_bind_virtual_device(playback::get_output_devices()).has_value());
  const net::SocketAddress phone(net::IpAddress::loopback_v4(), 50000);
  // Frames `first`..`last` in real time.
  const auto stream = [&](std::uint64_t serial, std::uint64_t first, std::uint64_t last,
                          double amplitude) {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
      std::this_thread::sleep_until(start + (sequence - first) * 10ms);
      AudioFrameHeader header;
      header.sample_rate = 48'000;
      header.channels = 1;
      header.sequence = sequence;
      header.timestamp_ms = 10'000 + sequence * 10;
      std::vector<std::uint8_t> frame;
      ASSERT_TRUE(append_audio_frame(
          frame, header, pt::sine_pcm16(1000.0, 48'000, amplitude, sequence * 480, 480, 1)));
      inbox->offer({.peer_serial = serial, .address = phone, .frame = std::move(frame)});
      desktop->sync();
    }
  };
  for (std::uint64_t serial = 1; serial <= 2; ++serial) {
    SCOPED_TRACE(serial);
    stream(serial, 1, 1, 0.1);
    const AudioStatus first = desktop->status();
    EXPECT_EQ(first.frames_received, 1U);
    EXPECT_EQ(first.playback_underruns, 0U);
    EXPECT_EQ(first.playback_frames_rendered, 0U);  // still in pre-roll
    EXPECT_NEAR(first.last_peak_level, 0.1F, 0.01F);
    stream(serial, 2, 51, 0.5);
    // The phone went quiet: the buffer plays out and runs dry.
    ASSERT_TRUE(
        sync_until(*desktop, [&] { return desktop->status().playback_buffered_frames == 0; }));
    std::this_thread::sleep_for(200ms);
    const AudioStatus quiet = desktop->status();
    EXPECT_GT(quiet.playback_frames_rendered, 40U * 480U);
    EXPECT_EQ(quiet.playback_underruns, 0U);
    inbox->offer({.peer_serial = serial, .address = phone, .frame = {}});
    ASSERT_TRUE(sync_until(*desktop, [&] { return !desktop->has_inbound_stream(); }));
    EXPECT_EQ(desktop->status().playback_underruns, 0U);
  }
}

// One chosen device and the status it must lead to. The name becomes the test's suffix, so it must
// be unique and keep to letters, digits and underscores. An empty device means that no device is
// named.
struct OutputChoice {
  const char* name;
  std::optional<std::string> device;
  bool ready;
  std::optional<std::string> issue;
};

// Adds the parameter through WithParamInterface because the fixture already derives from
// testing::Test.
class AudioRuntimeOutputChoice : public AudioRuntimePulse,
                                 public testing::WithParamInterface<OutputChoice> {};

TEST_P(AudioRuntimeOutputChoice, ChosenDeviceSetsReadinessAndIssue) {
  const OutputChoice& c = GetParam();
  desktop_->set_virtual_output_device(c.device);
  // Read without waiting: readiness and issue must be settled when the setter returns, whatever
  // the worker later finds.
  const AudioStatus status = desktop_->status();
  EXPECT_EQ(status.virtual_device_name, c.device);
  EXPECT_EQ(status.virtual_driver_ready, c.ready);
  EXPECT_EQ(status.virtual_driver_issue, c.issue);
  // Holds for the row without a device too, so choosing no device still starts a worker.
  EXPECT_TRUE(desktop_->virtual_engine().has_worker());
}

// The last row names a device the test server does not have and still expects it ready, so
// readiness here follows from the name, in upper case as well, and not from the device being
// present.
INSTANTIATE_TEST_SUITE_P(
    Devices, AudioRuntimeOutputChoice,
    testing::Values(
        OutputChoice{"default_output", std::nullopt, false, virtual_driver_missing_issue()},
        OutputChoice{
            "speakers", std::string(pt::kSpeakersName), false,
            "Current output device `Speakers` is not Voxtrel Virtual Microphone. It can "
            "be used for playback only and cannot form the formal virtual microphone loop."},
        OutputChoice{"virtual_mic", std::string(pt::kVirtualMicName), true, std::nullopt},
        OutputChoice{"blackhole_any_case", std::string("BLACKHOLE 16ch"), true, std::nullopt}),
    [](const testing::TestParamInfo<OutputChoice>& param) { return param.param.name; });

TEST_F(AudioRuntimePulse, AutoBindPicksTheVirtualMicrophone) {
  ASSERT_TRUE(desktop_->auto_bind_virtual_device(playback::get_output_devices()).has_value());
  const AudioStatus bound = desktop_->status();
  EXPECT_EQ(bound.virtual_device_name, pt::kVirtualMicName);
  EXPECT_TRUE(bound.virtual_driver_ready);
  EXPECT_EQ(bound.virtual_driver_issue, std::nullopt);
  // Unlike the binding above, playback becoming active is waited for, as it depends on the
  // engine's worker.
  EXPECT_TRUE(sync_until(*desktop_, [&] { return desktop_->status().playback_active; }));
}

TEST_F(AudioRuntimePulse, AutoBindWithoutAVirtualDeviceFailsWithTheInstallHint) {
  // A server with no devices at all: point the queries at a socket that does not exist.
  const std::string real_server = std::getenv("PULSE_SERVER");
  // The old value was copied into a string first, since setenv may invalidate the pointer getenv
  // returned.
  ASSERT_EQ(setenv("PULSE_SERVER", "unix:/nonexistent/voxt-no-server", 1), 0);
  const auto bound = desktop_->auto_bind_virtual_device(playback::get_output_devices());
  // The variable belongs to the whole process, so it is restored before the result is checked; a
  // failed assertion further up would leave later tests without a server.
  ASSERT_EQ(setenv("PULSE_SERVER", real_server.c_str(), 1), 0);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error(),
            "Voxtrel Microphone was not detected. Create it with one click, then choose Voxtrel "
            "Microphone as the microphone in your meeting app.");
  const AudioStatus status = desktop_->status();
  EXPECT_EQ(status.virtual_device_name, std::nullopt);
  EXPECT_FALSE(status.virtual_driver_ready);
  EXPECT_EQ(status.virtual_driver_issue, bound.error());
  // Contrast with choosing no device explicitly, which does start a worker: a failed auto bind
  // leaves the engine without one.
  EXPECT_FALSE(desktop_->virtual_engine().has_worker());
}

TEST_F(AudioRuntimePulse, LocalMonitorIsReportedWhenThereIsNoVirtualDevice) {
  AudioStatus status = desktop_->set_local_playback_enabled(true);
  EXPECT_TRUE(status.local_playback_enabled);
  // Waits for the local engine to be active before sending. Its worker then drains the buffer, so
  // the test compares the format and not a buffer count.
  ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->status().local_playback_active; }));
  send_tone(1, 2, 44'100, 2, 0.25);
  ASSERT_TRUE(wait_frames(2));
  status = desktop_->status();
  // No virtual device bound: the playback fields come from the local engine.
  EXPECT_TRUE(status.playback_active);
  EXPECT_EQ(status.playback_sample_rate, 44'100U);
  EXPECT_EQ(status.playback_channels, 2U);

  status = desktop_->set_local_playback_enabled(false);
  EXPECT_FALSE(status.local_playback_enabled);
  // Checked without waiting: the local worker must be gone by the time the call that disables it
  // returns.
  EXPECT_FALSE(status.local_playback_active);
  EXPECT_FALSE(desktop_->local_engine().has_worker());
}

// The percent is the raw request, and the expected peak uses its clamped value: 50 counts as 100
// and gives 0.2 * 1.6 = 0.32, while 250 counts as 200 and gives 0.64.
struct GainCase {
  const char* name;
  std::uint16_t percent;
  double expected_peak;  // 0.2 times 1.6 * percent / 100
};

class AudioRuntimeGainTone : public AudioRuntimePulse,
                             public testing::WithParamInterface<GainCase> {};

// From the phone's send path to the virtual microphone's monitor: the tone keeps its
// frequency and is amplified by the clamped input gain.
TEST_P(AudioRuntimeGainTone, ToneArrivesAtTheVirtualMicrophoneWithTheGainApplied) {
  const GainCase& c = GetParam();
  desktop_->set_input_gain_percent(c.percent);
  ASSERT_TRUE(desktop_->auto_bind_virtual_device(playback::get_output_devices()).has_value());
  // Playback has to run before the recorder opens, or engine start-up would use up part of the
  // fixed recording time.
  ASSERT_TRUE(sync_until(*desktop_, [&] { return desktop_->status().playback_active; }));
  auto recorder = pt::MonitorRecorder::open("voxtrel_virtual_mic.monitor", 48'000);
  ASSERT_TRUE(recorder.has_value()) << recorder.error();

  // Written by the recording thread and read only after the join, so it needs no lock.
  std::expected<std::vector<float>, std::string> recorded;
  // 67,200 samples are 1.4 s at 48 kHz, 0.2 s more than the 1.2 s of tone, which leaves room for
  // latency. Until the join below, the test body must not return early: destroying a joinable
  // std::thread terminates the process. An ASSERT inside send_tone leaves only that helper.
  std::thread recording([&] { recorded = (*recorder)->read(48'000 * 14 / 10); });
  const auto start = std::chrono::steady_clock::now();
  for (std::uint64_t chunk = 0; chunk < 120; ++chunk) {
    // Deadlines are counted from the start, so a late wake-up does not delay the later chunks:
    // chunk 119 is due at 1190 ms however long the earlier ones took.
    std::this_thread::sleep_until(start + chunk * 10ms);
    send_tone(chunk + 1, 1, 48'000, 1, 0.2);
    desktop_->sync();
  }
  recording.join();
  ASSERT_TRUE(recorded.has_value()) << recorded.error();

  // Half a second, well inside the 1.2 s of tone, so the measured window need not include the
  // silence around it.
  const auto window = pt::loudest_window(*recorded, 24'000);
  const auto measured = pt::measure_tone(window, 48'000);
  RecordProperty("peak", std::to_string(measured.peak));
  EXPECT_NEAR(measured.frequency_hz, 1000.0, 20.0);
  EXPECT_NEAR(measured.peak, c.expected_peak, c.expected_peak * 0.06);
  // A sine's RMS is its peak divided by the square root of 2: 0.32 gives about 0.226, here within
  // 0.0192. Gaps in the tone could leave the peak intact but would lower this value.
  EXPECT_NEAR(measured.rms, c.expected_peak / std::numbers::sqrt2, c.expected_peak * 0.06);
}

// Even the largest expected peak, 0.64, stays below full scale, so clipping does not distort the
// comparison.
INSTANTIATE_TEST_SUITE_P(Gains, AudioRuntimeGainTone,
                         testing::Values(GainCase{"below_range_is_100", 50, 0.32},
                                         GainCase{"gain_150", 150, 0.48},
                                         GainCase{"above_range_is_200", 250, 0.64}),
                         [](const testing::TestParamInfo<GainCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace voxt::audio
