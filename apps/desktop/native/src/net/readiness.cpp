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

std::uint32_t wait_ready(std::span<const int> handles, NextDue limit) {
  std::array<pollfd, kMaxHandles> polled{};
  std::array<std::size_t, kMaxHandles> index_of{};
  nfds_t count = 0;
  for (std::size_t i = 0; i < handles.size() && i < 32; ++i) {
    if (handles[i] >= 0 && count < polled.size()) {
      index_of[count] = i;
      polled[count++] = pollfd{.fd = handles[i], .events = POLLIN, .revents = 0};
    }
  }
  if (::poll(polled.data(), count, poll_timeout(limit)) <= 0) {
    return 0;
  }
  std::uint32_t ready = 0;
  for (nfds_t n = 0; n < count; ++n) {
    if (polled[n].revents != 0) {
      ready |= std::uint32_t{1} << index_of[n];
    }
  }
  return ready;
}

bool wait_readable(std::span<const int> handles, NextDue limit) {
  return wait_ready(handles, limit) != 0;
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
