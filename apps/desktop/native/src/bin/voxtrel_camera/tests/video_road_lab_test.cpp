// The whole camera road across the lab: voxtrel-phone on a phone host pairs by QR text and sends
// its moving test pattern; on the desk host a receiver built from the back-end library the way
// start-up combines it (control runtime, video runtime behind its mutex with the video pump
// thread, the frame-file camera behind its own mutex fed by the camera output thread through the
// queue of capacity one) takes the frames; voxtrel-camera then reads the frame file.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "lab_netns.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_video_runtime/video_runtime.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"
#include "voxt_virtual_camera/jpeg_codec.hpp"

namespace voxt::video {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The desk host: what start-up builds, minus audio and discovery.
class VideoDesk {
 public:
  // Builds the services in dependency order and starts the threads that drive them. It returns a
  // value, so gtest's ASSERT macros cannot be used here: each failure is recorded with ADD_FAILURE
  // and a null pointer tells the caller to stop.
  static std::unique_ptr<VideoDesk> start(const fs::path& frame_file) {
    // The constructor is private, so std::make_unique could not call it.
    auto desk = std::unique_ptr<VideoDesk>(new VideoDesk);
    auto control = control::ControlRuntime::create(desk->manager_, "246810", desk->media_peer_);
    if (!control) {
      ADD_FAILURE() << control.error();
      return nullptr;
    }
    desk->control_.emplace(std::move(*control));
    auto backend = camera::FrameFileBackend::create(camera::FrameFileLocation{frame_file, true});
    if (!backend) {
      ADD_FAILURE() << backend.error();
      return nullptr;
    }
    auto camera = std::make_shared<SharedVirtualCamera>(
        std::make_unique<camera::FrameFileBackend>(std::move(*backend)));
    // The same queue goes to the output thread and to the video runtime, and so does the camera;
    // with separate objects, frames would never cross from one to the other.
    auto queue = std::make_shared<FrameQueue>();
    desk->output_.emplace(queue, camera);
    auto runtime =
        VideoRuntime::create(protocol::DeviceRole::Desktop, desk->media_peer_, camera, queue);
    if (!runtime) {
      ADD_FAILURE() << runtime.error();
      return nullptr;
    }
    desk->video_ = std::make_shared<commands::Guarded<VideoRuntime>>(std::move(*runtime));
    desk->video_sync_ = run_video_pump(desk->video_);
    // The thread keeps a plain pointer to the desk. That pointer stays valid when the unique_ptr
    // is moved to the caller, because the object itself does not move, and the thread is joined
    // before the members it uses are destroyed.
    desk->control_sync_ = std::jthread([desk = desk.get()](std::stop_token stop) {
      while (!stop.stop_requested()) {
        {
          // The inner block releases the mutex before the sleep, so it is held only for the sync
          // itself.
          std::lock_guard lock(desk->control_mutex_);
          (void)desk->control_->sync(desk->manager_, net::wall_clock_ms());
        }
        std::this_thread::sleep_for(10ms);
      }
    });
    return desk;
  }

  // The returned lock holds the runtime's mutex for as long as it lives: to the end of the
  // expression when used as a temporary, to the end of the scope when named. Keep it short, since
  // the pump thread needs the same runtime.
  commands::Guarded<VideoRuntime>::Lock video() { return video_->lock(); }

 private:
  VideoDesk()
      : manager_(protocol::desktop_device("lab-video-desk", "Lab Video Desk",
                                          protocol::DevicePlatform::Linux)) {}

  std::mutex control_mutex_;
  core::ConnectionManager manager_;  // guarded by control_mutex_
  net::SharedMediaPeerAddress media_peer_ = net::make_media_peer_address();
  std::optional<control::ControlRuntime> control_;  // guarded by control_mutex_
  std::optional<CameraOutputThread> output_;
  std::shared_ptr<commands::Guarded<VideoRuntime>> video_;
  // Declared last: stopped and joined first.
  std::jthread video_sync_;
  std::jthread control_sync_;
};

struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  // Rows are packed at three bytes a pixel. In a picture 540 wide, (3, 3) starts at byte (3 * 540
  // + 3) * 3 = 4869. The coordinates are not checked, so they must lie inside the picture.
  std::array<std::uint8_t, 3> at(std::uint32_t x, std::uint32_t y) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Png> read_png(const fs::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_file(&image, path.c_str()) == 0) {
    return std::nullopt;
  }
  // The format must be chosen between the two read calls: PNG_IMAGE_SIZE depends on it, giving 540
  // * 960 * 3 = 1555200 bytes for RGB, and the second call converts to it.
  image.format = PNG_FORMAT_RGB;
  Png png{image.width, image.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
  if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0) {
    return std::nullopt;
  }
  return png;
}

// The arguments are appended unquoted, so that a caller can include a shell redirection, as the
// raw case below does; paths in them must therefore need no quoting.
std::string camera_command(const fs::path& frame_file, const std::string& arguments) {
  return lab::shell_quote(VOXTREL_CAMERA_PATH) + " --file " +
         lab::shell_quote(frame_file.string()) + " " + arguments;
}

TEST(VideoRoadLab, PatternFromThePhoneReachesTheFrameFileAndVoxtrelCamera) {
  auto started = lab::Lab::start();
  ASSERT_TRUE(started) << started.error();
  const lab::Lab lab = std::move(*started);
  // mkdtemp replaces the X characters in place, so it needs a writable string of its own.
  std::string scratch_pattern = (fs::temp_directory_path() / "voxt-video-lab-XXXXXX").string();
  const fs::path scratch = ::mkdtemp(scratch_pattern.data());
  const fs::path frame_file = scratch / "run" / "voxtrel" / camera::kFrameFileName;

  // Sockets stay in the network namespace they were opened in, and threads inherit that of their
  // creator, so the desk built here goes on running on the desk host after the call returns.
  auto desk = lab::run_in_netns(lab.desk().netns, [&] { return VideoDesk::start(frame_file); });
  ASSERT_NE(desk, nullptr);

  lab::CommandResult sent;
  // The phone command runs on its own thread so that the desk can be examined while frames still
  // arrive. The thread writes sent, which may be read only after the join.
  std::thread phone([&] {
    sent = lab.exec(
        "ph1", lab::shell_quote(VOXTREL_PHONE_PATH) + " --data-dir " +
                   lab::shell_quote((scratch / "phone").string()) +
                   " send-video --qr 'voxtrel://connect?ip=10.77.0.10&controlPort=38218"
                   "&audioPort=38219&code=246810&videoPort=38220' --pattern --fps 30 --duration 4"
                   " </dev/null");
  });

  // Frames arrive, and the preview holds the newest of them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Each status call takes the lock and gives it back within the condition, so the sleep never
  // holds up the receiver.
  while (desk->video()->status().frames_received < 30 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  {
    // One lock covers the whole block: no frame can come in between the status and the preview, so
    // their sequence numbers can be compared for equality.
    auto video = desk->video();
    const auto status = video->status();
    ASSERT_GE(status.frames_received, 30U);
    EXPECT_TRUE(status.streaming);
    EXPECT_EQ(status.width, 540);
    EXPECT_EQ(status.height, 960);
    EXPECT_GT(status.frame_rate, 20.0F);
    const auto packet = video->preview_packet_since(std::nullopt);
    ASSERT_GT(packet.size(), 8U);
    std::uint64_t sequence = 0;
    // The packet opens with the sequence as eight bytes, lowest first, so the loop runs from the
    // highest byte down. With 0x2C, 0x01 and six zeros it reaches 1 at index 1 and 0x012C = 300 at
    // index 0.
    for (int i = 7; i >= 0; --i) {
      sequence = (sequence << 8) | packet[static_cast<std::size_t>(i)];
    }
    EXPECT_EQ(sequence, status.last_sequence);
    auto decoder = camera::JpegDecoder::create();
    const auto info = decoder->read_header(std::span(packet).subspan(8));
    ASSERT_TRUE(info.has_value()) << info.error();
    EXPECT_EQ(info->width, 540);
    EXPECT_EQ(info->height, 960);
    // The lock is still held, so nothing newer than this sequence can exist and the answer must be
    // empty.
    EXPECT_TRUE(video->preview_packet_since(sequence).empty());
  }

  // The frame file advances, and voxtrel-camera reads it.
  auto reader = camera::FrameFileReader::open(frame_file);
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const auto first_sequence = reader->current_sequence();
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(reader->current_sequence(), first_sequence);

  const auto info = lab::run_command(camera_command(frame_file, "info"));
  EXPECT_EQ(info.status, 0) << info.output;
  // The last digit of the sequence must be even, because info may only show a completed frame.
  EXPECT_TRUE(
      std::regex_search(info.output, std::regex("^sequence=[0-9]*[02468] published_ms=[0-9]{13} "
                                                "width=540 height=960 format=NV12\n$")))
      << info.output;

  const fs::path raw = scratch / "frames.nv12";
  const auto streamed =
      lab::run_command(camera_command(frame_file, "raw --frames 4 > " + raw.string()));
  EXPECT_EQ(streamed.status, 0) << streamed.output;
  EXPECT_EQ(fs::file_size(raw), 4 * camera::kFrameImageBytes);

  const fs::path picture = scratch / "snapshot.png";
  const auto shot = lab::run_command(camera_command(frame_file, "snapshot " + picture.string()));
  ASSERT_EQ(shot.status, 0) << shot.output;
  // The scratch directory is deleted at the end, so this variable names a place to keep a copy for
  // looking at by eye.
  if (const char* keep = std::getenv("VOXT_KEEP_SNAPSHOT"); keep != nullptr) {
    fs::copy_file(picture, keep, fs::copy_options::overwrite_existing);
  }

  phone.join();
  EXPECT_EQ(sent.status, 0) << sent.output;
  std::smatch count;
  ASSERT_TRUE(std::regex_search(sent.output, count, std::regex("video stopped: ([0-9]+) frames")))
      << sent.output;
  EXPECT_EQ(desk->video()->status().frames_received, std::stoull(count[1]))
      << "every frame sent was counted";

  // The picture is the pattern: the black box of the frame number at the top left, white digit
  // cells in it, saturated colour bars across the top half, a grey ramp below.
  const auto png = read_png(picture);
  ASSERT_TRUE(png.has_value());
  ASSERT_EQ(png->width, 540U);
  ASSERT_EQ(png->height, 960U);
  const auto box = png->at(3, 3);
  // The sum of three channels below 60 means an average under 20, which leaves room for the losses
  // of JPEG and NV12 around pure black.
  EXPECT_LT(box[0] + box[1] + box[2], 60);
  int saturated = 0;
  // Row 300 is sampled at 54 points, and a point counts when its strongest and weakest channels
  // differ by more than 150. A grey, white or black point has almost no difference, so a
  // colourless picture fails.
  for (std::uint32_t x = 0; x < 540; x += 10) {
    const auto bar = png->at(x, 300);
    // The braced list makes std::minmax return values; with two plain arguments it would return
    // references.
    const auto [lo, hi] = std::minmax({bar[0], bar[1], bar[2]});
    saturated += hi - lo > 150 ? 1 : 0;
  }
  EXPECT_GT(saturated, 20);
  const auto ramp_top = png->at(270, 490);
  const auto ramp_bottom = png->at(10, 950);
  EXPECT_LT(ramp_top[1] + 100, ramp_bottom[1]);
  fs::remove_all(scratch);
}

}  // namespace
}  // namespace voxt::video
