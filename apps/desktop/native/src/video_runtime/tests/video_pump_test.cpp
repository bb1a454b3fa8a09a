// The video sync thread (run_video_pump) and its step (VideoPump) over real loopback sockets,
// with the real output thread. The pump runs over a guarded runtime like start-up's that counts
// how often the pump takes its lock: a pump that sleeps while nothing is due takes it only when
// a socket or a deadline calls. The step itself is driven with made-up times.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "../../virtual_camera/tests/camera_test_support.hpp"
#include "throwing_camera.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"
#include "voxt_video_runtime/video_runtime.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"

namespace voxt::video {
namespace {

using namespace std::chrono_literals;
using Clock = VideoRuntime::Clock;
using test_support::eventually;

std::vector<std::uint8_t> frame_bytes(std::uint64_t sequence, std::uint64_t timestamp_ms) {
  const std::vector<std::uint8_t> payload = {0xFF, 0xD8};
  std::vector<std::uint8_t> out;
  append_video_frame(out, VideoFrameHeader{540, 960, sequence, timestamp_ms, 0}, payload);
  return out;
}

// Start-up's guarded runtime, counting the pump's visits.
class CountingRuntime {
 public:
  explicit CountingRuntime(VideoRuntime runtime) : runtime_(std::move(runtime)) {}

  class Lock {
   public:
    Lock(std::mutex& mutex, VideoRuntime& runtime) : lock_(mutex), runtime_(&runtime) {}
    VideoRuntime& operator*() const { return *runtime_; }
    VideoRuntime* operator->() const { return runtime_; }

   private:
    std::unique_lock<std::mutex> lock_;
    VideoRuntime* runtime_;
  };

  // The pump's way in, counted.
  Lock lock() {
    ++visits_;
    return Lock(mutex_, runtime_);
  }
  // The test's own way in, not counted.
  Lock peek() { return Lock(mutex_, runtime_); }
  int visits() const { return visits_.load(); }

 private:
  std::mutex mutex_;
  VideoRuntime runtime_;
  std::atomic<int> visits_{0};
};

class VideoPumpTest : public ::testing::Test {
 protected:
  // The runtime on a desktop with `backend` as its camera (the frame file when null).
  void start(std::unique_ptr<camera::VirtualCameraBackend> backend = nullptr) {
    if (!backend) {
      auto frame_file = camera::FrameFileBackend::create(
          camera::FrameFileLocation{scratch_.path() / "voxtrel" / camera::kFrameFileName, true});
      ASSERT_TRUE(frame_file.has_value());
      backend = std::make_unique<camera::FrameFileBackend>(std::move(*frame_file));
    }
    auto camera = std::make_shared<SharedVirtualCamera>(std::move(backend));
    auto queue = std::make_shared<FrameQueue>();
    output_.emplace(queue, camera);
    auto runtime = VideoRuntime::create(protocol::DeviceRole::Desktop, media_peer_, camera, queue);
    ASSERT_TRUE(runtime.has_value()) << runtime.error();
    port_ = *runtime->bound_port();
    shared_ = std::make_shared<CountingRuntime>(std::move(*runtime));
  }

  net::TcpStream connect() {
    auto stream =
        net::TcpStream::connect(*net::SocketAddress::parse("127.0.0.1:" + std::to_string(port_)));
    EXPECT_TRUE(stream.has_value());
    return std::move(*stream);
  }

  // The pump's visits stay where they are for a while: it sleeps.
  void expect_asleep() {
    const int before = shared_->visits();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shared_->visits(), before) << "the pump woke with nothing to do";
  }

  camera::testing::ScratchDir scratch_;
  net::SharedMediaPeerAddress media_peer_ = net::make_media_peer_address();
  std::optional<CameraOutputThread> output_;
  std::uint16_t port_ = 0;
  std::shared_ptr<CountingRuntime> shared_;
};

// Idle, the pump sleeps; a connection and a frame wake it at once; the stall rule's deadline
// wakes it with no traffic at all; then it sleeps again, and a stop ends it.
TEST_F(VideoPumpTest, SleepsUntilASocketOrADeadlineCalls) {
  start();
  std::jthread pump = run_video_pump(shared_);
  ASSERT_TRUE(eventually([&] { return shared_->visits() >= 1; }));
  expect_asleep();

  media_peer_->set(*net::IpAddress::parse("127.0.0.1"));
  auto phone = connect();
  ASSERT_TRUE(eventually([&] { return shared_->peek()->has_peer(); }));
  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000)).has_value());
  ASSERT_TRUE(eventually([&] { return shared_->peek()->status().streaming; }));
  const int after_frame = shared_->visits();

  // Nothing more comes: the stall rule ends the stream two seconds after the frame.
  ASSERT_TRUE(eventually([&] { return !shared_->peek()->status().streaming; }, 5s));
  EXPECT_TRUE(shared_->peek()->status().transport_connected);
  EXPECT_LE(shared_->visits(), after_frame + 2) << "one wake-up for the deadline, not a tick";
  expect_asleep();

  pump.request_stop();
  pump.join();
}

TEST_F(VideoPumpTest, ABrowserPhonesFrameWakesThePump) {
  start();
  auto inbox = *message_peer::MediaInbox::create(message_peer::MediaKind::video);
  shared_->peek()->set_media_inbox(inbox);
  std::jthread pump = run_video_pump(shared_);
  ASSERT_TRUE(eventually([&] { return shared_->visits() == 1; }));
  expect_asleep();
  inbox->offer({.peer_serial = 1,
                .address = net::SocketAddress(net::IpAddress::loopback_v4(), 50000),
                .frame = frame_bytes(1, 1000)});
  ASSERT_TRUE(eventually([&] { return shared_->peek()->status().frames_received == 1; }, 5s));
  pump.request_stop();
  pump.join();
}

TEST_F(VideoPumpTest, APhonesPumpHasNothingToWaitForButItsStop) {
  auto queue = std::make_shared<FrameQueue>();
  auto runtime = VideoRuntime::create(protocol::DeviceRole::Mobile, media_peer_, nullptr, queue);
  ASSERT_TRUE(runtime.has_value());
  EXPECT_EQ(runtime->wait_handles(), (std::array<int, 3>{-1, -1, -1}));
  EXPECT_EQ(runtime->next_due(Clock::now()), std::nullopt);
  shared_ = std::make_shared<CountingRuntime>(std::move(*runtime));
  std::jthread pump = run_video_pump(shared_);
  ASSERT_TRUE(eventually([&] { return shared_->visits() == 1; }));
  expect_asleep();
  pump.request_stop();
  pump.join();  // a pump that missed its stop would hang here
  EXPECT_EQ(shared_->visits(), 1);
}

// A camera that throws when the stream ends makes the step throw: the pump logs it, waits a
// little without spinning, and serves the next stream.
TEST_F(VideoPumpTest, AThrowingStepIsLoggedAndThePumpGoesOn) {
  test_support::LogCapture logs;
  auto calls = std::make_shared<testing::CameraCalls>();
  start(std::make_unique<testing::ThrowingCamera>(calls));
  media_peer_->set(*net::IpAddress::parse("127.0.0.1"));
  std::jthread pump = run_video_pump(shared_);

  auto phone = connect();
  ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000)).has_value());
  ASSERT_TRUE(eventually([&] { return calls->pushes.load() == 1; }));
  EXPECT_TRUE(
      eventually([&] { return logs.contains("virtual camera output failed: camera exploded"); }));
  ASSERT_TRUE(phone.shutdown(net::Shutdown::Both).has_value());
  ASSERT_TRUE(eventually([&] {
    return logs.count(spdlog::level::warn,
                      "background video runtime sync failed: camera stop exploded") == 1;
  })) << logs.dump();

  auto again = connect();
  ASSERT_TRUE(again.write_all(frame_bytes(1, 5000)).has_value());
  EXPECT_TRUE(eventually([&] { return shared_->peek()->status().frames_received == 2; }));
  pump.request_stop();
}

// The step as the thread runs it, at made-up times: a throw is logged once a second with a
// count of the others, the wait after it watches no socket, and the count falls due.
TEST_F(VideoPumpTest, TheStepRateLimitsFailuresAndSaysWhenItsSummaryIsDue) {
  test_support::LogCapture logs;
  auto calls = std::make_shared<testing::CameraCalls>();
  start(std::make_unique<testing::ThrowingCamera>(calls));
  media_peer_->set(*net::IpAddress::parse("127.0.0.1"));
  VideoPump pump;
  auto runtime = shared_->peek();
  Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> first_failure;
  VideoPump::Wait wait = pump.step(*runtime, now);
  EXPECT_GE(wait.handles[0], 0) << "the listener";
  EXPECT_EQ(wait.handles[1], -1) << "no stream yet";
  EXPECT_EQ(wait.due, std::nullopt);
  const auto step = [&] {
    wait = pump.step(*runtime, now += 1ms);
    if (!first_failure && logs.contains("background video runtime sync failed")) {
      first_failure = now;
    }
  };

  // Two streams, each with a frame and then closed: each end makes the step throw.
  for (std::uint64_t stream = 0; stream < 2; ++stream) {
    auto phone = connect();
    ASSERT_TRUE(phone.write_all(frame_bytes(1, 1000)).has_value());
    ASSERT_TRUE(
        eventually([&] { return (*runtime).status().frames_received == stream + 1; }, 5s, step));
    EXPECT_GE(wait.handles[1], 0) << "the stream";
    EXPECT_EQ(wait.due, 2000U) << "the stall rule";
    ASSERT_TRUE(phone.shutdown(net::Shutdown::Both).has_value());
    ASSERT_TRUE(eventually([&] { return !(*runtime).has_peer(); }, 5s, step));
    EXPECT_EQ(wait.handles, (std::array<int, 3>{-1, -1, -1})) << "after a throw, no socket";
  }
  ASSERT_TRUE(first_failure.has_value());
  EXPECT_EQ(
      logs.count(spdlog::level::warn, "background video runtime sync failed: camera stop exploded"),
      1U)
      << logs.dump();
  EXPECT_EQ(wait.due, 100U) << "the retry after a throw comes before the summary";

  wait = pump.step(*runtime, now += 100ms);
  EXPECT_GE(wait.handles[0], 0) << "back to the sockets";
  EXPECT_EQ(wait.due, static_cast<std::uint64_t>((*first_failure + 1s - now) / 1ms))
      << "the summary falls due when the first failure's second is over";
  pump.step(*runtime, *first_failure + 1s);
  EXPECT_EQ(logs.count(spdlog::level::warn,
                       "1 more background video runtime sync failure(s) in the last second"),
            1U)
      << logs.dump();
}

}  // namespace
}  // namespace voxt::video
