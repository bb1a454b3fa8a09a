// The frame-rate window and the status record the page reads: pure code, no clock.
#include <gtest/gtest.h>

#include "voxt_video_runtime/frame_rate.hpp"
#include "voxt_video_runtime/video_status.hpp"

namespace voxt::video {
namespace {

TEST(FrameRateWindow, CountsTheLastSecondAndRestartsWhenTimeGoesBack) {
  FrameRateWindow window;
  float rate = 0;
  for (std::uint64_t t = 0; t <= 1000; t += 33) {  // 0, 33, …, 990: 31 frames in 990 ms
    rate = window.add(t);
  }
  EXPECT_NEAR(rate, 30.0F * 1000.0F / 990.0F, 1e-3);
  rate = window.add(2000);  // everything older than a second leaves
  EXPECT_EQ(window.size(), 1U);
  EXPECT_EQ(rate, 0.0F);
  EXPECT_NEAR(window.add(2100), 10.0F, 1e-4);
  EXPECT_EQ(window.add(50), 0.0F);  // backwards: the window starts again
  EXPECT_EQ(window.size(), 1U);
  EXPECT_EQ(window.add(50), 0.0F);  // same time twice: no rate from a zero span
  EXPECT_NEAR(window.add(150), 20.0F, 1e-4);
}

TEST(VideoStatus, JsonKeysInOrderWithNulls) {
  VideoStatus status;
  EXPECT_EQ(to_json(status).dump(),
            R"({"transportConnected":false,"streaming":false,"framesReceived":0,)"
            R"("bytesReceived":0,"lastSequence":null,"lastTimestampMs":null,"width":0,)"
            R"("height":0,"frameRate":0.0,"lastError":null})");
  status = VideoStatus{true, true, 31, 4096, 31, 990, 540, 960, 30.0F, "x"};
  EXPECT_EQ(to_json(status).dump(),
            R"({"transportConnected":true,"streaming":true,"framesReceived":31,)"
            R"("bytesReceived":4096,"lastSequence":31,"lastTimestampMs":990,"width":540,)"
            R"("height":960,"frameRate":30.0,"lastError":"x"})");
}

}  // namespace
}  // namespace voxt::video
