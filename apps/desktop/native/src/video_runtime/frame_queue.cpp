/*
 * Passes frames between threads through a single slot: offer() reports a full slot instead of
 * waiting for room, while take() blocks until a frame arrives or sending closes.
 */
#include "voxt_video_runtime/frame_queue.hpp"

namespace voxt::video {

FrameQueue::Offer FrameQueue::offer(FramePayload payload) {
  {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) {
      return Offer::receiver_gone;
    }
    if (slot_) {
      return Offer::full;
    }
    slot_ = std::move(payload);
  }
  ready_.notify_one();
  return Offer::accepted;
}

void FrameQueue::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  ready_.notify_all();
}

std::optional<FramePayload> FrameQueue::take() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return slot_.has_value() || sending_closed_; });
  // A frame still waiting when sending closes is delivered first.
  if (!slot_) {
    return std::nullopt;
  }
  std::optional<FramePayload> taken = std::move(slot_);
  // A moved-from optional still counts as holding a value.
  slot_.reset();
  return taken;
}

void FrameQueue::close_receiving() {
  std::lock_guard lock(mutex_);
  receiving_closed_ = true;
  slot_.reset();
}

}  // namespace voxt::video
