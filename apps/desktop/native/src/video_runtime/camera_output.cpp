#include "voxt_video_runtime/camera_output.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>

#include "voxt_logging/logging.hpp"
#include "voxt_video_runtime/log_rate.hpp"

namespace voxt::video {

namespace {

void run_output(FrameQueue& queue, SharedVirtualCamera& camera) {
  const auto log = logging::logger("video_runtime");
  // A phone sending pictures the camera cannot take would otherwise write a line per frame.
  LogRate failures;
  while (auto payload = queue.take()) {
    auto backend = camera.lock();
    auto pushed = backend->push_jpeg(**payload);
    const auto now = LogRate::Clock::now();
    if (!pushed) {
      if (const auto decision = failures.note(now); decision.log_this) {
        if (decision.suppressed > 0) {
          log->warn("virtual camera output refused {} more frame(s) in the last second",
                    decision.suppressed);
        }
        log->warn("virtual camera output failed: {}", pushed.error());
      }
    } else if (const auto overdue = failures.take_overdue(now); overdue > 0) {
      log->warn("virtual camera output refused {} more frame(s) in the last second", overdue);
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
