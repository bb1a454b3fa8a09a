// Waiting for input on a few sockets with a time limit. The polled runtimes' loops sleep here
// between passes, so that a pass runs as soon as data or a connection arrives, and at least
// once per period when nothing does.
#pragma once

#include <chrono>
#include <span>

namespace voxt::net {

// Returns when one of `handles` is readable, has hung up or failed, when `timeout` has passed,
// or when a signal interrupts the wait. Negative handles are skipped (a stream that is not
// there); with none left it only sleeps. True when a handle is ready.
bool wait_readable(std::span<const int> handles, std::chrono::milliseconds timeout);

}  // namespace voxt::net
