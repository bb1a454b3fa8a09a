// The whole back end driven only through the command table, as the page drives it, on the
// lab's desk host; voxtrel-phone on a phone host pairs by the code get_connection_info shows,
// streams a tone and mutes for a while, or sends its camera test pattern; the page then
// disconnects.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "app_fixture.hpp"
#include "lab_netns.hpp"
#include "voxt_media_format/little_endian.hpp"
#include "voxt_virtual_camera/frame_file.hpp"
#include "voxt_virtual_camera/jpeg_codec.hpp"

namespace voxt::app {
namespace {

using namespace std::chrono_literals;
using testing::json_of;

// A lab, the back end started on its desk host in a private data directory (no audio server, the
// frame file under a private runtime directory), and the page's command table over it.
class BackEndLab : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = lab::Lab::start();
    ASSERT_TRUE(started) << started.error();
    lab_.emplace(std::move(*started));
    data_dir_ = testing::make_temp_dir("lab");
    ::setenv("PULSE_SERVER", "unix:/nonexistent/voxt-no-server", 1);
    // The frame file's location rule starts from the runtime directory.
    std::filesystem::create_directories(data_dir_ / "run");
    ::setenv("XDG_RUNTIME_DIR", (data_dir_ / "run").c_str(), 1);
    // Created inside the desk's namespace: its sockets and threads live there.
    app_ = lab::run_in_netns(desk_ns(), [&] { return testing::start(data_dir_ / "desk"); });
    ASSERT_NE(app_, nullptr);
    dispatcher_.emplace(*app_);
  }
  void TearDown() override {
    dispatcher_.reset();
    if (app_) {
      lab::run_in_netns(desk_ns(), [&] { app_.reset(); });
    }
    ::unsetenv("XDG_RUNTIME_DIR");
    std::filesystem::remove_all(data_dir_);
  }

  std::string desk_ns() const { return lab_->desk().netns; }
  // One call inside the desk's namespace, as the page's calls are.
  std::expected<CommandResult, DispatchError> run(std::string_view name,
                                                  const nlohmann::json& args) {
    return lab::run_in_netns(desk_ns(), [&] { return dispatcher_->invoke(name, args); });
  }
  // voxtrel-phone on the phone host ph1 with `arguments`, its data directory prepared.
  lab::CommandResult run_phone(const std::string& arguments) {
    return lab_->exec("ph1", lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                                 lab::shell_quote((data_dir_ / "phone").string()) + " " +
                                 arguments + " </dev/null");
  }

  std::optional<lab::Lab> lab_;
  std::filesystem::path data_dir_;
  std::unique_ptr<DesktopApp> app_;
  std::optional<CommandDispatcher> dispatcher_;
};

TEST_F(BackEndLab, PairsByTheShownCodeCountsFramesFollowsMuteAndDisconnects) {
  auto& dispatcher = *dispatcher_;
  std::mutex seen_mutex;
  std::set<std::string> states_seen;  // guarded by seen_mutex
  std::uint64_t most_frames = 0;      // guarded by seen_mutex
  CommandJson info;
  std::atomic<bool> stop{false};
  std::atomic<bool> ready{false};
  // The page: one command thread in the desk's namespace, polling as the page does.
  auto page = lab::thread_in_netns(desk_ns(), [&] {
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
  ASSERT_EQ(code, app_->state().pairing_code());

  // The phone knows only the code; discovery finds the desk over the lab bridge.
  lab::CommandResult phone;
  std::thread phone_thread([&] {
    phone = run_phone("stream --code " + code +
                      " --source tone --duration 6 --mute-after 1 --unmute-after 2 --no-stdin");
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
  const auto after = run("disconnect_session", nullptr);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(json_of(*after)["session"]["state"], "disconnected");
  EXPECT_EQ(json_of(*after)["localDevice"]["platform"], "linux");
  const auto status = json_of(*run("get_audio_status", nullptr));
  EXPECT_FALSE(status["transportConnected"].get<bool>());
  phone_thread.join();
  EXPECT_NE(phone.output.find("session pairing -> connected"), std::string::npos) << phone.output;
  // The desktop announced itself as the Linux machine it is.
  EXPECT_NE(phone.output.find("found desktop `Voxtrel (linux)` (Linux) id desktop-"),
            std::string::npos)
      << phone.output;
}

TEST_F(BackEndLab, CameraPatternReachesStatusPreviewAndFrameFileUntilTheDisconnect) {
  const auto frame_file = camera::default_frame_file_location().file;
  const auto video_status = [&] { return json_of(*run("get_video_status", nullptr)); };
  const auto preview = [&](const nlohmann::json& after) {
    return std::get<CommandBytes>(*run("get_video_preview", {{"afterSequence", after}})).bytes;
  };

  // Before any frame the camera card's facts say what voxtrel-camera info would: no file.
  const auto setup_state = [&] {
    const auto setup = json_of(*run("get_linux_camera_setup", nullptr));
    EXPECT_EQ(setup["frameFile"], frame_file.string());
    return setup["frameState"].get<std::string>();
  };
  EXPECT_EQ(setup_state(), "missing");

  // The phone pairs by the QR text the page would show, video port included.
  const auto info = json_of(*run("get_connection_info", nullptr));
  ASSERT_TRUE(info["videoPort"].is_number()) << info.dump();
  const std::string qr =
      "voxtrel://connect?ip=" + lab_->desk().ip + "&controlPort=" + info["controlPort"].dump() +
      "&audioPort=" + info["audioPort"].dump() + "&code=" + info["pairingCode"].get<std::string>() +
      "&videoPort=" + info["videoPort"].dump();
  lab::CommandResult phone;
  std::thread phone_thread([&] {
    phone =
        run_phone("send-video --qr " + lab::shell_quote(qr) + " --pattern --fps 30 --duration 8");
  });
  // The session service drives the control channel; the video pump takes the frames.
  CommandJson status;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)run("poll_core_snapshot", nullptr);
    status = video_status();
    if (status["framesReceived"].get<std::uint64_t>() >= 30) {
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(status["framesReceived"].get<std::uint64_t>(), 30U) << status.dump();
  EXPECT_TRUE(status["transportConnected"].get<bool>());
  EXPECT_TRUE(status["streaming"].get<bool>());
  EXPECT_GT(status["bytesReceived"].get<std::uint64_t>(), 30U * 1000);
  EXPECT_EQ(status["width"], 540);
  EXPECT_EQ(status["height"], 960);
  EXPECT_GT(status["frameRate"].get<double>(), 20.0);

  // The preview is the newest frame. Frames keep coming, so a reading counts only when the
  // status said the same newest sequence before and after it.
  bool checked = false;
  for (int attempt = 0; attempt < 20 && !checked; ++attempt) {
    const auto before = video_status()["lastSequence"];
    const auto packet = preview(nullptr);
    const auto after = video_status()["lastSequence"];
    if (before != after || packet.size() <= 8) {
      continue;
    }
    const auto sequence = media_format::get_le<std::uint64_t>(packet.data());
    EXPECT_EQ(sequence, before.get<std::uint64_t>());
    auto decoder = camera::JpegDecoder::create();
    ASSERT_TRUE(decoder);
    const auto jpeg = decoder->read_header(std::span(packet).subspan(8));
    ASSERT_TRUE(jpeg) << jpeg.error();
    EXPECT_EQ(jpeg->width, 540);
    EXPECT_EQ(jpeg->height, 960);
    const auto again = preview(sequence);
    if (video_status()["lastSequence"] != before) {
      continue;  // a newer frame came in meanwhile
    }
    EXPECT_TRUE(again.empty()) << "nothing newer than the frame already drawn";
    checked = true;
  }
  EXPECT_TRUE(checked) << "no quiet moment between frames to compare the preview";

  // The camera output thread publishes into the frame file as frames come.
  auto reader = camera::FrameFileReader::open(frame_file);
  ASSERT_TRUE(reader) << reader.error();
  const auto first = reader->current_sequence();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(reader->current_sequence(), first);
  EXPECT_EQ(setup_state(), "ready");

  // The user disconnects mid-stream: the stream ends at once, the totals stay, and the video
  // connection of the phone whose session ended is closed.
  const auto frames_before = status["framesReceived"].get<std::uint64_t>();
  const auto after = run("disconnect_session", nullptr);
  ASSERT_TRUE(after) << after.error().message;
  EXPECT_EQ(json_of(*after)["session"]["state"], "disconnected");
  status = video_status();
  EXPECT_FALSE(status["streaming"].get<bool>());
  EXPECT_TRUE(status["lastSequence"].is_null());
  EXPECT_EQ(status["width"], 0);
  EXPECT_GE(status["framesReceived"].get<std::uint64_t>(), frames_before);
  EXPECT_TRUE(preview(nullptr).empty());
  const auto closed_by = std::chrono::steady_clock::now() + 5s;
  while (video_status()["transportConnected"].get<bool>() &&
         std::chrono::steady_clock::now() < closed_by) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_FALSE(video_status()["transportConnected"].get<bool>());
  phone_thread.join();
  EXPECT_NE(phone.output.find("video stream open to"), std::string::npos) << phone.output;
}

}  // namespace
}  // namespace voxt::app
