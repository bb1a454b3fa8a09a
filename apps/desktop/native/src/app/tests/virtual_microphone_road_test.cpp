// The road a meeting app takes: the one-click microphone is created through the command
// table, the back end binds its sink, voxtrel-phone sends a tone, and the tone is recorded
// from the "Voxtrel Microphone" source.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <thread>

#include "app_fixture.hpp"
#include "voxt_driver_install/linux_virtual_microphone.hpp"
#include "voxt_driver_install_testing/private_pulse.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using testing::json_of;
using Json = nlohmann::json;

constexpr double kToneHz = 1000.0;
constexpr double kRate = 48000.0;

// Power of one frequency in the samples (Goertzel), relative to the whole signal's power.
double share_at(const std::vector<std::int16_t>& samples, double hz) {
  const double w = 2.0 * std::numbers::pi * hz / kRate;
  const double coeff = 2.0 * std::cos(w);
  double s1 = 0.0;
  double s2 = 0.0;
  double total = 0.0;
  for (const auto sample : samples) {
    const double x = sample / 32768.0;
    const double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
    total += x * x;
  }
  const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  return total > 0.0 ? 2.0 * power / (static_cast<double>(samples.size()) * total) : 0.0;
}

TEST(VirtualMicrophoneRoad, AToneFromThePhoneIsRecordedFromVoxtrelMicrophone) {
  driver_install::testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.start(pulse.base_script()));
  // The install writes its configuration under the test's own directory.
  ::setenv("XDG_CONFIG_HOME", pulse.config_home().c_str(), 1);
  const auto data_dir = testing::make_temp_dir("road");
  auto app = testing::start(data_dir);
  ASSERT_NE(app, nullptr);
  CommandDispatcher dispatcher(*app);
  const auto call = [&](std::string_view name, const Json& args = nullptr) {
    auto answer = dispatcher.invoke(name, args);
    EXPECT_TRUE(answer) << name << ": " << answer.error().message;
    return answer ? json_of(*answer) : CommandJson();
  };

  EXPECT_EQ(call("install_virtual_driver")["status"], "installed");
  const auto bound = call("refresh_virtual_driver_binding");
  EXPECT_EQ(bound["virtualDeviceName"], "Voxtrel Virtual Microphone");
  EXPECT_EQ(bound["virtualDriverReady"], true);
  EXPECT_TRUE(bound["virtualDriverIssue"].is_null());
  EXPECT_EQ(call("install_virtual_driver")["status"], "already_installed");

  test_support::Subprocess recorder({"/usr/bin/parec", "-d", "voxtrel_microphone", "--raw",
                                     "--format=s16le", "--rate=48000", "--channels=1",
                                     "--latency-msec=20"});
  const auto info = call("get_connection_info");
  test_support::Subprocess phone({VOXTREL_PHONE_PATH, "--data-dir", (data_dir / "phone").string(),
                                  "stream", "--address",
                                  "127.0.0.1:" + std::to_string(info["controlPort"].get<int>()),
                                  "--code", info["pairingCode"].get<std::string>(), "--source",
                                  "tone", "--tone-hz", "1000", "--duration", "3", "--no-stdin"});
  // The page's poll drives the control channel, from the one command thread.
  std::atomic<bool> phone_done{false};
  std::thread page([&] {
    while (!phone_done) {
      (void)dispatcher.invoke("poll_core_snapshot", nullptr);
      std::this_thread::sleep_for(50ms);
    }
  });
  const auto exited = phone.wait(30s);
  phone_done = true;
  page.join();
  ASSERT_EQ(exited, 0) << phone.output();
  EXPECT_GT(call("get_audio_status")["framesReceived"].get<std::uint64_t>(), 150U);
  // A null sink hands its monitor the audio in blocks: let the last one through.
  std::this_thread::sleep_for(1s);
  recorder.signal(SIGTERM);
  recorder.wait(5s);

  const auto raw = recorder.output();
  std::vector<std::int16_t> samples(raw.size() / 2);
  std::memcpy(samples.data(), raw.data(), samples.size() * 2);
  ASSERT_GT(samples.size(), 24000U) << "half a second of recording at least";
  EXPECT_GT(share_at(samples, kToneHz), 0.3) << "the tone dominates what the microphone heard";
  EXPECT_LT(share_at(samples, 700.0), 0.05);

  app.reset();
  EXPECT_TRUE(driver_install::remove_linux_virtual_microphone(
      driver_install::LinuxMicrophoneOptions{pulse.config_home(), "/etc/pulse/default.pa"}));
  ::unsetenv("XDG_CONFIG_HOME");
  std::filesystem::remove_all(data_dir);
}

TEST(VirtualMicrophoneRoad, StartUpBindsAVirtualMicrophoneThatIsAlreadyThereOnADesktopOnly) {
  driver_install::testing::PrivatePulse pulse;
  ASSERT_TRUE(pulse.start(pulse.base_script() + "load-module module-null-sink sink_name=" +
                          std::string(driver_install::kVirtualSinkName) +
                          " sink_properties='device.description=\"" +
                          std::string(driver_install::kVirtualSinkDescription) + "\"'\n"));
  const auto data_dir = testing::make_temp_dir("start-bind");
  auto phone = testing::start(data_dir / "phone", AppRole::phone_web);
  auto desk = testing::start(data_dir / "desk");
  ASSERT_TRUE(phone && desk);
  const auto status_of = [](DesktopApp& app) {
    return json_of(*CommandDispatcher(app).invoke("get_audio_status", nullptr));
  };
  // Nobody asks: the audio sync thread binds it by itself.
  EXPECT_TRUE(
      test_support::eventually([&] { return status_of(*desk)["virtualDriverReady"] == true; }, 10s))
      << status_of(*desk).dump();
  EXPECT_EQ(status_of(*desk)["virtualDeviceName"],
            std::string(driver_install::kVirtualSinkDescription));
  // A phone plays nothing: it leaves the device alone.
  const auto phone_status = status_of(*phone);
  EXPECT_TRUE(phone_status["virtualDeviceName"].is_null()) << phone_status.dump();
  EXPECT_EQ(phone_status["virtualDriverReady"], false);

  desk.reset();
  phone.reset();
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace voxt::app
