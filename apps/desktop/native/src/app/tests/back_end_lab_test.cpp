// The whole back end driven only through the command table, as the page drives it, on the
// lab's desk host; voxtrel-phone on a phone host pairs by the code get_connection_info shows,
// streams a tone and mutes for a while; the page then disconnects.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "lab_netns.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using testing::json_of;

TEST(BackEndLab, PairsByTheShownCodeCountsFramesFollowsMuteAndDisconnects) {
  auto started = lab::Lab::start();
  ASSERT_TRUE(started) << started.error();
  lab::Lab lab = std::move(*started);
  const auto desk_ns = lab.desk().netns;
  const auto data_dir = testing::make_temp_dir("lab");
  ::setenv("PULSE_SERVER", "unix:/nonexistent/voxt-no-server", 1);
  // Created inside the desk's namespace: its sockets and threads live there.
  auto app = lab::run_in_netns(desk_ns, [&] { return testing::start(data_dir / "desk"); });
  ASSERT_NE(app, nullptr);
  CommandDispatcher dispatcher(*app);

  std::mutex seen_mutex;
  std::set<std::string> states_seen;  // guarded by seen_mutex
  std::uint64_t most_frames = 0;      // guarded by seen_mutex
  CommandJson info;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  // The page: one command thread in the desk's namespace, polling as the page does.
  auto page = lab::thread_in_netns(desk_ns, [&] {
    info = json_of(*dispatcher.invoke("get_connection_info", nullptr));
    ready = true;
    while (!stop) {
      const auto snapshot = dispatcher.invoke("poll_core_snapshot", nullptr);
      const auto audio = dispatcher.invoke("get_audio_status", nullptr);
      if (snapshot && audio) {
        std::lock_guard lock(seen_mutex);
        states_seen.insert(json_of(*snapshot)["session"]["state"].get<std::string>());
        most_frames = std::max(most_frames, json_of(*audio)["framesReceived"].get<std::uint64_t>());
      }
      std::this_thread::sleep_for(80ms);
    }
  });
  while (!ready) {
    std::this_thread::sleep_for(10ms);
  }
  const auto code = info["pairingCode"].get<std::string>();
  ASSERT_EQ(code, app->state().pairing_code);

  // The phone knows only the code; discovery finds the desk over the lab bridge.
  lab::CommandResult phone;
  std::thread phone_thread([&] {
    phone = lab.exec("ph1", lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                                lab::shell_quote((data_dir / "phone").string()) +
                                " stream --code " + code +
                                " --source tone --duration 6 --mute-after 1 --unmute-after 2 "
                                "--no-stdin </dev/null");
  });
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool streamed = false;
  while (!streamed && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    std::lock_guard lock(seen_mutex);
    streamed =
        states_seen.contains("muted") && states_seen.contains("connected") && most_frames > 250;
  }
  stop = true;
  page.join();
  EXPECT_TRUE(streamed) << "frames " << most_frames;

  // The user disconnects from the desktop page.
  const auto after =
      lab::run_in_netns(desk_ns, [&] { return dispatcher.invoke("disconnect_session", nullptr); });
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(json_of(*after)["session"]["state"], "disconnected");
  const auto status = json_of(*dispatcher.invoke("get_audio_status", nullptr));
  EXPECT_FALSE(status["transportConnected"].get<bool>());
  phone_thread.join();
  EXPECT_NE(phone.output.find("session pairing -> connected"), std::string::npos) << phone.output;

  lab::run_in_netns(desk_ns, [&] { app.reset(); });
  std::filesystem::remove_all(data_dir);
}

}  // namespace
}  // namespace voxt::app
