// How every service loop of the program waits: in poll() on its sockets, with its next deadline
// as the limit. A step returns when it next needs to run (`NextDue`); the loop sleeps until the
// earliest of those or until a socket, or its `Waker`, is ready. Nothing sleeps on a fixed
// period when nothing is due.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>

#include "voxt_net/fd.hpp"

namespace voxt::net {

// When a step next needs to run, in milliseconds from now; nullopt: only when a socket is
// ready (nothing is due on a clock).
using NextDue = std::optional<std::uint64_t>;

// The earlier of two due times; nullopt counts as never.
constexpr NextDue earliest(NextDue a, NextDue b) {
  if (!a) {
    return b;
  }
  if (!b) {
    return a;
  }
  return *a < *b ? a : b;
}

// Milliseconds from `now` until `at`, 0 when `at` has passed.
constexpr std::uint64_t due_in(std::uint64_t at, std::uint64_t now) {
  return at > now ? at - now : 0;
}

// Returns when one of `handles` is readable, has hung up or failed, when `limit` has passed
// (never, when absent), or when a signal interrupts the wait. Negative handles are skipped (a
// stream that is not there). True when a handle is ready.
bool wait_readable(std::span<const int> handles, NextDue limit);
// The same, telling which: bit i is set when handles[i] is ready (at most 32 handles). A loop
// that serves several runtimes steps only those whose sockets are ready or whose time has come.
std::uint32_t wait_ready(std::span<const int> handles, NextDue limit);
// The same with a plain timeout.
bool wait_readable(std::span<const int> handles, std::chrono::milliseconds timeout);

// Wakes a service loop from another thread: a command that changed what the loop serves (a
// new connection, a scan started, a stop) calls wake(); the loop waits on handle() beside its
// sockets and calls drain() when it wakes. An eventfd; wake() never blocks.
class Waker {
 public:
  static std::optional<Waker> create();

  void wake() const;
  void drain() const;
  int handle() const { return fd_.get(); }

 private:
  explicit Waker(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace voxt::net
