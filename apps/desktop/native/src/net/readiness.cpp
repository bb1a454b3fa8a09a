#include "voxt_net/readiness.hpp"

#include <poll.h>

#include <array>

namespace voxt::net {

namespace {

// A runtime waits on its listener and its one stream; a few more cost nothing.
constexpr std::size_t kMaxHandles = 8;

}  // namespace

bool wait_readable(std::span<const int> handles, std::chrono::milliseconds timeout) {
  std::array<pollfd, kMaxHandles> polled{};
  nfds_t count = 0;
  for (const int handle : handles) {
    if (handle >= 0 && count < polled.size()) {
      polled[count++] = pollfd{.fd = handle, .events = POLLIN, .revents = 0};
    }
  }
  const int ready = ::poll(polled.data(), count, static_cast<int>(timeout.count()));
  return ready > 0;
}

}  // namespace voxt::net
