// The one address from which the media listeners (audio, video) accept a connection. The
// control runtime sets it for its paired peer and clears it when the peer goes; the audio and
// video runtimes read it, each from its own thread, so every access takes the mutex.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "voxt_net/address.hpp"

namespace voxt::net {

class MediaPeerAddress {
 public:
  void set(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    address_ = address;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    address_.reset();
  }
  std::optional<IpAddress> get() const {
    std::lock_guard lock(mutex_);
    return address_;
  }
  // Whether a connection from `address` may be accepted: only when an address is set and
  // equals it.
  bool allows(const IpAddress& address) const {
    std::lock_guard lock(mutex_);
    return address_ && *address_ == address;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<IpAddress> address_;
};

using SharedMediaPeerAddress = std::shared_ptr<MediaPeerAddress>;

inline SharedMediaPeerAddress make_media_peer_address() {
  return std::make_shared<MediaPeerAddress>();
}

}  // namespace voxt::net
