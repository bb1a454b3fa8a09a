#include "voxt_net/readiness.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <climits>

namespace voxt::net {

namespace {

// A loop waits on a listener, a stream or two and its waker; a few more cost nothing.
constexpr std::size_t kMaxHandles = 8;

int poll_timeout(NextDue limit) {
  if (!limit) {
    return -1;
  }
  return *limit > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(*limit);
}

}  // namespace

bool wait_readable(std::span<const int> handles, NextDue limit) {
  std::array<pollfd, kMaxHandles> polled{};
  nfds_t count = 0;
  for (const int handle : handles) {
    if (handle >= 0 && count < polled.size()) {
      polled[count++] = pollfd{.fd = handle, .events = POLLIN, .revents = 0};
    }
  }
  const int ready = ::poll(polled.data(), count, poll_timeout(limit));
  return ready > 0;
}

bool wait_readable(std::span<const int> handles, std::chrono::milliseconds timeout) {
  return wait_readable(
      handles, NextDue(timeout.count() < 0 ? 0 : static_cast<std::uint64_t>(timeout.count())));
}

std::optional<Waker> Waker::create() {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  return Waker(Fd(fd));
}

void Waker::wake() const {
  const std::uint64_t one = 1;
  // A full counter already means "wake up"; nothing else can go wrong that matters here.
  (void)!::write(fd_.get(), &one, sizeof one);
}

void Waker::drain() const {
  std::uint64_t count = 0;
  (void)!::read(fd_.get(), &count, sizeof count);
}

}  // namespace voxt::net
