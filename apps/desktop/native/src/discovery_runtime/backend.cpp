#include "voxt_discovery_runtime/backend.hpp"

#include <variant>

#include "log.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_discovery_runtime/messages.hpp"
#include "voxt_logging/format.hpp"

namespace voxt::discovery_runtime {

using detail::log;
using protocol::Envelope;

void LanDiscoveryBackend::send_envelope(const Envelope& envelope, const net::SocketAddress& target,
                                        std::uint64_t now_ms) {
  const auto text = Envelope::to_json(envelope);
  if (!text) {
    log()->warn("failed to serialize discovery envelope: {}", text.error());
    return;
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (auto sent = socket_.send_to(bytes, target); !sent) {
    if (auto line = send_failures_.failed(target.to_string(), sent.error().text(), now_ms)) {
      log()->warn("{}", *line);
    }
  } else if (send_failures_.any_streak()) {
    if (auto line = send_failures_.sent(target.to_string())) {
      log()->info("{}", *line);
    }
  }
}

void LanDiscoveryBackend::send_probe(const protocol::DeviceInfo& local, std::uint64_t now_ms) {
  const auto probe = probe_envelope(local, now_ms);
  const auto usable = list_usable_lan_ipv4s();
  const auto preferred =
      usable.empty() ? std::nullopt : std::optional<std::string_view>(usable.front());
  for (const auto& target : discovery_broadcast_targets(preferred, usable)) {
    send_envelope(probe, target, now_ms);
  }
}

void LanDiscoveryBackend::send_announcement(const protocol::DeviceInfo& local,
                                            const net::SocketAddress& target,
                                            std::uint64_t now_ms) {
  const auto usable = list_usable_lan_ipv4s();
  std::optional<net::SocketAddress> socket_local;
  if (auto bound = socket_.local_address()) {
    socket_local = *bound;
  }
  send_envelope(
      announcement_envelope(local, services_, announcement_ipv4(usable, socket_local), now_ms),
      target, now_ms);
}

LanDiscoveryBackend::LanDiscoveryBackend(net::UdpSocket socket, protocol::ServicePorts services)
    : socket_(std::move(socket)), services_(services), buffer_(kReceiveBufferBytes) {}

std::string_view LanDiscoveryBackend::label() const {
  return kBackendLabel;
}

net::NextDue LanDiscoveryBackend::next_due(const protocol::DeviceInfo& local,
                                           std::uint64_t now_ms) const {
  net::NextDue due;
  if (next_probe_at_) {
    due = net::due_in(*next_probe_at_, now_ms);
  }
  if (local.role == protocol::DeviceRole::Desktop) {
    due = net::earliest(
        due, net::due_in(saturating_add(last_announcement_at_, kAnnouncementPeriodMs), now_ms));
  }
  for (const auto* lines : {&probe_lines_, &address_lines_}) {
    if (const auto summary = lines->summary_due_at()) {
      due = net::earliest(due, net::due_in(*summary, now_ms));
    }
  }
  return due;
}

void LanDiscoveryBackend::start_scan(const protocol::DeviceInfo& local, std::uint64_t now_ms) {
  send_probe(local, now_ms);
  next_probe_at_ = saturating_add(now_ms, kProbePeriodMs);
}

std::vector<Envelope> LanDiscoveryBackend::collect(const protocol::DeviceInfo& local,
                                                   std::uint64_t now_ms) {
  if (next_probe_at_ && now_ms >= *next_probe_at_) {
    send_probe(local, now_ms);
    next_probe_at_ = saturating_add(now_ms, kProbePeriodMs);
  }
  if (local.role == protocol::DeviceRole::Desktop &&
      elapsed_ms(now_ms, last_announcement_at_) >= kAnnouncementPeriodMs) {
    const auto usable = list_usable_lan_ipv4s();
    const auto preferred =
        usable.empty() ? std::nullopt : std::optional<std::string_view>(usable.front());
    for (const auto& target : discovery_broadcast_targets(preferred, usable)) {
      send_announcement(local, target, now_ms);
    }
    last_announcement_at_ = now_ms;
  }

  if (const auto more = probe_lines_.take_suppressed(now_ms); more > 0) {
    log()->info("{} more discovery probe(s) in the last second", more);
  }
  if (const auto more = address_lines_.take_suppressed(now_ms); more > 0) {
    log()->warn(
        "{} more discovery announcement(s) claimed an address other than the sender's "
        "in the last second",
        more);
  }
  std::vector<Envelope> heard;
  for (std::size_t n = 0; n < kMaxDatagramsPerSync; ++n) {
    auto datagram = socket_.recv_from(std::span(buffer_));
    if (!datagram) {
      if (!datagram.error().would_block()) {
        log()->warn("failed to receive discovery datagram: {}", datagram.error().text());
      }
      break;
    }
    const std::string_view bytes(reinterpret_cast<const char*>(buffer_.data()), datagram->size);
    handle_datagram(local, now_ms, bytes, datagram->from, heard);
  }
  return heard;
}

void LanDiscoveryBackend::handle_datagram(const protocol::DeviceInfo& local, std::uint64_t now_ms,
                                          std::string_view bytes, const net::SocketAddress& sender,
                                          std::vector<Envelope>& heard) {
  // The strict decoder refuses ill-formed UTF-8 as well as anything that is not an envelope;
  // whatever strangers put on a shared port is dropped without a word.
  auto envelope = Envelope::from_json(bytes);
  if (!envelope) {
    return;
  }
  if (const auto* probe = std::get_if<protocol::DiscoveryProbe>(&envelope->body)) {
    if (probe->from.device_id == local.device_id) {
      return;
    }
    if (probe_lines_.admit(now_ms)) {
      log()->info("discovery probe from `{}` ({}) via {}",
                  logging::escaped(probe->from.device_name),
                  protocol::display_name(probe->from.platform), sender.to_string());
    }
    send_announcement(local, sender, now_ms);
    return;
  }
  if (auto* announcement = std::get_if<protocol::DiscoveryAnnouncement>(&envelope->body)) {
    if (announcement->device.device_id == local.device_id) {
      return;
    }
    if (auto claimed = take_sender_ipv4(announcement->network, sender);
        claimed && address_lines_.admit(now_ms)) {
      log()->warn("discovery announcement of `{}` from {} claims address {}; using the sender's",
                  logging::escaped(announcement->device.device_name), sender.to_string(),
                  logging::quoted(*claimed));
    }
    envelope->request_id.reset();
    heard.push_back(std::move(*envelope));
  }
}

}  // namespace voxt::discovery_runtime
