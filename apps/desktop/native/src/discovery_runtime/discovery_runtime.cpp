#include "voxt_discovery_runtime/discovery_runtime.hpp"

#include <variant>

#include "log.hpp"
#include "voxt_discovery/registry.hpp"
#include "voxt_discovery_runtime/tcp_fallback.hpp"
#include "voxt_logging/format.hpp"

namespace voxt::discovery_runtime {

using detail::log;
using protocol::Envelope;

std::expected<DiscoveryRuntime, std::string> DiscoveryRuntime::best_available(
    const protocol::DeviceInfo& local, protocol::ServicePorts services) {
  const std::uint16_t port = local.role == protocol::DeviceRole::Desktop ? kDiscoveryPort : 0;
  auto failure = [](const net::NetError& error) {
    return std::unexpected("无法启动局域网发现服务（UDP " + std::to_string(kDiscoveryPort) +
                           "）：" + error.text());
  };
  // On failure the socket goes out of scope here, which closes it.
  auto socket = net::UdpSocket::bind(net::SocketAddress(net::IpAddress::unspecified_v4(), port));
  if (!socket) {
    return failure(socket.error());
  }
  if (auto done = socket->set_nonblocking(true); !done) {
    return failure(done.error());
  }
  if (auto done = socket->set_broadcast(true); !done) {
    return failure(done.error());
  }
  auto backend = std::make_unique<LanDiscoveryBackend>(std::move(*socket), services);
  log()->info("using discovery backend `{}`", backend->label());
  return DiscoveryRuntime(std::move(backend), services);
}

DiscoveryRuntime::DiscoveryRuntime(std::unique_ptr<DiscoveryBackend> backend,
                                   protocol::ServicePorts services)
    : services_(services), backend_(std::move(backend)) {}

void DiscoveryRuntime::start_scan(const protocol::DeviceInfo& local, std::uint64_t now_ms) {
  active_scan_started_at_ = now_ms;
  scan_requested_at_ = now_ms;
  tcp_fallback_attempted_ = false;
  log()->info("starting discovery scan with backend `{}` for local device `{}`", backend_->label(),
              logging::escaped(local.device_name));
  backend_->start_scan(local, now_ms);
}

std::expected<void, std::string> DiscoveryRuntime::ingest(core::ConnectionManager& manager,
                                                          const Envelope& envelope,
                                                          std::string_view what,
                                                          std::uint64_t now_ms) {
  const auto* announcement = std::get_if<protocol::DiscoveryAnnouncement>(&envelope.body);
  if (announcement != nullptr && announcement_lines_.admit(now_ms)) {
    log()->info("{} `{}` platform={} ip={}", what,
                logging::escaped(announcement->device.device_name),
                protocol::display_name(announcement->device.platform),
                logging::optional_text(announcement->network.ipv4));
  }
  if (auto ingested = manager.ingest_discovery_envelope_at(envelope, now_ms); !ingested) {
    return std::unexpected(ingested.error().text());
  }
  return {};
}

std::expected<void, std::string> DiscoveryRuntime::sync(core::ConnectionManager& manager,
                                                        std::uint64_t now_ms) {
  const auto& local = manager.local_device();
  if (const auto more = announcement_lines_.take_suppressed(now_ms); more > 0) {
    log()->info("{} more discovery announcement(s) in the last second", more);
  }
  for (const auto& envelope : backend_->collect(local, now_ms)) {
    if (auto done = ingest(manager, envelope, "discovery runtime received candidate", now_ms);
        !done) {
      return done;
    }
  }

  for (const auto& event : manager.prune_stale_candidates(now_ms, kCandidateStaleMs)) {
    if (event.kind == discovery::DiscoveryEvent::Kind::CandidateRemoved) {
      log()->info("removed stale discovery candidate `{}`", logging::escaped(event.key));
    }
  }

  if (local.role == protocol::DeviceRole::Mobile && !tcp_fallback_attempted_ &&
      scan_requested_at_ && elapsed_ms(now_ms, *scan_requested_at_) >= kTcpFallbackDelayMs) {
    tcp_fallback_attempted_ = true;
    for (const auto& envelope : tcp_fallback_announcements(manager, now_ms)) {
      if (auto done = ingest(manager, envelope, "tcp fallback candidate", now_ms); !done) {
        return done;
      }
    }
  }

  const auto tracked = manager.discovery().candidates().size();
  if (tracked != tracked_logged_) {
    log()->info("discovery runtime now tracks {} candidate(s)", tracked);
    tracked_logged_ = tracked;
  }
  if (tracked > 0) {
    active_scan_started_at_.reset();
  } else if (active_scan_started_at_ &&
             elapsed_ms(now_ms, *active_scan_started_at_) >= scan_timeout_ms_) {
    log()->warn("discovery scan timed out after {} ms", scan_timeout_ms_);
    manager.fail_with_error(discovery::discovery_timeout_error());
    active_scan_started_at_.reset();
  }
  return {};
}

}  // namespace voxt::discovery_runtime
