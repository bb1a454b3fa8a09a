// LAN discovery for both roles of the local device. A desktop listens on UDP 38217, announces
// itself and answers probes; a phone probes after start_scan and, 2500 ms into a scan, sweeps
// its /24 networks over TCP for desktops whose UDP does not get through. Every announcement
// heard is fed to the connection manager. No thread of its own: the owner calls sync()
// periodically with the current time and serialises every call (sync also needs the
// manager's lock).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/backend.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_logging/rate_limit.hpp"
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

  // collect → ingest → prune stale → TCP fallback (phone, once per scan) → scan completion.
  // Returns the manager's error text when it refuses an envelope; that ends the pass.
  std::expected<void, std::string> sync(core::ConnectionManager& manager, std::uint64_t now_ms);

  std::optional<std::uint64_t> active_scan_started_at() const { return active_scan_started_at_; }
  std::optional<std::uint64_t> scan_requested_at() const { return scan_requested_at_; }
  bool tcp_fallback_attempted() const { return tcp_fallback_attempted_; }
  std::uint64_t scan_timeout_ms() const { return scan_timeout_ms_; }
  const protocol::ServicePorts& services() const { return services_; }
  DiscoveryBackend& backend() { return *backend_; }

 private:
  std::expected<void, std::string> ingest(core::ConnectionManager& manager,
                                          const protocol::Envelope& envelope, std::string_view what,
                                          std::uint64_t now_ms);

  std::optional<std::uint64_t> active_scan_started_at_;
  std::optional<std::uint64_t> scan_requested_at_;
  protocol::ServicePorts services_;
  std::unique_ptr<DiscoveryBackend> backend_;
  std::uint64_t scan_timeout_ms_ = kScanTimeoutMs;
  bool tcp_fallback_attempted_ = false;
  std::size_t tracked_logged_ = 0;  // the candidate count last logged
  logging::LogRateLimiter announcement_lines_{1000, kDiscoveryLinesPerSecond};
};

}  // namespace voxt::discovery_runtime
