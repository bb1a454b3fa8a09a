// The transport under the discovery runtime. LanDiscoveryBackend speaks UDP on port 38217:
// desktops announce themselves every 2500 ms and answer probes; a phone that started a scan
// probes every 1500 ms. Not thread-safe: the runtime's owner serialises every call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_discovery_runtime/send_failure_log.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/udp.hpp"
#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::discovery_runtime {

class DiscoveryBackend {
 public:
  virtual ~DiscoveryBackend() = default;

  // Begins active probing.
  virtual void start_scan(const protocol::DeviceInfo& local, std::uint64_t now_ms) = 0;
  // Does the sends that are due, then returns the announcements heard from other devices, in
  // arrival order. Never blocks.
  virtual std::vector<protocol::Envelope> collect(const protocol::DeviceInfo& local,
                                                  std::uint64_t now_ms) = 0;
  // Names the backend in log lines.
  virtual std::string_view label() const = 0;
  // When collect() next has a send to make or a summary to write, from `now_ms`; nullopt when
  // only arriving datagrams can bring work.
  virtual net::NextDue next_due(const protocol::DeviceInfo& local, std::uint64_t now_ms) const {
    (void)local;
    (void)now_ms;
    return std::nullopt;
  }
  // The socket whose datagrams collect() reads, -1 for none.
  virtual int wait_handle() const { return -1; }
};

class LanDiscoveryBackend final : public DiscoveryBackend {
 public:
  // Takes a bound, non-blocking, broadcast-enabled socket.
  LanDiscoveryBackend(net::UdpSocket socket, protocol::ServicePorts services);

  void start_scan(const protocol::DeviceInfo& local, std::uint64_t now_ms) override;
  std::vector<protocol::Envelope> collect(const protocol::DeviceInfo& local,
                                          std::uint64_t now_ms) override;
  std::string_view label() const override;
  net::NextDue next_due(const protocol::DeviceInfo& local, std::uint64_t now_ms) const override;
  int wait_handle() const override { return socket_.native_handle(); }

  // Absent until the first scan; from then on probing never stops.
  std::optional<std::uint64_t> next_probe_at() const { return next_probe_at_; }
  std::uint64_t last_announcement_at() const { return last_announcement_at_; }
  const protocol::ServicePorts& services() const { return services_; }
  // What has failed to go out, per target (see SendFailureLog).
  const SendFailureLog& send_failures() const { return send_failures_; }
  std::expected<net::SocketAddress, net::NetError> local_address() const {
    return socket_.local_address();
  }

 private:
  void handle_datagram(const protocol::DeviceInfo& local, std::uint64_t now_ms,
                       std::string_view bytes, const net::SocketAddress& sender,
                       std::vector<protocol::Envelope>& heard);
  // One envelope as one datagram. Failures are logged by the rule of send_failures_ and
  // swallowed: the next period retries.
  void send_envelope(const protocol::Envelope& envelope, const net::SocketAddress& target,
                     std::uint64_t now_ms);
  // The probe to every broadcast target in order.
  void send_probe(const protocol::DeviceInfo& local, std::uint64_t now_ms);
  // The announcement to one target, its address looked up anew.
  void send_announcement(const protocol::DeviceInfo& local, const net::SocketAddress& target,
                         std::uint64_t now_ms);

  net::UdpSocket socket_;
  protocol::ServicePorts services_;
  std::optional<std::uint64_t> next_probe_at_;
  std::uint64_t last_announcement_at_ = 0;
  logging::LogRateLimiter probe_lines_{1000, kDiscoveryLinesPerSecond};
  // Announcements whose claimed address was not their sender's: a forger can repeat them.
  logging::LogRateLimiter address_lines_{1000, 1};
  SendFailureLog send_failures_;
  // Reused for every datagram.
  std::vector<std::uint8_t> buffer_;
};

}  // namespace voxt::discovery_runtime
