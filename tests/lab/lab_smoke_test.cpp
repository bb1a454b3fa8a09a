// The lab itself, seen from the hosts: each host has its address and a default route, hosts
// reach each other over UDP (unicast and both kinds of broadcast) and TCP, an address nobody
// holds times out, and the nftables helper really drops what it is told to. Sockets are made
// inside the hosts' namespaces and then driven from the test thread.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "lab_netns.hpp"
#include "voxt_net/interfaces.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_net/udp.hpp"

namespace voxt::lab {
namespace {

using namespace std::chrono_literals;
using net::IpAddress;
using net::SocketAddress;
using net::TcpListener;
using net::TcpStream;
using net::UdpSocket;

// The tests share one lab, built before the first and released after the last. Whatever a test
// changes in it is seen by the next, so SetUp brings the filters back to a known state.
class LabSmoke : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = Lab::start();
    // A failure here leaves lab_ empty; the check in SetUp then stops a test before lab()
    // dereferences it.
    ASSERT_TRUE(started.has_value()) << started.error();
    // Moving hands over the ownership flag, so the Lab left in started does not tear the network
    // down when this function returns.
    lab_.emplace(std::move(*started));
  }
  // Destroying the Lab takes the network down only if this run built it; a lab named by the
  // environment stays up.
  static void TearDownTestSuite() { lab_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(lab_.has_value());
    for (const auto host : Lab::kHosts) {
      // Drop rules outlive the test that adds them, and DropTcpMakesTheControlPortTimeOut leaves
      // its rule in place. Without this step the results would depend on the test order.
      lab_->allow_all(host);
    }
  }

  static const Lab& lab() { return *lab_; }

  static IpAddress ip_of(const Host& host) { return *IpAddress::parse(host.ip); }

  static UdpSocket udp_in(const Host& host, std::uint16_t port) {
    // Only the bind has to run in the host's namespace, since that ties the socket to its network.
    // Port 0 lets the kernel choose a free port.
    auto socket = run_in_netns(host.netns, [port] {
      return UdpSocket::bind(SocketAddress(IpAddress::unspecified_v4(), port));
    });
    EXPECT_TRUE(socket.has_value()) << socket.error().text();
    EXPECT_TRUE(socket->set_broadcast(true).has_value());
    EXPECT_TRUE(socket->set_read_timeout(2s).has_value());
    return std::move(*socket);
  }

  // The text of the next datagram and its sender, or nothing once `wait` passes.
  static std::optional<std::pair<std::string, SocketAddress>> receive(
      UdpSocket& socket, std::chrono::milliseconds wait) {
    // The timeout stays on the socket after the call, so each call sets its own.
    EXPECT_TRUE(socket.set_read_timeout(wait).has_value());
    std::vector<std::uint8_t> buffer(2048);
    auto got = socket.recv_from(buffer);
    if (!got) {
      // Running out of time shows up as would_block and is a normal answer, which lets a test
      // assert silence. Another error also returns nothing but fails the test.
      EXPECT_TRUE(got.error().would_block()) << got.error().text();
      return std::nullopt;
    }
    return std::pair{std::string(buffer.begin(), buffer.begin() + got->size), got->from};
  }

  // The span points into the caller's text without copying it, so the text must outlive its use.
  static std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  }

  static inline std::optional<Lab> lab_;
};

TEST_F(LabSmoke, EachHostHasItsAddressAndADefaultRoute) {
  for (const auto name : Lab::kHosts) {
    const Host host = lab().host(name);
    // What discovery does to learn its own address: a route look-up towards the outside.
    auto local = run_in_netns(host.netns, [] {
      // The target lies outside the lab's 10.77.0 addresses, so the answer depends on the default
      // route.
      return net::local_address_for_route(*SocketAddress::parse("8.8.8.8:80"));
    });
    ASSERT_TRUE(local.has_value()) << name << ": " << local.error().text();
    EXPECT_EQ(*local, ip_of(host)) << name;

    auto interfaces = run_in_netns(host.netns, [] { return net::list_ipv4_interfaces(); });
    ASSERT_TRUE(interfaces.has_value());
    // Without this flag a host with no eth0 would pass, because the checks in the loop would not
    // run.
    bool found = false;
    for (const auto& entry : *interfaces) {
      if (entry.interface_name == "eth0") {
        found = true;
        EXPECT_EQ(entry.address, ip_of(host));
        EXPECT_EQ(entry.broadcast, *IpAddress::parse(Lab::broadcast()));
      }
    }
    EXPECT_TRUE(found) << name;

    const auto route = lab().exec(name, "ip -4 route show default");
    EXPECT_EQ(route.status, 0);
    // The exit status alone proves little: ip also succeeds when it has no default route to print.
    EXPECT_NE(route.output.find("default via " + Lab::gateway() + " dev eth0"), std::string::npos)
        << route.output;
  }
}

TEST_F(LabSmoke, UdpUnicastAndBroadcastReachTheOtherHosts) {
  // All receivers are bound before anything is sent, since a datagram to an unbound port is lost.
  // The same port can be used three times because each host has its own namespace.
  auto desk = udp_in(lab().desk(), 38217);
  auto phone1 = udp_in(lab().phone1(), 38217);
  auto phone2 = udp_in(lab().phone2(), 38217);
  const auto phone1_from = SocketAddress(ip_of(lab().phone1()), 38217);

  ASSERT_TRUE(phone1.send_to(bytes("unicast"), SocketAddress(ip_of(lab().desk()), 38217)));
  auto got = receive(desk, 2s);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, "unicast");
  EXPECT_EQ(got->second, phone1_from);

  for (const auto* target : {"255.255.255.255:38217", "10.77.0.255:38217"}) {
    // The target's text is also the payload, so a datagram left over from the other kind of
    // broadcast would fail the comparison.
    ASSERT_TRUE(phone1.send_to(bytes(target), *SocketAddress::parse(target))) << target;
    for (auto* receiver : {&desk, &phone2}) {
      auto heard = receive(*receiver, 2s);
      ASSERT_TRUE(heard.has_value()) << target;
      EXPECT_EQ(heard->first, target);
      EXPECT_EQ(heard->second, phone1_from);
    }
  }
}

TEST_F(LabSmoke, TcpConnectsAcrossHostsAndTimesOutTowardsNobody) {
  auto listener = run_in_netns(lab().desk().netns, [] {
    return TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  ASSERT_TRUE(listener.has_value()) << listener.error().text();
  const SocketAddress desk_control(ip_of(lab().desk()), 38218);

  // Connecting creates the socket, so it must run in the phone's namespace. It can finish before
  // accept is called because the kernel completes the handshake for a listening socket.
  auto client = run_in_netns(lab().phone1().netns,
                             [&] { return net::connect_with_timeout(desk_control, 2s); });
  ASSERT_TRUE(client.has_value()) << client.error().text();
  auto accepted = listener->accept();
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->peer.ip(), ip_of(lab().phone1()));
  ASSERT_TRUE(client->write_all(std::string_view("ping\n")));
  std::vector<std::uint8_t> buffer(16);
  auto n = accepted->stream.read(buffer);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + *n), "ping\n");

  // The spare host is there but listens on nothing: refused at once.
  auto refused = run_in_netns(lab().phone1().netns, [&] {
    return net::connect_with_timeout(SocketAddress(ip_of(lab().spare()), 38218), 2s);
  });
  ASSERT_FALSE(refused.has_value());
  // Refusal means that the host answered, which tells a closed port from the unanswered cases that
  // time out.
  EXPECT_TRUE(refused.error().connection_refused()) << refused.error().text();

  // Nobody holds .99: the handshake goes unanswered until the timeout.
  auto nobody = run_in_netns(lab().phone1().netns, [&] {
    // Linux by default reports an on-link address without an ARP answer as unreachable after about
    // three seconds, so a much longer timeout could end in a different error.
    return net::connect_with_timeout(*SocketAddress::parse("10.77.0.99:38218"), 300ms);
  });
  ASSERT_FALSE(nobody.has_value());
  EXPECT_TRUE(nobody.error().timed_out()) << nobody.error().text();
}

TEST_F(LabSmoke, DropUdpStopsDatagramsToOnePortOfOneHost) {
  auto desk = udp_in(lab().desk(), 38217);
  auto phone2 = udp_in(lab().phone2(), 38217);
  auto phone1 = udp_in(lab().phone1(), 0);
  ASSERT_TRUE(lab().drop_udp("desk", 38217));

  ASSERT_TRUE(phone1.send_to(bytes("dropped"), SocketAddress(ip_of(lab().desk()), 38217)));
  ASSERT_TRUE(phone1.send_to(bytes("kept"), SocketAddress(ip_of(lab().phone2()), 38217)));
  // Receiving this later datagram first shows that the network works and that the rule spares the
  // same port on another host; only then does silence at the desk mean something.
  auto kept = receive(phone2, 2s);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->first, "kept");
  EXPECT_FALSE(receive(desk, 300ms).has_value());

  ASSERT_TRUE(lab().allow_all("desk"));
  ASSERT_TRUE(phone1.send_to(bytes("let through"), SocketAddress(ip_of(lab().desk()), 38217)));
  auto through = receive(desk, 2s);
  ASSERT_TRUE(through.has_value());
  // Had the first datagram only been delayed, it would be read here in place of this one and fail
  // the check.
  EXPECT_EQ(through->first, "let through");
}

TEST_F(LabSmoke, DropTcpMakesTheControlPortTimeOut) {
  auto listener = run_in_netns(lab().desk().netns, [] {
    return TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), 38218));
  });
  ASSERT_TRUE(listener.has_value());
  // The listener is already up, so without the rule the connection would succeed. A timeout, not a
  // refusal, shows that packets are discarded without a reply.
  ASSERT_TRUE(lab().drop_tcp("desk", 38218));
  auto blocked = run_in_netns(lab().phone1().netns, [&] {
    return net::connect_with_timeout(SocketAddress(ip_of(lab().desk()), 38218), 300ms);
  });
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().timed_out()) << blocked.error().text();
}

}  // namespace
}  // namespace voxt::lab
