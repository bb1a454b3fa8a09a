// The camera output thread with a backend that throws (throwing_camera.hpp) and the real
// queue: the thread logs what was thrown, once a second, and goes on with the next frame.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "throwing_camera.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"
#include "voxt_video_runtime/camera_output.hpp"

namespace voxt::video {
namespace {

using namespace std::chrono_literals;

TEST(CameraOutputThread, AThrowingCameraCostsFramesNotTheThread) {
  test_support::LogCapture logs;
  auto calls = std::make_shared<testing::CameraCalls>();
  auto camera =
      std::make_shared<SharedVirtualCamera>(std::make_unique<testing::ThrowingCamera>(calls));
  auto queue = std::make_shared<FrameQueue>();
  std::optional<CameraOutputThread> output(std::in_place, queue, camera);

  // Each frame waits for the one before it to be taken (the queue holds one).
  for (int frame = 0; frame < 3; ++frame) {
    const auto payload =
        std::make_shared<const std::vector<std::uint8_t>>(4, static_cast<std::uint8_t>(frame));
    ASSERT_TRUE(test_support::eventually(
        [&] { return queue->offer(payload) == FrameQueue::Offer::accepted; }));
  }
  ASSERT_TRUE(test_support::eventually([&] { return calls->pushes.load() == 3; }));
  // The three frames came within a second: one line, the others counted for later.
  EXPECT_EQ(logs.count(spdlog::level::warn, "virtual camera output failed: camera exploded"), 1U)
      << logs.dump();

  // The end of the stream stops the camera, which throws too; the thread still ends cleanly.
  output.reset();
  EXPECT_EQ(calls->stops.load(), 1);
  EXPECT_EQ(logs.count(spdlog::level::warn, "virtual camera output failed: camera stop exploded"),
            1U)
      << logs.dump();
}

}  // namespace
}  // namespace voxt::video
