// The phone role's native capture: the default PulseAudio source of a private server, sent
// block by block through the send path to a desktop-role receiver over loopback; and, with a
// generated source whose opening the test holds up, how the capture's lock meets an audio
// server that is slow to open.
#include "voxt_app/phone_capture.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "voxt_commands_testing/desk.hpp"
#include "voxt_driver_install_testing/private_pulse.hpp"
#include "voxt_phone/media.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using testing::json_of;
using Json = nlohmann::json;

// Follows one session from pairing to shutdown: the phone connects to the desk, opens its audio
// stream, captures, and stops. The order matters, because the capture is started only once the
// session is connected and a stream format is agreed.
TEST(PhoneWebCapture, CapturesTheDefaultSourceIntoTheSessionAndIsControlledByTheCommands) {
  driver_install::testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.start(pulse.base_script()));
  auto desk = commands::testing::Desk::start();
  ASSERT_NE(desk, nullptr);
  desk->run_in_background();
  const auto data_dir = testing::make_temp_dir("phone-capture");
  auto phone = testing::start(data_dir, AppRole::phone_web);
  ASSERT_NE(phone, nullptr);
  CommandDispatcher dispatcher(*phone);
  const auto call = [&](std::string_view name, const Json& args = nullptr) {
    return dispatcher.invoke(name, args);
  };

  // The desk's ports are read at run time and put in the link, so the phone dials this desk and no
  // fixed port is assumed.
  const auto uri =
      "voxtrel://connect?ip=127.0.0.1&controlPort=" + std::to_string(desk->control_port()) +
      "&audioPort=" + std::to_string(desk->audio_port()) + "&code=123456";
  ASSERT_TRUE(call("connect_with_qr_uri", {{"uri", uri}}));
  std::string state;
  // Polls at most 100 times with 20 ms between, so about two seconds, and leaves early once
  // connected. The assertion after the loop turns a connection that never came into a failure here
  // instead of a confusing one later.
  for (int i = 0; i < 100 && state != "connected"; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto snapshot = call("poll_core_snapshot");
    ASSERT_TRUE(snapshot);
    state = json_of(*snapshot)["session"]["state"].get<std::string>();
  }
  ASSERT_EQ(state, "connected");
  // 480 samples at 48000 Hz make a 10 ms block, which is why 50 frames at the desk stand for half
  // a second below.
  ASSERT_TRUE(call("start_audio_stream",
                   {{"payload", {{"sampleRate", 48000}, {"channels", 1}, {"frameSize", 480}}}}));

  // A rate other than the stream's 48000 is refused by the command itself, not by the argument
  // parsing. The good start further down shows that the refusal leaves the capture usable.
  const auto wrong_rate = call("start_ios_native_capture", {{"sampleRate", 44100}});
  ASSERT_FALSE(wrong_rate);
  EXPECT_EQ(wrong_rate.error().kind, DispatchFailure::command_error);
  EXPECT_EQ(json_of(*call("request_ios_microphone_permission")), true);
  EXPECT_TRUE(call("activate_ios_audio_session"));
  ASSERT_TRUE(call("start_ios_native_capture", {{"sampleRate", 48000}}));
  EXPECT_EQ(json_of(*call("ios_native_capture_active")), true);
  EXPECT_EQ(json_of(*call("ios_native_capture_desired")), true);
  // Half a second of 10 ms blocks arrives at the desk.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The deadline only bounds a failing run; a working one leaves as soon as the fiftieth frame is
  // counted.
  while (desk->tally().frames < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(desk->tally().frames, 50U);
  EXPECT_EQ(desk->tally().gaps, 0U);
  EXPECT_EQ(json_of(*call("resume_ios_native_capture")), true) << "running: stays running";

  ASSERT_TRUE(call("stop_ios_native_capture"));
  EXPECT_EQ(json_of(*call("ios_native_capture_active")), false);
  EXPECT_EQ(json_of(*call("ios_native_capture_desired")), false);
  EXPECT_EQ(json_of(*call("resume_ios_native_capture")), false) << "not wanted: not started";
  // Frames written before the stop may still be on their way to the desk: let them land first.
  std::this_thread::sleep_for(150ms);
  // The count is taken after the settling pause, so a change during the next 200 ms can only come
  // from a capture that is still sending.
  const auto frames = desk->tally().frames;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desk->tally().frames, frames) << "nothing is sent after the stop";

  // Both ends are destroyed before the directory the phone was started on is deleted.
  phone.reset();
  desk.reset();
  std::filesystem::remove_all(data_dir);
}

// A tone that counts its reads and tells when it is closed.
class WatchedSource final : public phone::AudioSource {
 public:
  // Only references are kept, so the test's counters must outlive the source; they still hold
  // their values after the capture has destroyed it.
  WatchedSource(std::atomic<int>& reads, std::atomic<bool>& closed)
      : reads_(reads), closed_(closed) {}
  // Destruction is the only thing that sets the flag, so a true value proves that the capture let
  // go of the source.
  ~WatchedSource() override { closed_ = true; }
  std::expected<bool, std::string> read(std::span<std::int16_t> frame) override {
    // Counted before the tone is produced, so zero means that no read was even attempted.
    ++reads_;
    return tone_.read(frame);
  }
  std::string describe() const override { return "watched tone"; }

 private:
  phone::ToneSource tone_{440.0F, 0.5F};
  std::atomic<int>& reads_;
  std::atomic<bool>& closed_;
};

struct OpeningCase {
  const char* name;
  bool stop_while_opening;
};

class PhoneCaptureOpening : public ::testing::TestWithParam<OpeningCase> {};

// Holds a start inside the source's opening and meanwhile queries the capture from another thread,
// stopping it too in one of the cases. Two promises fix the order, so the overlap does not depend
// on timing.
TEST_P(PhoneCaptureOpening, QueriesAndStopDoNotWaitForTheSourceAndAStopWins) {
  const OpeningCase& c = GetParam();
  auto state = commands::create_app_state(
      protocol::mobile_device("phone-1", "Test Phone", protocol::DevicePlatform::Linux), "000000");
  ASSERT_TRUE(state) << state.error();
  // `opening` tells the test that the opener has been entered, and `release` lets it go on. A
  // promise can be set only once, so a second opening would throw here.
  std::promise<void> opening;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> reads{0};
  std::atomic<bool> closed{false};
  // Declared after the promises and counters its opener refers to, so it is destroyed before them.
  PhoneCapture capture(**state,
                       [&]() -> std::expected<std::unique_ptr<phone::AudioSource>, std::string> {
                         opening.set_value();
                         released.wait();  // an audio server that takes its time
                         return std::make_unique<WatchedSource>(reads, closed);
                       });

  // Written by the starter thread and read only after the join, so it needs no lock.
  std::expected<void, std::string> started;
  std::thread starter([&] { started = capture.start(48000); });
  ASSERT_EQ(opening.get_future().wait_for(5s), std::future_status::ready);
  // Runs on its own thread so that a held lock shows up as a five-second time-out rather than
  // hanging the test. Both answers are taken before the stop, so they are the same in both cases:
  // wanted, but not yet running.
  auto meanwhile = std::async(std::launch::async, [&] {
    const std::pair answers{capture.desired(), capture.active()};
    if (c.stop_while_opening) {
      capture.stop();
    }
    return answers;
  });
  // The result is kept and judged later, because the source must be released and the starter
  // joined whether or not the queries answered in time.
  const bool answered = meanwhile.wait_for(5s) == std::future_status::ready;
  release.set_value();
  starter.join();
  EXPECT_TRUE(answered) << "the capture's lock was held while the source opened";
  EXPECT_EQ(meanwhile.get(), std::pair(true, false));
  // A start overtaken by a stop still counts as a success, so this holds in both cases.
  ASSERT_TRUE(started) << started.error();

  if (c.stop_while_opening) {
    // The newer wish stands: nothing runs, and the source was closed unread.
    EXPECT_FALSE(capture.desired());
    EXPECT_FALSE(capture.active());
    EXPECT_TRUE(closed);
    EXPECT_EQ(reads, 0);
  } else {
    EXPECT_TRUE(capture.desired());
    // Reads need not have begun when start returns, so the first one is waited for.
    EXPECT_TRUE(test_support::eventually([&] { return reads > 0; }));
    capture.stop();
    // Checked without waiting: the source must already be destroyed when stop returns.
    EXPECT_TRUE(closed);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, PhoneCaptureOpening,
                         ::testing::Values(OpeningCase{"undisturbed", false},
                                           OpeningCase{"stopped_while_opening", true}),
                         [](const ::testing::TestParamInfo<OpeningCase>& param) {
                           return param.param.name;
                         });

}  // namespace
}  // namespace voxt::app
