#include "voxt_video_runtime/camera_output.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <cstdint>

#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"

namespace voxt::video {

namespace {

void run_output(FrameQueue& queue, SharedVirtualCamera& camera) {
  const auto log = logging::logger("video_runtime");
  // A phone sending pictures the camera cannot take would otherwise write a line per frame.
  logging::LogRateLimiter failures;
  while (auto payload = queue.take()) {
    auto backend = camera.lock();
    auto pushed = backend->push_jpeg(**payload);
    const auto now_ms =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count());
    if (const auto more = failures.take_suppressed(now_ms); more > 0) {
      log->warn("virtual camera output refused {} more frame(s) in the last second", more);
    }
    if (!pushed && failures.admit(now_ms)) {
      log->warn("virtual camera output failed: {}", pushed.error());
    }
  }
  camera.lock()->stop();
}

}  // namespace

CameraOutputThread::CameraOutputThread(std::shared_ptr<FrameQueue> queue, SharedCamera camera)
    : queue_(std::move(queue)) {
  thread_ = std::jthread([queue = queue_, camera = std::move(camera)] {
    ::pthread_setname_np(::pthread_self(), "voxtrel-camera");
    run_output(*queue, *camera);
  });
}

CameraOutputThread::~CameraOutputThread() {
  // Whatever happens to the runtime, the thread must not outlive this object.
  queue_->close_sending();
  if (thread_.joinable()) {
    thread_.join();
  }
  queue_->close_receiving();
}

}  // namespace voxt::video
