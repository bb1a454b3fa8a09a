/*
 * Finds out whether this machine can use the local network by sending on it. The first usable
 * address picks the destination of a unicast datagram, a broadcast follows on a second socket, and
 * both outcomes are merged into one report by a function that does no I/O of its own, so the rules
 * can be read apart from the network code. No reply is awaited: success means that the system took
 * the datagram, not that a host received it. The report can then be encoded as JSON.
 */
#include "voxt_discovery_runtime/lan_capability.hpp"

#include "log.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_net/udp.hpp"

namespace voxt::discovery_runtime {

using detail::log;

namespace {

constexpr std::string_view kAccessPayload = "voxtrel-lan-access";
constexpr std::string_view kBroadcastPayload = R"({"type":"voxtrel.lan_probe"})";
constexpr std::string_view kFallbackAccessDestination = "192.168.0.1:9";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

net::SocketAddress any_port() {
  return net::SocketAddress(net::IpAddress::unspecified_v4(), 0);
}

}  // namespace

std::string_view wire_name(LanIssueCode code) {
  switch (code) {
    case LanIssueCode::LocalNetworkDenied:
      return "local_network_denied";
    case LanIssueCode::BindFailed:
      return "bind_failed";
    case LanIssueCode::SendFailed:
      return "send_failed";
  }
  // Reached only by a value outside the enumerators; without it such a value would run off the end
  // of the function.
  return "send_failed";
}

protocol::json::Json encode(const LanCapabilityReport& report) {
  protocol::json::Json json = protocol::json::Json::object();
  json["hasIpv4"] = report.has_ipv4;
  json["ipv4"] = protocol::json::encode(report.ipv4);
  json["socketBound"] = report.socket_bound;
  json["broadcastSent"] = report.broadcast_sent;
  json["localNetworkAccess"] = report.local_network_access;
  // The key stays in the object as null when there is no issue, so a reader can rely on its
  // presence.
  json["issueCode"] = report.issue_code
                          ? protocol::json::Json(std::string(wire_name(*report.issue_code)))
                          : protocol::json::Json(nullptr);
  return json;
}

LanCapabilityReport lan_capability_report(std::optional<std::string> first_usable,
                                          LocalNetworkAccess access, BroadcastOutcome broadcast) {
  using enum LanIssueCode;
  const bool allowed = access == LocalNetworkAccess::Allowed;
  const bool denied = access == LocalNetworkAccess::Denied;
  // The issue when the broadcast did not tell us more than stage 1 did.
  const auto from_access = [&](LanIssueCode when_unknown) -> std::optional<LanIssueCode> {
    if (allowed) {
      return std::nullopt;
    }
    return denied ? LocalNetworkDenied : when_unknown;
  };

  LanCapabilityReport report;
  report.has_ipv4 = first_usable.has_value();
  // The broadcast outcome outweighs the unicast one: Sent reports access and no issue even when
  // `access` is Denied.
  switch (broadcast) {
    case BroadcastOutcome::BindFailed:
      report.local_network_access = allowed;
      // Denied gives local_network_denied, Unknown gives bind_failed, and Allowed gives no issue
      // although socket_bound is not set.
      report.issue_code = from_access(BindFailed);
      break;
    case BroadcastOutcome::Sent:
      report.socket_bound = true;
      report.broadcast_sent = true;
      report.local_network_access = true;
      break;
    case BroadcastOutcome::EnableBroadcastFailed:
      report.socket_bound = true;
      report.local_network_access = allowed;
      // With access Unknown, a host that has an address is reported as denied, and one without an
      // address as send_failed.
      report.issue_code = from_access(first_usable ? LocalNetworkDenied : SendFailed);
      break;
    case BroadcastOutcome::SendPermissionDenied:
      report.socket_bound = true;
      report.issue_code = LocalNetworkDenied;
      break;
    case BroadcastOutcome::SendFailed:
      report.socket_bound = true;
      // With an address, a failure that is not about permission counts against access only if
      // stage 1 was Denied; Unknown passes as access without an issue. Without an address, stage 1
      // must have said Allowed.
      if (first_usable) {
        report.local_network_access = !denied;
        report.issue_code = denied ? std::optional(LocalNetworkDenied) : std::nullopt;
      } else {
        report.local_network_access = allowed;
        report.issue_code = from_access(SendFailed);
      }
      break;
  }
  // Moved last, since the cases above still test `first_usable`.
  report.ipv4 = std::move(first_usable);
  return report;
}

std::string local_network_access_destination(std::optional<std::string_view> first_usable) {
  if (first_usable) {
    const auto parts = dotted_parts(*first_usable);
    if (parts.size() == 4) {
      std::string text;
      text.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
      return text + ".1:9";
    }
  }
  return std::string(kFallbackAccessDestination);
}

LocalNetworkAccess probe_local_network_access(std::optional<std::string_view> first_usable) {
  auto socket = net::UdpSocket::bind(any_port());
  if (!socket) {
    log()->warn("lan access probe setup failed: {}", socket.error().text());
    return LocalNetworkAccess::Unknown;
  }
  const auto destination = local_network_access_destination(first_usable);
  // The destination is numeric, so resolving it is parsing it: one address at most.
  std::optional<net::NetError> last_error;
  if (auto address = net::SocketAddress::parse(destination)) {
    // Connecting a UDP socket sends nothing; it fixes the peer that send() below needs. A refusal
    // can already show here, so its error is examined before sending.
    if (auto connected = socket->connect(*address); !connected) {
      last_error = connected.error();
    }
  } else {
    last_error = address.error();
  }
  if (last_error) {
    if (last_error->permission_denied()) {
      return LocalNetworkAccess::Denied;
    }
    log()->warn("lan access connect to {} failed (non-permission): {}", destination,
                last_error->text());
  }
  auto sent = socket->send(bytes_of(kAccessPayload));
  if (sent) {
    return LocalNetworkAccess::Allowed;
  }
  // Only a permission error means denial. Other failures, such as a missing route, say nothing
  // about permission and end as Allowed.
  if (sent.error().permission_denied()) {
    return LocalNetworkAccess::Denied;
  }
  log()->warn("lan access send to {} failed (non-permission): {}", destination,
              sent.error().text());
  return LocalNetworkAccess::Allowed;
}

BroadcastOutcome probe_broadcast() {
  auto socket = net::UdpSocket::bind(any_port());
  if (!socket) {
    log()->warn("lan probe failed to bind udp socket: {}", socket.error().text());
    return BroadcastOutcome::BindFailed;
  }
  // Systems refuse a send to a broadcast address from a socket without this option, often with a
  // permission error, which would then be mistaken for a denial.
  if (auto enabled = socket->set_broadcast(true); !enabled) {
    log()->warn("lan probe failed to enable broadcast: {}", enabled.error().text());
    return BroadcastOutcome::EnableBroadcastFailed;
  }
  const net::SocketAddress target(net::IpAddress::broadcast_v4(), kDiscoveryPort);
  auto sent = socket->send_to(bytes_of(kBroadcastPayload), target);
  if (sent) {
    return BroadcastOutcome::Sent;
  }
  if (sent.error().permission_denied()) {
    return BroadcastOutcome::SendPermissionDenied;
  }
  log()->warn("lan broadcast probe failed (non-permission): {}", sent.error().text());
  return BroadcastOutcome::SendFailed;
}

LanCapabilityReport probe_lan_capability() {
  const auto usable = list_usable_lan_ipv4s();
  std::optional<std::string> first_usable;
  if (!usable.empty()) {
    first_usable = usable.front();
  }
  // Both probes run whatever the first one finds, because the report weighs the two outcomes
  // against each other.
  const auto access = probe_local_network_access(first_usable);
  const auto broadcast = probe_broadcast();
  return lan_capability_report(std::move(first_usable), access, broadcast);
}

}  // namespace voxt::discovery_runtime
