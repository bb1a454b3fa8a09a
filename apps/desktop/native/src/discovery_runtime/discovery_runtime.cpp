/*
 * Feeds announcements from the UDP backend and from a one-off TCP sweep into the connection
 * manager, and decides when a scan has succeeded or timed out. start_scan() sets the timers, and
 * repeated sync() calls do the rest on the owner's thread, each returning the time of the next.
 * Only the sweep runs elsewhere: it works on copies and passes its result back through a future,
 * which a later sync() collects. The order inside sync() matters, because the scan's outcome is
 * judged on the candidates left after ingesting and pruning.
 */
#include "voxt_discovery_runtime/discovery_runtime.hpp"

#include <chrono>
#include <system_error>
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
  // Probes are broadcast to the discovery port, so a desktop must own it; a phone is answered at
  // whatever port it sent from, so the system may choose.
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
  // collect() reads until the socket would block; on a blocking socket that last read would hang
  // the owner's loop.
  if (auto done = socket->set_nonblocking(true); !done) {
    return failure(done.error());
  }
  // The system refuses sends to a broadcast address unless this option is set.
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

// The two timestamps part ways later: finding a candidate clears `active_scan_started_at_`, but
// `scan_requested_at_` stays. A phone that scans at 1000 and hears a desktop at 1400 therefore
// still starts its sweep at 3500. A sweep already running is not cancelled.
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

// The second slot changes when sync() starts or collects a sweep, so the owner has to ask again
// after each pass.
std::array<int, 2> DiscoveryRuntime::wait_handles() const {
  return {backend_->wait_handle(), sweep_ ? sweep_->done->handle() : -1};
}

void DiscoveryRuntime::start_sweep(const core::ConnectionManager& manager, std::uint64_t now_ms) {
  auto known = known_candidate_addresses(manager);
  log()->info("running TCP fallback scan after {} ms ({} known udp candidate ip(s))",
              kTcpFallbackDelayMs, known.size());
  // Created before the worker, since without it nothing would wake the owner when the sweep ends.
  // A sweep skipped here is not retried until the next start_scan().
  auto waker = net::Waker::create();
  if (!waker) {
    log()->warn("TCP fallback scan skipped: no event descriptor for its end");
    return;
  }
  auto done = std::make_shared<const net::Waker>(std::move(*waker));
  try {
    auto announcements =
        std::async(std::launch::async,
                   [known = std::move(known), local = manager.local_device(), now_ms, done] {
                     auto found = tcp_fallback_announcements(known, local, now_ms);
                     // The wake comes just before the result reaches the future, so a pass may
                     // find it not ready yet and leave it for a later one.
                     done->wake();
                     return found;
                   });
    // Destroying a std::async future waits for its thread, so replacing a running sweep here would
    // block; sync() starts one only while `sweep_` is empty.
    sweep_ = Sweep{std::move(announcements), std::move(done)};
  } catch (const std::system_error& error) {
    log()->warn("TCP fallback scan skipped: {}", error.what());
  }
}

std::expected<void, std::string> DiscoveryRuntime::ingest_finished_sweep(
    core::ConnectionManager& manager, std::uint64_t now_ms) {
  // A zero wait only polls. Calling get() on an unfinished sweep would block the whole pass.
  if (!sweep_ ||
      sweep_->announcements.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    return {};
  }
  const auto announcements = sweep_->announcements.get();
  // The future can be read only once, so the sweep is cleared before ingesting; an early return
  // below then leaves no spent future behind, though it drops the remaining envelopes.
  sweep_.reset();
  for (const auto& envelope : announcements) {
    if (auto done = ingest(manager, envelope, "tcp fallback candidate", now_ms); !done) {
      return done;
    }
  }
  return {};
}

// Each time here matches a test made in sync() or the backend, and both sides must change
// together. For a scan started at 10000 on a phone, the fallback gives 12500 and the timeout
// 18000; the earliest of all wins.
net::NextDue DiscoveryRuntime::next_due(const core::ConnectionManager& manager,
                                        std::uint64_t now_ms) const {
  const auto& local = manager.local_device();
  auto due = backend_->next_due(local, now_ms);
  // While a sweep runs, its end (a wait handle) brings the next one.
  if (local.role == protocol::DeviceRole::Mobile && !tcp_fallback_attempted_ && !sweep_ &&
      scan_requested_at_) {
    due = net::earliest(
        due, net::due_in(saturating_add(*scan_requested_at_, kTcpFallbackDelayMs), now_ms));
  }
  if (active_scan_started_at_) {
    due = net::earliest(
        due, net::due_in(saturating_add(*active_scan_started_at_, scan_timeout_ms_), now_ms));
  }
  if (const auto stale = manager.next_stale_at(kCandidateStaleMs)) {
    due = net::earliest(due, net::due_in(*stale, now_ms));
  }
  if (const auto summary = announcement_lines_.summary_due_at()) {
    due = net::earliest(due, net::due_in(*summary, now_ms));
  }
  return due;
}

std::expected<net::NextDue, std::string> DiscoveryRuntime::sync(core::ConnectionManager& manager,
                                                                std::uint64_t now_ms) {
  const auto& local = manager.local_device();
  if (const auto more = announcement_lines_.take_suppressed(now_ms); more > 0) {
    log()->info("{} more discovery announcement(s) in the last second", more);
  }
  // A refusal drops the rest of this batch, which has already been read from the socket.
  for (const auto& envelope : backend_->collect(local, now_ms)) {
    if (auto done = ingest(manager, envelope, "discovery runtime received candidate", now_ms);
        !done) {
      return std::unexpected(done.error());
    }
  }
  // Comes before the fallback test below, so a scan restarted during a sweep can start its own in
  // the pass that collects the old one.
  if (auto done = ingest_finished_sweep(manager, now_ms); !done) {
    return std::unexpected(done.error());
  }

  for (const auto& event : manager.prune_stale_candidates(now_ms, kCandidateStaleMs)) {
    if (event.kind == discovery::DiscoveryEvent::Kind::CandidateRemoved) {
      log()->info("removed stale discovery candidate `{}`", logging::escaped(event.key));
    }
  }

  // One sweep at a time: a scan restarted while one runs gets its candidates all the same.
  if (local.role == protocol::DeviceRole::Mobile && !tcp_fallback_attempted_ && !sweep_ &&
      scan_requested_at_ && elapsed_ms(now_ms, *scan_requested_at_) >= kTcpFallbackDelayMs) {
    // Set before the attempt, so a sweep that fails to start is not tried again on every pass.
    tcp_fallback_attempted_ = true;
    start_sweep(manager, now_ms);
  }

  const auto tracked = manager.discovery().candidates().size();
  if (tracked != tracked_logged_) {
    log()->info("discovery runtime now tracks {} candidate(s)", tracked);
    tracked_logged_ = tracked;
  }
  // A candidate wins over the clock: for a scan begun at 1000, a pass at 9200 that has just
  // ingested one ends the scan quietly. With none, 8200 ms exceed the 8000 allowed and the manager
  // gets the error, once, because the timer is cleared.
  if (tracked > 0) {
    active_scan_started_at_.reset();
  } else if (active_scan_started_at_ &&
             elapsed_ms(now_ms, *active_scan_started_at_) >= scan_timeout_ms_) {
    log()->warn("discovery scan timed out after {} ms", scan_timeout_ms_);
    manager.fail_with_error(discovery::discovery_timeout_error());
    active_scan_started_at_.reset();
  }
  // Computed last, because the steps above move or clear the timers it reads.
  return next_due(manager, now_ms);
}

}  // namespace voxt::discovery_runtime
