#include "voxt_video_runtime/camera_output.hpp"

#include <pthread.h>
#include <spdlog/spdlog.h>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::video {

namespace {

// Runs one call into the camera; what it throws becomes its error text, so a backend that
// throws costs a frame, not the thread (and with it the process).
template <class Call>
std::optional<std::string> guarded(Call call) {
  try {
    return call();
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (...) {
    return std::string("unknown exception");
  }
}

void run_output(FrameQueue& queue, SharedVirtualCamera& camera) {
  const auto log = logging::logger("video_runtime");
  // A phone sending pictures the camera cannot take would otherwise write a line per frame.
  logging::LogRateLimiter failures;
  while (auto payload = queue.take()) {
    const auto failure = guarded([&]() -> std::optional<std::string> {
      auto pushed = camera.lock()->push_jpeg(**payload);
      return pushed ? std::nullopt : std::optional(std::move(pushed.error()));
    });
    const std::uint64_t now_ms = net::monotonic_ms();
    if (const auto more = failures.take_suppressed(now_ms); more > 0) {
      log->warn("virtual camera output refused {} more frame(s) in the last second", more);
    }
    if (failure && failures.admit(now_ms)) {
      log->warn("virtual camera output failed: {}", *failure);
    }
  }
  const auto stopped = guarded([&]() -> std::optional<std::string> {
    camera.lock()->stop();
    return std::nullopt;
  });
  if (stopped) {
    log->warn("virtual camera output failed: {}", *stopped);
  }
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
