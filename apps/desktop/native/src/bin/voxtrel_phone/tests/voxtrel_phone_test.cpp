// voxtrel-phone as a child process against a real desktop-role receiver in this process, over
// loopback inside the test's private network namespace. The receiver counts frames and checks
// that sequence numbers never skip.
#include <gtest/gtest.h>
#include <poll.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "voxt_commands/identity.hpp"
#include "voxt_commands/pairing_commands.hpp"
#include "voxt_commands_testing/desk.hpp"
#include "voxt_media_format/video_frame.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/subprocess.hpp"

namespace voxt::phone::testing {
namespace {

using namespace std::chrono_literals;
using commands::testing::Desk;
using protocol::SessionState;
using test_support::Subprocess;

namespace fs = std::filesystem;

// Looks at the desk's tally every 10 ms for at most 5 s and succeeds from the 11th frame on. On a
// timeout it returns false rather than failing by itself, so the caller has to assert on the
// result.
bool eventually_frames(Desk& desk) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (desk.tally().frames > 10) {
      return true;
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Gives a test its own data directory and, if it asks for one, a desk. The desk pointer stays null
// until start_desk is called, and qr and desk_reaches dereference it, so start_desk has to come
// first.
class VoxtrelPhone : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a mutable string that
    // outlives the call. The pointer it returns points into that string, and the path copies it
    // before the string goes away.
    std::string pattern = (fs::temp_directory_path() / "voxtrel-phone-XXXXXX").string();
    data_dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    desk_.reset();
    fs::remove_all(data_dir_);
  }

  // Returns void because ASSERT_NE can only be used in a function that does.
  void start_desk() {
    desk_ = Desk::start();
    ASSERT_NE(desk_, nullptr);
    desk_->run_in_background();
  }

  // Puts --data-dir ahead of the command, so the device identity the phone stores lands in the
  // temporary directory and goes away with it in TearDown.
  std::vector<std::string> args(std::vector<std::string> rest) {
    std::vector<std::string> all = {VOXTREL_PHONE_PATH, "--data-dir", data_dir_.string()};
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  }

  // Reads both ports from the running desk. The default code is the one that a desk started
  // without options accepts; a test of refusal passes another. The link carries no video port,
  // which is why send-video is given one as an option.
  std::string qr(std::string code = "123456") {
    return "voxtrel://connect?ip=127.0.0.1&controlPort=" + std::to_string(desk_->control_port()) +
           "&audioPort=" + std::to_string(desk_->audio_port()) + "&code=" + code;
  }

  // Polls because the desk works in the background and may change state shortly after the phone
  // has printed something or exited. A state shorter than the 10 ms between two looks can be
  // missed, so wait only for states that last, such as the half second of scheduled mute.
  bool desk_reaches(SessionState state, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (desk_->snapshot().session.state == state) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  fs::path data_dir_;
  std::unique_ptr<Desk> desk_;
};

TEST_F(VoxtrelPhone, HelpAndUsageErrors) {
  Subprocess help(args({"--help"}));
  EXPECT_EQ(help.wait(), 0);
  for (const auto* text : {"list", "stream", "send-video", "Exit status"}) {
    EXPECT_TRUE(help.output_contains(text)) << text;
  }
  // Each list must end in status 2, which keeps usage errors apart from the 3 of a failed
  // connection. The empty list still passes the program path and --data-dir, so it tests a run
  // with no command.
  const std::vector<std::vector<std::string>> bad = {
      {},
      {"dance"},
      {"stream", "--qr", "x", "--address", "127.0.0.1"},
      {"stream", "--source", "radio"},
      {"stream", "--stall-ms", "100"},
      {"send-video"},
  };
  for (const auto& rest : bad) {
    Subprocess run(args(rest));
    // The message guards against the empty list, on which front() would be undefined.
    EXPECT_EQ(run.wait(), 2) << (rest.empty() ? "" : rest.front());
  }
}

TEST_F(VoxtrelPhone, StreamsAToneByQrWithoutGaps) {
  start_desk();
  Subprocess phone(args({"stream", "--qr", qr(), "--source", "tone", "--level", "-6", "--duration",
                         "1", "--no-stdin"}));
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  const auto tally = desk_->tally();
  // A frame lasts 10 ms, so one second makes 100 of them, numbered from 1.
  EXPECT_EQ(tally.frames, 100U);
  EXPECT_EQ(tally.gaps, 0U);
  EXPECT_EQ(tally.first_sequence, 1U);
  EXPECT_EQ(tally.last_sequence, 100U);
  // A level of -6 dBFS is 10^(-6/20), about 0.501 of full scale.
  EXPECT_NEAR(tally.peak, 0.5F, 0.01F);
  EXPECT_TRUE(desk_reaches(SessionState::Disconnected));
  const auto out = phone.output();
  EXPECT_NE(out.find("session pairing -> connected"), std::string::npos) << out;
  EXPECT_NE(out.find("100 frames captured, 100 sent (sequence 1..100)"), std::string::npos) << out;
  EXPECT_NE(out.find("disconnected"), std::string::npos);
  // The phone kept its identity in the data directory.
  std::ifstream id_file(data_dir_ / "device_id");
  std::string id;
  id_file >> id;
  // A missing or empty file leaves the string empty, and the prefix check then fails.
  EXPECT_TRUE(id.starts_with("linux-")) << id;
  EXPECT_NE(out.find(id), std::string::npos);
}

TEST_F(VoxtrelPhone, AddressWithCodeAndSimulatedNetworkTrouble) {
  start_desk();
  Subprocess phone(
      args({"stream", "--address", "127.0.0.1:" + std::to_string(desk_->control_port()), "--code",
            "123456", "--source", "clicks", "--click-period-ms", "100", "--duration", "1.5",
            "--jitter-ms", "25", "--stall-every-ms", "400", "--stall-ms", "150", "--no-stdin"}));
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  const auto tally = desk_->tally();
  // The jitter and the 150 ms stalls may delay frames but must not drop them: 1.5 s still gives
  // 150 frames, ending at sequence 150.
  EXPECT_EQ(tally.frames, 150U);
  EXPECT_EQ(tally.gaps, 0U);
  EXPECT_EQ(tally.last_sequence, 150U);
  EXPECT_NEAR(tally.peak, 0.5F, 0.01F);
}

TEST_F(VoxtrelPhone, WithoutACodeItWaitsForTheDesktopUserPastItsTimeout) {
  start_desk();
  // Set before the phone starts, so that its request is held for an answer. The lock is a
  // temporary and is released at the end of this statement, before the phone connects.
  desk_->state().control.lock()->set_approval_required(true);
  Subprocess phone(
      args({"stream", "--address", "127.0.0.1:" + std::to_string(desk_->control_port()),
            "--audio-port", std::to_string(desk_->audio_port()), "--source", "tone", "--duration",
            "0.5", "--timeout", "1", "--no-stdin"}));
  ASSERT_TRUE(phone.wait_for_output("waiting for the desktop to allow this phone"))
      << phone.output();
  std::optional<commands::PendingPairing> held;
  // The predicate stores what it finds, so once this passes the request is at hand for the loop
  // and for the answer below.
  ASSERT_TRUE(test_support::eventually(
      [&] { return (held = commands::get_pending_pairing(desk_->state())).has_value(); }));
  // Longer than the phone's --timeout: a held request is waited for all the same.
  while (held->waited_ms < 1500) {
    std::this_thread::sleep_for(50ms);
    // The loop condition reads the waiting time from this value, so it has to be fetched again on
    // each pass. If the request were gone, the assertion below would end the test before the empty
    // optional is dereferenced.
    held = commands::get_pending_pairing(desk_->state());
    ASSERT_TRUE(held);
  }
  ASSERT_TRUE(commands::answer_pending_pairing(desk_->state(), held->pending_id, true));
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  // These 50 frames are the full 0.5 s: the time spent waiting for approval does not count against
  // --duration.
  EXPECT_EQ(desk_->tally().frames, 50U);
}

TEST_F(VoxtrelPhone, WrongCodeIsRefused) {
  start_desk();
  Subprocess phone(args({"stream", "--qr", qr("000000"), "--source", "tone", "--no-stdin"}));
  EXPECT_EQ(phone.wait(), 3) << phone.output();
  // The desktop answers and closes at once; the phone normally meets both together and reports
  // the lost connection, or, should it read in between, the rejection itself.
  EXPECT_TRUE(phone.output_contains("与对端的控制连接已断开，请重新连接。") ||
              phone.output_contains("The pairing code is invalid or expired."))
      << phone.output();
  EXPECT_EQ(desk_->tally().frames, 0U);
  // A refused phone must leave no session behind on the desk, besides sending no audio.
  EXPECT_EQ(desk_->snapshot().session.session_id, std::nullopt);
}

TEST_F(VoxtrelPhone, NobodyListening) {
  // The test counts on nothing listening on port 1, so the attempt fails without a desk having
  // been started.
  Subprocess refused(
      args({"stream", "--address", "127.0.0.1:1", "--source", "tone", "--no-stdin"}));
  EXPECT_EQ(refused.wait(), 3);
  EXPECT_TRUE(refused.output_contains("not connected: ")) << refused.output();

  Subprocess list(args({"list", "--wait", "0.5"}));
  EXPECT_EQ(list.wait(), 3);
  EXPECT_TRUE(list.output_contains("no desktop found")) << list.output();

  // The link is malformed, yet the status is 3 as for a failed connection, not the 2 of a usage
  // error.
  Subprocess bad_qr(args({"stream", "--qr", "voxtrel://pair?ip=1.2.3.4", "--source", "tone"}));
  EXPECT_EQ(bad_qr.wait(), 3);
  EXPECT_TRUE(bad_qr.output_contains("这不是有效的 Voxtrel 桌面二维码。")) << bad_qr.output();
}

TEST_F(VoxtrelPhone, MuteByScheduleAndByStdin) {
  start_desk();
  // Runs without --no-stdin, since the commands written below have to be read. The schedule mutes
  // from 0.3 s to 0.8 s.
  Subprocess phone(args({"stream", "--qr", qr(), "--source", "tone", "--duration", "2",
                         "--mute-after", "0.3", "--unmute-after", "0.8"}));
  ASSERT_TRUE(desk_reaches(SessionState::Muted));
  // Having seen Muted first, this can only be met by the scheduled unmute, not by the state right
  // after pairing.
  ASSERT_TRUE(desk_reaches(SessionState::Connected));
  ASSERT_TRUE(phone.wait_for_output("unmuted"));
  phone.write_stdin("m\n");
  ASSERT_TRUE(desk_reaches(SessionState::Muted));
  phone.write_stdin("q\n");
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  const auto tally = desk_->tally();
  EXPECT_EQ(tally.gaps, 0U);
  // Muted time still sends frames, so the count follows the clock: stdin is used only after the
  // unmute at 0.8 s, hence more than 80 frames, and q ends the run before its 2 s are over, hence
  // fewer than 200.
  EXPECT_GT(tally.frames, 80U);
  EXPECT_LT(tally.frames, 200U);
  EXPECT_TRUE(phone.output_contains("muted: sending silence"));
  EXPECT_TRUE(desk_reaches(SessionState::Disconnected));
}

TEST_F(VoxtrelPhone, CtrlCStopsAudioThenDisconnects) {
  start_desk();
  // With no duration given, the tone runs until the signal.
  Subprocess phone(args({"stream", "--qr", qr(), "--source", "tone", "--no-stdin"}));
  ASSERT_TRUE(phone.wait_for_output("audio stream open"));
  std::this_thread::sleep_for(500ms);
  phone.signal(SIGINT);
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  EXPECT_TRUE(desk_reaches(SessionState::Disconnected));
  const auto tally = desk_->tally();
  EXPECT_GT(tally.frames, 20U);
  EXPECT_EQ(tally.gaps, 0U);
  // Numbers start at 1, so the last one equals the count only if no frame in between was lost.
  EXPECT_EQ(tally.last_sequence, tally.frames);
}

TEST_F(VoxtrelPhone, DesktopEndingTheSessionIsReported) {
  start_desk();
  Subprocess phone(args({"stream", "--qr", qr(), "--source", "tone", "--no-stdin"}));
  ASSERT_TRUE(phone.wait_for_output("audio stream open"));
  // Ends the session only once audio is really flowing, not merely after the stream was opened.
  ASSERT_TRUE(eventually_frames(*desk_));
  {
    // The block limits both locks to the sending of the message. They are released before the wait
    // for the phone, so the desk can take them again meanwhile.
    auto& state = desk_->state();
    auto manager = state.connection.lock();
    auto control = state.control.lock();
    auto envelope =
        manager->request_disconnect(net::wall_clock_ms(), std::string("desktop_closed"));
    ASSERT_TRUE(envelope);
    ASSERT_NE(control->peer(), nullptr);
    ASSERT_TRUE(control->peer()->send(*envelope));
  }
  // Status 5 tells a session ended by the desktop from the 0 of a run that the phone ended itself.
  EXPECT_EQ(phone.wait(), 5) << phone.output();
  EXPECT_TRUE(phone.output_contains("the desktop ended the session")) << phone.output();
}

TEST_F(VoxtrelPhone, WavFileIsResampledToWholeFrames) {
  start_desk();
  // Half a second of 44.1 kHz stereo at half scale.
  const auto wav = data_dir_ / "half.wav";
  {
    std::ofstream out(wav, std::ios::binary);
    const std::uint32_t frames = 22050;
    // Writes the lowest bytes of the value first, as WAV wants: 44100, or 0xAC44, in four bytes
    // becomes 44 AC 00 00.
    auto put = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) {
        out.put(static_cast<char>(value >> (8 * i)));
      }
    };
    out.write("RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the format chunk and 8
    // for the data header make 36, plus 22050 * 4 = 88200 bytes of samples.
    put(36 + frames * 4, 4);
    out.write("WAVEfmt ", 8);
    put(16, 4);
    put(1, 2);
    put(2, 2);
    put(44100, 4);
    put(44100 * 4, 4);
    put(4, 2);
    put(16, 2);
    out.write("data", 4);
    put(frames * 4, 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
      // 16384 of 32768 is half scale, hence the peak of 0.5 below. The cast turns -16384 into
      // 0xC000, of which both bytes are written.
      put(i % 2 == 0 ? 16384 : static_cast<std::uint16_t>(-16384), 2);
      put(i % 2 == 0 ? 16384 : static_cast<std::uint16_t>(-16384), 2);
    }
  }
  Subprocess phone(args({"stream", "--qr", qr(), "--wav", wav.string(), "--no-stdin"}));
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  // 22050 samples at 44.1 kHz last 0.5 s, which is 50 whole frames after resampling.
  EXPECT_EQ(desk_->tally().frames, 50U);
  EXPECT_EQ(desk_->tally().gaps, 0U);
  EXPECT_NEAR(desk_->tally().peak, 0.5F, 0.01F);
}

TEST_F(VoxtrelPhone, SendsJpegImagesAsVideoFrames) {
  start_desk();
  // The desk has no video runtime yet: a raw listener reads what arrives.
  auto listener = *net::TcpListener::bind(net::SocketAddress(net::IpAddress::loopback_v4(), 0));
  const auto jpeg_path = data_dir_ / "frame.jpg";
  const std::vector<std::uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x03, 0xC0,
                                          0x02, 0x1C, 0x01, 0x01, 0x11, 0x00, 0xFF, 0xD9};
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the phone opens it.
  std::ofstream(jpeg_path, std::ios::binary)
      .write(reinterpret_cast<const char*>(jpeg.data()), static_cast<std::streamsize>(jpeg.size()));
  // One image with a count of 3 is sent three times. The listener was bound to port 0, so the port
  // the system chose has to be passed on.
  Subprocess phone(args({"send-video", "--qr", qr(), "--jpeg", jpeg_path.string(), "--frames", "3",
                         "--fps", "20", "--video-port", std::to_string(*listener.port())}));
  // Bounds the wait for the connection to 10 s, so a phone that never connects fails the test
  // instead of blocking it in accept.
  pollfd entry{listener.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&entry, 1, 10000), 1) << phone.output();
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted);
  (void)accepted->stream.set_read_timeout(5000ms);
  std::vector<std::uint8_t> received;
  std::uint8_t chunk[1024];
  for (;;) {
    auto got = accepted->stream.read(std::span(chunk));
    // The end of the stream and a failed read, such as one past the 5 s timeout, both end the
    // loop; the size check below then catches a short delivery.
    if (!got || *got == 0) {
      break;
    }
    received.insert(received.end(), chunk, chunk + *got);
  }
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  const std::size_t frame_size = video::kVideoFrameHeaderSize + jpeg.size();
  // Frames follow each other with nothing in between, each a header and the image, so frame i
  // starts at i * frame_size.
  ASSERT_EQ(received.size(), 3 * frame_size);
  for (std::uint64_t i = 0; i < 3; ++i) {
    const auto* frame = received.data() + i * frame_size;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(frame), 4), "VXVF");
    // Two bytes, low one first: 540 is 2 * 256 + 28, so they hold 28 and 2.
    EXPECT_EQ(frame[6] | (frame[7] << 8), 540);
    EXPECT_EQ(frame[8] | (frame[9] << 8), 960);
    EXPECT_EQ(frame[10], i + 1);  // sequence, low byte
    // Comparing a single byte is enough because the image is only 17 bytes long.
    EXPECT_EQ(frame[26], jpeg.size());
    EXPECT_TRUE(std::equal(jpeg.begin(), jpeg.end(), frame + video::kVideoFrameHeaderSize));
  }
  // With no audio stream beside it, the video run ends the session itself.
  EXPECT_TRUE(desk_reaches(SessionState::Disconnected));
}

TEST_F(VoxtrelPhone, MicrophoneThroughPulseAudio) {
  if (std::getenv("PULSE_SERVER") == nullptr) {
    GTEST_SKIP() << "no test audio server (tests/pulse/pulse_server.sh)";
  }
  start_desk();
  // A 1 kHz tone at -6 dBFS played into the virtual microphone sink; its monitor is the mic.
  const auto tone = (data_dir_ / "tone.wav").string();
  // The tone lasts 4 s so that it outlasts the phone's start and its 1.5 s of capture.
  Subprocess make_tone({"/usr/bin/sox", "-q", "-n", "-r", "48000", "-c", "2", "-b", "16", tone,
                        "synth", "4", "sine", "1000", "vol", "0.5"});
  ASSERT_EQ(make_tone.wait(), 0);
  Subprocess player({"/usr/bin/paplay", "-d", "voxtrel_virtual_mic", tone});
  Subprocess phone(args({"stream", "--qr", qr(), "--source", "mic", "--device",
                         "voxtrel_virtual_mic.monitor", "--duration", "1.5", "--no-stdin"}));
  ASSERT_EQ(phone.wait(), 0) << phone.output();
  const auto tally = desk_->tally();
  EXPECT_EQ(tally.frames, 150U);
  EXPECT_EQ(tally.gaps, 0U);
  // Silence would give the same 150 frames, so only the peak shows that the tone came through. The
  // bound sits well below the 0.5 that was played.
  EXPECT_GT(tally.peak, 0.3F) << phone.output();
  (void)player.wait(10s);
}

}  // namespace
}  // namespace voxt::phone::testing
