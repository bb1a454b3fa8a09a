// Start-up: the identity it keeps, the role's device, and the ports it announces when the
// preferred ones are taken.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "app_fixture.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_net/tcp.hpp"

namespace voxt::app {
namespace {

using testing::json_of;

// Returns the raw bytes, untrimmed, so comparisons against it also catch a stray newline. A file
// that can't be opened yields an empty string, and the comparison fails instead of the test
// crashing.
std::string read(const std::filesystem::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The temporary from `lock()` lives until the end of the return expression, so the id is read
// before it goes.
std::string local_device_id(DesktopApp& app) {
  return app.state().connection.lock()->snapshot().local_device.device_id;
}

TEST(StartUp, DeviceIdFileIsReadTrimmedOrCreatedAndKept) {
  const auto dir = testing::make_temp_dir("start");
  {
    // The unnamed stream is destroyed at the semicolon, which flushes and closes the file before
    // start-up reads it. The leading space and the newline are there to be trimmed.
    std::ofstream(dir / "device_id") << " desktop-0123456789ab\n";
    auto app = testing::start(dir);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(local_device_id(*app), "desktop-0123456789ab");
  }
  // With the file gone, the next start has to take the creating path.
  std::filesystem::remove(dir / "device_id");
  std::string created;
  {
    auto app = testing::start(dir);
    ASSERT_NE(app, nullptr);
    created = local_device_id(*app);
    EXPECT_TRUE(std::regex_match(created, std::regex("desktop-[0-9a-f]{12,16}"))) << created;
    // An exact match: a created id is written without a trailing newline.
    EXPECT_EQ(read(dir / "device_id"), created);
    const auto device = app->state().connection.lock()->snapshot().local_device;
    EXPECT_EQ(device.device_name, "Voxtrel (linux)");
    EXPECT_EQ(device.platform, protocol::DevicePlatform::Linux);
    EXPECT_TRUE(std::regex_match(app->state().pairing_code(), std::regex("[0-9]{6}")));
  }
  {
    // The app that created the id went out of scope above, so this value can only come from the
    // data directory.
    auto again = testing::start(dir);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(local_device_id(*again), created);
  }
  // A data directory that cannot be made: start-up still succeeds, with an id for this run.
  std::ofstream(dir / "blocker") << "a file where a directory should be";
  // `blocker` is a regular file, so no directory can be made beneath it, even when the tests run
  // as root, which a permission bit would not stop.
  auto unwritable = testing::start(dir / "blocker" / "data");
  ASSERT_NE(unwritable, nullptr);
  EXPECT_TRUE(local_device_id(*unwritable).starts_with("desktop-"));
  unwritable.reset();
  std::filesystem::remove_all(dir);
}

TEST(StartUp, PhoneWebRoleIsAnIosPhoneWithItsOwnIdFile) {
  const auto dir = testing::make_temp_dir("phone");
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  auto phone = start_desktop_app(StartOptions{AppRole::phone_web, ""});
  ::unsetenv("XDG_DATA_HOME");
  // Checked only after the variable is unset: a failed assertion returns from the test at once and
  // would leave the process-wide setting to later tests.
  ASSERT_TRUE(phone) << phone.error();
  EXPECT_EQ((*phone)->target_platform(), "ios");
  EXPECT_NE((*phone)->phone_capture(), nullptr);
  const auto device = (*phone)->state().connection.lock()->snapshot().local_device;
  EXPECT_EQ(device.device_name, "Voxtrel Linux Phone");
  EXPECT_EQ(device.platform, protocol::DevicePlatform::Ios);
  EXPECT_EQ(device.role, protocol::DeviceRole::Mobile);
  EXPECT_TRUE(device.device_id.starts_with("ios-"));
  EXPECT_EQ(read(dir / "voxtrel-phone-web" / "device_id"), device.device_id);
  CommandDispatcher dispatcher(**phone);
  EXPECT_EQ(json_of(*dispatcher.invoke("app_overview", nullptr))["targetPlatform"], "ios");
  // A phone has no listener of its own: no audio, no video port.
  EXPECT_FALSE((*phone)->state().audio->lock()->listener_active());
  EXPECT_FALSE((*phone)->state().video->lock()->bound_port());
  EXPECT_TRUE(json_of(*dispatcher.invoke("get_connection_info", nullptr))["videoPort"].is_null());
  // `phone` is an expected holding a pointer: `->reset()` destroys the app itself, before its
  // directory is removed.
  phone->reset();
  std::filesystem::remove_all(dir);
}

TEST(StartUp, TakenPortsFallBackAndTheAnnouncedPortsFollow) {
  // Hold the preferred ports (all interfaces, as the runtimes bind them).
  auto control = net::TcpListener::bind(net::SocketAddress(net::IpAddress::v4(0, 0, 0, 0), 38218));
  auto audio = net::TcpListener::bind(net::SocketAddress(net::IpAddress::v4(0, 0, 0, 0), 38219));
  auto video = net::TcpListener::bind(net::SocketAddress(net::IpAddress::v4(0, 0, 0, 0), 38220));
  // The listeners are named locals so that they hold the ports until the test ends. If something
  // else on the machine already has one, the test stops here.
  ASSERT_TRUE(control && audio && video);
  const auto dir = testing::make_temp_dir("ports");
  auto app = testing::start(dir);
  ASSERT_NE(app, nullptr);
  auto& state = app->state();
  const auto announced = state.discovery.lock()->services();
  const auto bound_control = state.control.lock()->bound_port();
  const auto bound_audio = state.audio->lock()->bound_port();
  const auto bound_video = state.video->lock()->bound_port();
  // Both are dereferenced below, so an empty one must end the test here.
  ASSERT_TRUE(bound_control && bound_video);
  EXPECT_NE(*bound_video, 38220);
  EXPECT_EQ(announced.video_port, bound_video);
  EXPECT_NE(*bound_control, 38218);
  EXPECT_NE(bound_audio, 38219);
  EXPECT_EQ(announced.control_port, *bound_control);
  EXPECT_EQ(announced.audio_port, bound_audio);
  CommandDispatcher dispatcher(*app);
  // The same ports again as the page sees them: the command must report what was bound, not the
  // preferred numbers.
  const auto info = json_of(*dispatcher.invoke("get_connection_info", nullptr));
  EXPECT_EQ(info["controlPort"], *bound_control);
  EXPECT_EQ(info["audioPort"], bound_audio);
  EXPECT_EQ(info["videoPort"], *bound_video);
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace voxt::app
