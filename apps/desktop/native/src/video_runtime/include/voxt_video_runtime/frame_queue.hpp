// The hand-over from the video runtime to the camera output thread: a queue of capacity one
// whose offer never waits, so the network side never waits for the camera and a slow camera
// sees only the newest frames that fit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace voxt::video {

using FramePayload = std::shared_ptr<const std::vector<std::uint8_t>>;

class FrameQueue {
 public:
  enum class Offer { accepted, full, receiver_gone };

  // Sender side (the video runtime's pump): never waits.
  Offer offer(FramePayload payload);
  // The sender is gone: the receiver drains what is queued, then take() returns nothing.
  void close_sending();

  // Receiver side (the camera output thread): waits for the next payload; nothing once the
  // sending side is closed and the queue is empty.
  std::optional<FramePayload> take();
  // The receiver is gone: later offers answer receiver_gone.
  void close_receiving();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<FramePayload> slot_;  // guarded by mutex_
  bool sending_closed_ = false;       // guarded by mutex_
  bool receiving_closed_ = false;     // guarded by mutex_
};

}  // namespace voxt::video
