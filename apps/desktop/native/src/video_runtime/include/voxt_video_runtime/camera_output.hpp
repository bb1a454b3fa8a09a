// The virtual camera and the thread that feeds it. The camera backend sits behind one mutex
// shared by the video runtime (status, setup, stop at the end of a stream) and the output thread
// (one frame at a time). Lock order: the video runtime's mutex first, the camera's second; the
// output thread never takes the runtime's.
#pragma once

#include <memory>
#include <mutex>
#include <thread>

#include "voxt_video_runtime/frame_queue.hpp"
#include "voxt_virtual_camera/virtual_camera_backend.hpp"

namespace voxt::video {

class SharedVirtualCamera {
 public:
  explicit SharedVirtualCamera(std::unique_ptr<camera::VirtualCameraBackend> backend)
      : backend_(std::move(backend)) {}

  class Lock {
   public:
    Lock(std::mutex& mutex, camera::VirtualCameraBackend& backend)
        : lock_(mutex), backend_(&backend) {}
    camera::VirtualCameraBackend* operator->() const { return backend_; }
    camera::VirtualCameraBackend& operator*() const { return *backend_; }

   private:
    std::unique_lock<std::mutex> lock_;
    camera::VirtualCameraBackend* backend_;
  };
  Lock lock() { return Lock(mutex_, *backend_); }

 private:
  std::mutex mutex_;
  std::unique_ptr<camera::VirtualCameraBackend> backend_;  // guarded by mutex_
};

using SharedCamera = std::shared_ptr<SharedVirtualCamera>;

// The camera output thread: takes each payload from the queue and pushes it into the camera,
// logging (WARN "virtual camera output failed: …", once a second at most with a count of the
// others) and going on when a frame is refused or the backend throws. When the queue's sending
// side closes, it stops the camera and ends. Destroying this object closes the queue's
// receiving side and joins the thread.
class CameraOutputThread {
 public:
  CameraOutputThread(std::shared_ptr<FrameQueue> queue, SharedCamera camera);
  CameraOutputThread(const CameraOutputThread&) = delete;
  CameraOutputThread& operator=(const CameraOutputThread&) = delete;
  ~CameraOutputThread();

 private:
  std::shared_ptr<FrameQueue> queue_;
  std::jthread thread_;
};

}  // namespace voxt::video
