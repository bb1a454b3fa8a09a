#include "voxt_commands/session_service.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <stop_token>

#include "voxt_commands/identity.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands {

namespace {

// After a failed pass the runtime could not say when it is next due; it is tried again soon.
constexpr std::uint64_t kRetryAfterFailureMs = 100;

// The discovery runtime's two, the control runtime's, and the service's waker.
using ServiceHandles = std::array<int, 2 + control::kControlWaitHandles + 1>;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

// What the service remembers between passes; touched only by the pass under the locks.
struct ServiceLog {
  logging::LogRateLimiter discovery_failures;
  logging::LogRateLimiter control_failures;
};

void warn_limited(logging::LogRateLimiter& limiter, std::string_view what,
                  const std::string& failure) {
  const auto now = net::monotonic_ms();
  if (const auto more = limiter.take_suppressed(now); more > 0) {
    log()->warn("{} failed {} more time(s) in the last second", what, more);
  }
  if (limiter.admit(now)) {
    log()->warn("{} failed: {}", what, logging::escaped(failure));
  }
}

net::NextDue serve(AppState& state, ServiceLog& memory, ServiceHandles& handles) {
  auto manager = state.connection.lock();
  auto discovery = state.discovery.lock();
  auto control = state.control.lock();
  net::NextDue due;
  if (auto synced = discovery->sync(*manager, net::wall_clock_ms()); synced) {
    due = *synced;
  } else {
    warn_limited(memory.discovery_failures, "discovery runtime sync", synced.error());
    due = kRetryAfterFailureMs;
  }
  if (auto synced = control->sync(*manager, net::wall_clock_ms()); synced) {
    due = net::earliest(due, *synced);
  } else {
    warn_limited(memory.control_failures, "control runtime sync", synced.error());
    // Applied now, to the session the connection belonged to: a later pass could find a newer
    // session in its place.
    if (core::session_under_way(manager->state()) || control->peer() != nullptr) {
      manager->fail_with_error(protocol::ErrorPayload{protocol::ErrorCode::NetworkUnavailable,
                                                      std::string(control::kControlLostText), true,
                                                      synced.error()});
    }
    due = net::earliest(due, kRetryAfterFailureMs);
  }
  const auto discovery_handles = discovery->wait_handles();
  const auto control_handles = control->wait_handles();
  auto next = std::ranges::copy(discovery_handles, handles.begin()).out;
  next = std::ranges::copy(control_handles, next).out;
  *next = state.service_waker.handle();
  return due;
}

void run(AppState& state, const std::stop_token& stop) {
  ServiceLog memory;
  ServiceHandles handles{};
  const std::stop_callback wake_on_stop(stop, [&state] { state.service_waker.wake(); });
  while (!stop.stop_requested()) {
    net::NextDue due;
    try {
      due = serve(state, memory, handles);
    } catch (const std::exception& error) {
      log()->warn("session service pass failed: {}", logging::escaped(error.what()));
      due = kRetryAfterFailureMs;
    }
    // No lock is held here: commands and the page's reads go on while the service sleeps.
    (void)net::wait_readable(handles, due);
    state.service_waker.drain();
  }
}

}  // namespace

std::jthread start_session_service(AppState& state) {
  return std::jthread([&state](const std::stop_token& stop) {
    ::pthread_setname_np(::pthread_self(), "voxtrel-session");
    run(state, stop);
  });
}

}  // namespace voxt::commands
