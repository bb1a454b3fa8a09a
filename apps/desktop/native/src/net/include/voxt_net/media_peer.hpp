// The one address from which the media listeners (audio, video) accept a connection. The
// control runtime sets it for its paired peer and clears it when the peer goes; the audio and
// video runtimes read it, each from its own thread, so every access takes the mutex.
//
// Every clear, and every set that changes the address, starts a new grant (setting the same
// address again, as the control runtime does in every pass of a live session, keeps it). A
// media listener remembers the grant under which it accepted a connection and closes that
// connection once the grant has ended, so a phone that is gone, or that paired anew after its
// session ended, cannot keep holding a media slot.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "voxt_net/address.hpp"

namespace voxt::net {

class MediaPeerAddress {
 public:
  void set(const IpAddress& address) {
    std::lock_guard lock(mutex_);
    if (address_ != address) {
      address_ = address;
      ++grant_;
    }
  }
  void clear() {
    std::lock_guard lock(mutex_);
    address_.reset();
    ++grant_;
  }
  std::optional<IpAddress> get() const {
    std::lock_guard lock(mutex_);
    return address_;
  }
  // The current grant when a connection from `address` may be accepted.
  std::optional<std::uint64_t> grant_for(const IpAddress& address) const {
    std::lock_guard lock(mutex_);
    if (address_ && *address_ == address) {
      return grant_;
    }
    return std::nullopt;
  }
  // Whether the grant a connection was accepted under is still the current one.
  bool still_granted(std::uint64_t grant) const {
    std::lock_guard lock(mutex_);
    return address_.has_value() && grant_ == grant;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<IpAddress> address_;
  std::uint64_t grant_ = 0;
};

using SharedMediaPeerAddress = std::shared_ptr<MediaPeerAddress>;

inline SharedMediaPeerAddress make_media_peer_address() {
  return std::make_shared<MediaPeerAddress>();
}

}  // namespace voxt::net
