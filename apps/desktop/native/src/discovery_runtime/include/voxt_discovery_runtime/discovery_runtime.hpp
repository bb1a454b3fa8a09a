// LAN discovery for both roles of the local device. A desktop listens on UDP 38217, announces
// itself and answers probes; a phone probes after start_scan and, 2500 ms into a scan, sweeps
// its /24 networks over TCP for desktops whose UDP does not get through. Every announcement
// heard is fed to the connection manager. The owner calls sync() with the current time when a
// socket of wait_handles() is ready or the due time sync() returned has come, and serialises
// every call (sync also needs the manager's lock). The TCP sweep, which takes about a second,
// runs on a worker thread of the runtime's own and holds no lock; its candidates are ingested
// by the pass after it ends (its end makes a wait handle ready).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/backend.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::discovery_runtime {

class DiscoveryRuntime {
 public:
  // Binds UDP 0.0.0.0:38217 (desktop role) or an ephemeral port (mobile role). Error:
  // "无法启动局域网发现服务（UDP 38217）：<system error>".
  static std::expected<DiscoveryRuntime, std::string> best_available(
      const protocol::DeviceInfo& local, protocol::ServicePorts services);

  // Any transport; best_available is the one used outside tests.
  DiscoveryRuntime(std::unique_ptr<DiscoveryBackend> backend, protocol::ServicePorts services);

  // Starts or restarts a scan: both timers restart and the TCP fallback may run again.
  void start_scan(const protocol::DeviceInfo& local, std::uint64_t now_ms);

  // collect → ingest → prune stale → TCP fallback (phone, once per scan: started here, its
  // results ingested by a later pass) → scan completion. Returns when the next pass is due
  // without a socket becoming ready (an announcement or probe, the fallback's start, the scan's
  // timeout, a candidate going stale, a log summary); the manager's error text when it refuses
  // an envelope, which ends the pass.
  std::expected<net::NextDue, std::string> sync(core::ConnectionManager& manager,
                                                std::uint64_t now_ms);
  // The backend's socket and the sweep's end, -1 where there is none.
  std::array<int, 2> wait_handles() const;
  // Whether a TCP sweep is running on its worker thread.
  bool sweep_in_flight() const { return sweep_.has_value(); }

  std::optional<std::uint64_t> active_scan_started_at() const { return active_scan_started_at_; }
  std::optional<std::uint64_t> scan_requested_at() const { return scan_requested_at_; }
  bool tcp_fallback_attempted() const { return tcp_fallback_attempted_; }
  std::uint64_t scan_timeout_ms() const { return scan_timeout_ms_; }
  const protocol::ServicePorts& services() const { return services_; }
  DiscoveryBackend& backend() { return *backend_; }

 private:
  struct Sweep {
    std::future<std::vector<protocol::Envelope>> announcements;
    std::shared_ptr<const net::Waker> done;  // woken by the worker as it ends
  };

  std::expected<void, std::string> ingest(core::ConnectionManager& manager,
                                          const protocol::Envelope& envelope, std::string_view what,
                                          std::uint64_t now_ms);
  void start_sweep(const core::ConnectionManager& manager, std::uint64_t now_ms);
  std::expected<void, std::string> ingest_finished_sweep(core::ConnectionManager& manager,
                                                         std::uint64_t now_ms);
  net::NextDue next_due(const core::ConnectionManager& manager, std::uint64_t now_ms) const;

  std::optional<std::uint64_t> active_scan_started_at_;
  std::optional<std::uint64_t> scan_requested_at_;
  protocol::ServicePorts services_;
  std::unique_ptr<DiscoveryBackend> backend_;
  std::uint64_t scan_timeout_ms_ = kScanTimeoutMs;
  bool tcp_fallback_attempted_ = false;
  // Declared after the backend, so that a sweep still running is waited for (the future's end)
  // before anything it might log about goes.
  std::optional<Sweep> sweep_;
  std::size_t tracked_logged_ = 0;  // the candidate count last logged
  logging::LogRateLimiter announcement_lines_{1000, kDiscoveryLinesPerSecond};
};

}  // namespace voxt::discovery_runtime
