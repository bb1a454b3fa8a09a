// The phone role's native capture: the default PulseAudio source of a private server, sent
// block by block through the send path to a desktop-role receiver over loopback.
#include <gtest/gtest.h>

#include <thread>

#include "app_fixture.hpp"
#include "voxt_commands_testing/desk.hpp"
#include "voxt_driver_install_testing/private_pulse.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using testing::json_of;
using Json = nlohmann::json;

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

  const auto uri =
      "voxtrel://connect?ip=127.0.0.1&controlPort=" + std::to_string(desk->control_port()) +
      "&audioPort=" + std::to_string(desk->audio_port()) + "&code=123456";
  ASSERT_TRUE(call("connect_with_qr_uri", {{"uri", uri}}));
  std::string state;
  for (int i = 0; i < 100 && state != "connected"; ++i) {
    std::this_thread::sleep_for(20ms);
    const auto snapshot = call("poll_core_snapshot");
    ASSERT_TRUE(snapshot);
    state = json_of(*snapshot)["session"]["state"].get<std::string>();
  }
  ASSERT_EQ(state, "connected");
  ASSERT_TRUE(call("start_audio_stream",
                   {{"payload", {{"sampleRate", 48000}, {"channels", 1}, {"frameSize", 480}}}}));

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
  const auto frames = desk->tally().frames;
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(desk->tally().frames, frames) << "nothing is sent after the stop";

  phone.reset();
  desk.reset();
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace voxt::app
