// A one-shot diagnosis for the phone screen: does this device have a LAN address, may it talk
// to local hosts, may it broadcast. Never fails: every problem becomes a field of the report.
// Sends one datagram towards the gateway-like a.b.c.1:9 and one broadcast to 38217.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "voxt_protocol/json_codec.hpp"

namespace voxt::discovery_runtime {

enum class LanIssueCode { LocalNetworkDenied, BindFailed, SendFailed };

// "local_network_denied", "bind_failed", "send_failed".
std::string_view wire_name(LanIssueCode code);

struct LanCapabilityReport {
  bool has_ipv4 = false;
  std::optional<std::string> ipv4;
  bool socket_bound = false;
  bool broadcast_sent = false;
  bool local_network_access = false;
  std::optional<LanIssueCode> issue_code;
  bool operator==(const LanCapabilityReport&) const = default;
};

// {"hasIpv4":…,"ipv4":…,"socketBound":…,"broadcastSent":…,"localNetworkAccess":…,"issueCode":…}
protocol::json::Json encode(const LanCapabilityReport& report);

// Stage 1: may we send to a host of our own network?
enum class LocalNetworkAccess { Allowed, Denied, Unknown };
// Stage 2: what became of the broadcast datagram.
enum class BroadcastOutcome {
  BindFailed,
  Sent,
  EnableBroadcastFailed,
  SendPermissionDenied,
  SendFailed,  // for any reason but a permission error
};

// The report for the stage outcomes (pure).
LanCapabilityReport lan_capability_report(std::optional<std::string> first_usable,
                                          LocalNetworkAccess access, BroadcastOutcome broadcast);

// "a.b.c.1:9" from a four-part address, "192.168.0.1:9" otherwise.
std::string local_network_access_destination(std::optional<std::string_view> first_usable);

LocalNetworkAccess probe_local_network_access(std::optional<std::string_view> first_usable);
BroadcastOutcome probe_broadcast();

LanCapabilityReport probe_lan_capability();

}  // namespace voxt::discovery_runtime
