/*
 * Builds the envelopes that discovery sends and settles which IPv4 address an announcement
 * carries. An outgoing announcement names our first usable address; in a received one the sender's
 * address replaces whatever was claimed. A host known only by its open TCP port gets a made-up
 * announcement of the same type as a real one, so callers can treat both alike. Nothing is stored
 * here, and the time comes from the caller.
 */
#include "voxt_discovery_runtime/messages.hpp"

#include "voxt_discovery/registry.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::discovery_runtime {

using protocol::Envelope;

Envelope probe_envelope(const protocol::DeviceInfo& local, std::uint64_t now_ms) {
  return Envelope::make(now_ms, protocol::DiscoveryProbe{local});
}

Envelope announcement_envelope(const protocol::DeviceInfo& local,
                               const protocol::ServicePorts& services,
                               std::optional<std::string> ipv4, std::uint64_t now_ms) {
  protocol::NetworkInfo network{protocol::NetworkKind::LanWifi,
                                std::string(kAnnouncementNetworkName), std::move(ipv4)};
  return Envelope::make(now_ms, protocol::DiscoveryAnnouncement{local, protocol::SessionState::Idle,
                                                                std::move(network), services});
}

std::optional<std::string> announcement_ipv4(
    std::span<const std::string> usable, const std::optional<net::SocketAddress>& socket_local) {
  if (!usable.empty()) {
    return usable.front();
  }
  if (socket_local && !socket_local->ip().is_unspecified()) {
    return socket_local->ip().to_string();
  }
  return std::nullopt;
}

std::optional<std::string> take_sender_ipv4(protocol::NetworkInfo& network,
                                            const net::SocketAddress& sender) {
  // The claim must be taken out before network.ipv4 is overwritten below.
  std::optional<std::string> claimed = std::move(network.ipv4);
  const auto& ip = sender.ip();
  const bool usable =
      ip.is_v4() && !ip.is_unspecified() && !ip.is_multicast() && !ip.is_broadcast();
  network.ipv4 = usable ? std::optional(ip.to_string()) : std::nullopt;
  if (!claimed) {
    return std::nullopt;
  }
  const auto claim = protocol::trim_white_space(*claimed);
  if (claim.empty() || claim == "127.0.0.1" || claim == "0.0.0.0" || claim == network.ipv4) {
    return std::nullopt;
  }
  return claimed;
}

Envelope synthetic_tcp_fallback_announcement(std::string_view address, std::uint64_t now_ms) {
  const std::string ip(address);
  auto device = protocol::desktop_device(std::string(discovery::kTcpFallbackPrefix) + ip,
                                         "Desktop (" + ip + ")", protocol::DevicePlatform::Unknown);
  protocol::NetworkInfo network{protocol::NetworkKind::LanWifi, std::string(kFallbackNetworkName),
                                ip};
  protocol::ServicePorts services{kSyntheticControlPort, kSyntheticAudioPort, std::nullopt};
  return Envelope::make(
      now_ms, protocol::DiscoveryAnnouncement{std::move(device), protocol::SessionState::Idle,
                                              std::move(network), services});
}

}  // namespace voxt::discovery_runtime
