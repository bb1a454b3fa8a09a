// A camera backend that throws from push_jpeg and stop, as a backend with a bug might: the
// threads that call it must log and go on. It counts the calls so a test sees they went on.
#pragma once

#include <atomic>
#include <memory>
#include <stdexcept>

#include "voxt_virtual_camera/virtual_camera_backend.hpp"

namespace voxt::video::testing {

struct CameraCalls {
  std::atomic<int> pushes{0};
  std::atomic<int> stops{0};
};

class ThrowingCamera final : public camera::VirtualCameraBackend {
 public:
  explicit ThrowingCamera(std::shared_ptr<CameraCalls> calls) : calls_(std::move(calls)) {}

  camera::VirtualCameraStatus status() override { return {}; }
  std::expected<camera::VirtualCameraStatus, std::string> ensure_ready() override { return {}; }
  std::expected<void, std::string> push_jpeg(std::span<const std::uint8_t> /*jpeg*/) override {
    ++calls_->pushes;
    throw std::runtime_error("camera exploded");
  }
  void stop() override {
    ++calls_->stops;
    throw std::runtime_error("camera stop exploded");
  }

 private:
  std::shared_ptr<CameraCalls> calls_;
};

}  // namespace voxt::video::testing
