/*
 * Finds desktops by trying a TCP port on the neighbouring hosts and turns those that accept into
 * announcements. Our own addresses are grouped by /24, each group is split into chunks with a
 * thread apiece, and the threads share nothing but the list of found addresses and its mutex. Once
 * they have all joined, the calling thread takes the found addresses one after another: known ones
 * are skipped, the others get a UDP probe, and silence leads to a synthetic announcement. Each
 * silent host therefore adds its own wait to the total.
 */
#include "voxt_discovery_runtime/tcp_fallback.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "log.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_discovery_runtime/messages.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_net/udp.hpp"

namespace voxt::discovery_runtime {

using detail::log;
using protocol::Envelope;

namespace {

// Leading zeros are accepted, so "007" gives 7; "256" and "+5" give nothing. The limit of three
// digits also keeps the sum far from overflow.
std::optional<std::uint8_t> host_number(std::string_view text) {
  if (text.empty() || text.size() > 3 ||
      !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  int value = 0;
  for (const char c : text) {
    value = value * 10 + (c - '0');
  }
  if (value > 255) {
    return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

// Knocks on each host in order; the shared list's mutex is held only to append.
void sweep_chunk(const std::string& prefix, const std::vector<std::uint8_t>& hosts,
                 std::mutex& found_mutex, std::vector<std::string>& found) {
  for (const auto host : hosts) {
    auto address = prefix + "." + std::to_string(host);
    const auto ip = net::IpAddress::parse(address);
    if (!ip) {
      continue;
    }
    auto stream = net::TcpStream::connect_timeout(net::SocketAddress(*ip, kFallbackControlPort),
                                                  kTcpFallbackConnectTimeout);
    if (stream) {
      // Only whether the port answers matters; the stream closes as it goes out of scope.
      std::lock_guard lock(found_mutex);
      found.push_back(std::move(address));
    }
  }
}

std::optional<Envelope> decode_announcement(std::span<const std::uint8_t> bytes) {
  auto envelope = Envelope::from_json(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // Valid envelopes of another type, such as a probe, are turned away here too, so the caller may
  // use std::get on the body.
  if (!envelope || !std::holds_alternative<protocol::DiscoveryAnnouncement>(envelope->body)) {
    return std::nullopt;
  }
  return std::move(*envelope);
}

}  // namespace

std::vector<std::uint8_t> SweepGroup::hosts() const {
  std::vector<std::uint8_t> result;
  for (int host = kFirstSweepHost; host <= kLastSweepHost; ++host) {
    // Leaving ourselves out keeps a machine with its own control port open from finding itself.
    if (std::ranges::find(own_hosts, host) == own_hosts.end()) {
      result.push_back(static_cast<std::uint8_t>(host));
    }
  }
  return result;
}

std::vector<SweepGroup> group_by_subnet24(std::span<const std::string> addresses) {
  std::vector<SweepGroup> groups;
  for (const auto& address : addresses) {
    const auto parts = dotted_parts(address);
    if (parts.size() != 4) {
      continue;
    }
    // Only the host part is checked here. A prefix that is not numeric still forms a group, and
    // sweep_chunk drops its addresses when they fail to parse.
    const auto host = host_number(parts[3]);
    if (!host) {
      continue;
    }
    std::string prefix;
    prefix.append(parts[0]).append(".").append(parts[1]).append(".").append(parts[2]);
    auto group = std::ranges::find(groups, prefix, &SweepGroup::prefix);
    if (group == groups.end()) {
      groups.push_back(SweepGroup{std::move(prefix), {}});
      // push_back may have moved the elements, so the iterator is taken afresh.
      group = std::prev(groups.end());
    }
    if (std::ranges::find(group->own_hosts, *host) == group->own_hosts.end()) {
      group->own_hosts.push_back(*host);
    }
  }
  return groups;
}

std::vector<std::vector<std::uint8_t>> split_into_chunks(std::span<const std::uint8_t> hosts) {
  // Rounds up: 253 hosts give (253 + 31) / 32 = 8 per chunk, so 31 chunks of 8 and a last one of
  // 5. The minimum of 1 keeps the loop's step from being zero.
  const std::size_t size = std::max<std::size_t>(
      1, (hosts.size() + kMaxSweepWorkersPerSubnet - 1) / kMaxSweepWorkersPerSubnet);
  std::vector<std::vector<std::uint8_t>> chunks;
  for (std::size_t begin = 0; begin < hosts.size(); begin += size) {
    const auto end = std::min(hosts.size(), begin + size);
    chunks.emplace_back(hosts.begin() + static_cast<std::ptrdiff_t>(begin),
                        hosts.begin() + static_cast<std::ptrdiff_t>(end));
  }
  return chunks;
}

std::vector<std::string> sweep_control_port(std::span<const SweepGroup> groups) {
  // Declared outside the block below, so that both outlive the threads that refer to them.
  std::mutex found_mutex;
  std::vector<std::string> found;
  {
    std::vector<std::jthread> workers;
    for (const auto& group : groups) {
      for (const auto& chunk : split_into_chunks(group.hosts())) {
        try {
          // Prefix and chunk are copied because the loop variable `chunk` is gone before the
          // thread ends; the mutex and the list are shared by reference.
          workers.emplace_back([&found_mutex, &found, prefix = group.prefix, chunk] {
            sweep_chunk(prefix, chunk, found_mutex, found);
          });
        } catch (const std::system_error& error) {
          // Out of threads: this chunk is swept here, slower but complete.
          log()->warn("tcp fallback worker could not start: {}", error.what());
          sweep_chunk(group.prefix, chunk, found_mutex, found);
        }
      }
    }
  }  // every worker joins here
  // No lock is needed any more, as the joins above have ended all writers.
  return found;
}

std::optional<Envelope> resolve_desktop_via_udp(std::string_view address,
                                                const protocol::DeviceInfo& local,
                                                std::uint64_t now_ms) {
  using Clock = std::chrono::steady_clock;
  auto target =
      net::SocketAddress::parse(std::string(address) + ":" + std::to_string(kDiscoveryPort));
  if (!target) {
    return std::nullopt;
  }
  auto socket = net::UdpSocket::bind(net::SocketAddress(net::IpAddress::unspecified_v4(), 0));
  if (!socket || !socket->set_read_timeout(kResolveReadTimeout)) {
    return std::nullopt;
  }
  const auto text = Envelope::to_json(probe_envelope(local, now_ms));
  if (!text) {
    return std::nullopt;
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!socket->send_to(bytes, *target)) {
    return std::nullopt;
  }
  const auto deadline = Clock::now() + kResolveDeadline;
  std::vector<std::uint8_t> buffer(kReceiveBufferBytes);
  for (;;) {
    // Rounded up, so 0.4 ms left still waits 1 ms rather than counting as expired.
    const auto remaining = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining.count() <= 0) {
      return std::nullopt;
    }
    // A stray datagram late in the window must not stretch the wait past the deadline.
    if (!socket->set_read_timeout(std::min(kResolveReadTimeout, remaining))) {
      return std::nullopt;
    }
    auto datagram = socket->recv_from(std::span(buffer));
    if (!datagram) {
      return std::nullopt;
    }
    // Only the bytes just received count; behind them the buffer may still hold the end of an
    // earlier, longer datagram.
    auto envelope = decode_announcement(std::span(buffer).first(datagram->size));
    if (!envelope) {
      continue;
    }
    auto& announcement = std::get<protocol::DiscoveryAnnouncement>(envelope->body);
    // Compared as text, so `address` must be in the form to_string gives. An announcement from any
    // other host is passed over and the wait goes on until the deadline.
    if (!datagram->from.is_v4() || datagram->from.ip().to_string() != address) {
      continue;
    }
    envelope->request_id.reset();
    // The address the answer came from, whatever the peer claimed.
    announcement.network.ipv4 = std::string(address);
    return envelope;
  }
}

std::set<std::string, std::less<>> known_candidate_addresses(
    const core::ConnectionManager& manager) {
  std::set<std::string, std::less<>> known;
  for (const auto& [key, candidate] : manager.discovery().candidates()) {
    if (candidate.network.ipv4) {
      known.insert(*candidate.network.ipv4);
    }
  }
  return known;
}

std::vector<Envelope> tcp_fallback_announcements(const std::set<std::string, std::less<>>& known,
                                                 const protocol::DeviceInfo& local,
                                                 std::uint64_t now_ms) {
  const auto usable = list_usable_lan_ipv4s();
  const auto groups = group_by_subnet24(usable);
  std::vector<Envelope> result;
  for (const auto& address : sweep_control_port(groups)) {
    if (known.contains(address)) {
      continue;
    }
    if (auto resolved = resolve_desktop_via_udp(address, local, now_ms)) {
      result.push_back(std::move(*resolved));
    } else {
      // The host accepted TCP but gave no usable UDP answer, so it is still offered, with assumed
      // ports.
      result.push_back(synthetic_tcp_fallback_announcement(address, now_ms));
    }
  }
  return result;
}

}  // namespace voxt::discovery_runtime
