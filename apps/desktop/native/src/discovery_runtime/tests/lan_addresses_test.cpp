// Address filters, broadcast targets and the sweep plan: pure functions, fed with tables.
#include <gtest/gtest.h>

#include <numeric>

#include "voxt_discovery_runtime/lan_addresses.hpp"
#include "voxt_discovery_runtime/tcp_fallback.hpp"

namespace voxt::discovery_runtime {
namespace {

using net::IpAddress;
using net::SocketAddress;

// Targets are compared as address:port text, so the tables below check the port and the order of
// the list as well as the addresses.
std::vector<std::string> texts(const std::vector<SocketAddress>& addresses) {
  std::vector<std::string> result;
  for (const auto& address : addresses) {
    result.push_back(address.to_string());
  }
  return result;
}

TEST(UsableLanIpv4, KeepsOnlyUnicastIpv4OutsideLoopbackAndLinkLocal) {
  const struct {
    const char* address;
    bool usable;
  } cases[] = {
      {"192.168.1.20", true},  {"10.77.0.10", true},
      {"240.0.0.1", true},     {"223.255.255.255", true},
      {"224.0.0.1", false},    {"239.255.255.250", false},
      {"169.254.10.1", false}, {"169.253.10.1", true},
      {"0.0.0.0", false},      {"127.0.0.1", false},
      {"127.9.9.9", false},    {"255.255.255.255", false},
      {"::1", false},          {"fe80::1", false},
      {"2001:db8::5", false},
  };
  for (const auto& c : cases) {
    // The parse result is dereferenced without a check, so a new row must hold a well-formed
    // address; malformed text cannot be tested here.
    EXPECT_EQ(is_usable_lan_ipv4(*IpAddress::parse(c.address)), c.usable) << c.address;
  }
}

TEST(UsableLanIpv4, SkipsFailedLookupsAndDuplicatesKeepingOrder) {
  const std::vector<std::optional<IpAddress>> looked_up{
      IpAddress::parse("10.0.0.7").value(), std::nullopt, IpAddress::parse("127.0.0.1").value(),
      IpAddress::parse("192.168.1.20").value(), IpAddress::parse("10.0.0.7").value()};
  EXPECT_EQ(usable_lan_ipv4s(looked_up), (std::vector<std::string>{"10.0.0.7", "192.168.1.20"}));
  EXPECT_TRUE(usable_lan_ipv4s({}).empty());
}

TEST(BroadcastTargets, LimitedBroadcastThenEachSlash24Once) {
  using Texts = std::vector<std::string>;
  const struct {
    const char* name;
    std::optional<std::string_view> preferred;
    Texts usable;
    Texts expected;
  } cases[] = {
      {"no address", std::nullopt, {}, {"255.255.255.255:38217"}},
      {"one address",
       "192.168.1.20",
       {"192.168.1.20"},
       {"255.255.255.255:38217", "192.168.1.255:38217"}},
      {"two networks in discovery order",
       "192.168.1.20",
       {"192.168.1.20", "10.0.0.7"},
       {"255.255.255.255:38217", "192.168.1.255:38217", "10.0.0.255:38217"}},
      {"two addresses in one /24",
       "10.77.0.30",
       {"10.77.0.30", "10.77.0.31"},
       {"255.255.255.255:38217", "10.77.0.255:38217"}},
      {"preferred first even when not usable",
       "172.16.5.5",
       {"10.0.0.7"},
       {"255.255.255.255:38217", "172.16.5.255:38217", "10.0.0.255:38217"}},
      {"texts that are no address",
       "1.2.3",
       {"a.b.c.d", "1.2.3.4.5", "300.1.1.1", "10.0.0.7"},
       {"255.255.255.255:38217", "10.0.0.255:38217"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(discovery_broadcast_targets(c.preferred, c.usable)), c.expected) << c.name;
  }
}

TEST(SweepPlan, GroupsBySlash24AndSkipsOwnHosts) {
  const std::vector<std::string> addresses{"10.77.0.30", "192.168.1.2", "10.77.0.31",
                                           "10.77.0.30", "10.77.0.256", "10.77.0.x",
                                           "1.2.3",      "172.16.0.0"};
  const auto groups = group_by_subnet24(addresses);
  // A fatal check, because the lines below index the groups.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0], (SweepGroup{"10.77.0", {30, 31}}));
  EXPECT_EQ(groups[1], (SweepGroup{"192.168.1", {2}}));
  EXPECT_EQ(groups[2], (SweepGroup{"172.16.0", {0}}));

  const auto hosts = groups[0].hosts();
  // Hosts 1 to 254 without our own 30 and 31: 254 - 2 = 252. Neither 0 nor 255 is ever swept.
  ASSERT_EQ(hosts.size(), 252u);
  EXPECT_EQ(hosts.front(), 1);
  EXPECT_EQ(hosts.back(), 254);
  EXPECT_TRUE(std::ranges::is_sorted(hosts));
  EXPECT_EQ(std::ranges::count(hosts, 30), 0);
  EXPECT_EQ(std::ranges::count(hosts, 31), 0);
  // Host 0 is not in the swept range anyway: the whole range stays.
  EXPECT_EQ(groups[2].hosts().size(), 254u);
}

TEST(SweepPlan, AtMost32ConsecutiveChunksThatCoverEveryHost) {
  // The chunk size is the host count divided by 32, rounded up. 65 hosts give size 3, so 21 full
  // chunks hold 63 and a 22nd holds the last 2; 254 give size 8, so 31 full chunks hold 248 and
  // the last holds 6.
  const struct {
    std::size_t hosts;
    std::size_t chunks;
    std::size_t first_size;
    std::size_t last_size;
  } cases[] = {
      {254, 32, 8, 6}, {253, 32, 8, 5}, {252, 32, 8, 4}, {65, 22, 3, 2},
      {64, 32, 2, 2},  {10, 10, 1, 1},  {1, 1, 1, 1},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> hosts(c.hosts);
    // Numbers from 1 up, as in a real sweep. A host is one byte, so a row above 255 would wrap
    // round to 0.
    std::iota(hosts.begin(), hosts.end(), std::uint8_t{1});
    const auto chunks = split_into_chunks(hosts);
    // Fatal, since front() and back() need at least one chunk.
    ASSERT_EQ(chunks.size(), c.chunks) << c.hosts;
    EXPECT_EQ(chunks.front().size(), c.first_size) << c.hosts;
    EXPECT_EQ(chunks.back().size(), c.last_size) << c.hosts;
    // Joining the chunks again shows that no host is lost, doubled or moved, which the sizes alone
    // would not.
    std::vector<std::uint8_t> joined;
    for (const auto& chunk : chunks) {
      joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    EXPECT_EQ(joined, hosts) << c.hosts;
  }
  // No hosts means no chunks, not one empty chunk.
  EXPECT_TRUE(split_into_chunks({}).empty());
}

}  // namespace
}  // namespace voxt::discovery_runtime
