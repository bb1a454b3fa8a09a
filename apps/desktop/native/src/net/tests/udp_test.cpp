// Real UDP sockets on loopback, inside the test's private network namespace.
#include "voxt_net/udp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "voxt_net/interfaces.hpp"

namespace voxt::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port, so sockets opened side by side do not collide. Tests
// learn the chosen port afterwards through local_address().
UdpSocket bind_loopback() {
  auto socket = UdpSocket::bind(SocketAddress(IpAddress::loopback_v4(), 0));
  EXPECT_TRUE(socket.has_value()) << socket.error().text();
  return std::move(*socket);
}

// Returns a view, not a copy, so the text must outlive the span. The length comes from the
// string_view, so a literal's terminating zero is not sent: "probe" is 5 bytes.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(UdpSocket, SendToAndReceiveFromOnLoopback) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  // Without this the first recv_from below would wait forever, since nothing has been sent yet.
  ASSERT_TRUE(b.set_nonblocking(true).has_value());

  std::vector<std::uint8_t> buffer(16384);
  auto empty = b.recv_from(buffer);
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().would_block());

  auto sent = a.send_to(bytes_of("probe"), *b.local_address());
  ASSERT_TRUE(sent.has_value()) << sent.error().text();
  EXPECT_EQ(*sent, 5u);

  auto got = b.recv_from(buffer);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + got->size), "probe");
  // The socket was bound to loopback itself rather than to a wildcard address, so the sender the
  // peer sees equals its own local address exactly.
  EXPECT_EQ(got->from, *a.local_address());
}

TEST(UdpSocket, EachDatagramIsReadOnItsOwnAndLongOnesAreCut) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  const auto to = *b.local_address();
  ASSERT_TRUE(a.send_to(bytes_of("first datagram"), to).has_value());
  ASSERT_TRUE(a.send_to(bytes_of("second"), to).has_value());
  // Five bytes take only "first" out of the 14-byte datagram. The kernel drops the other nine, so
  // the next read starts at "second" and not at the rest of the first text.
  std::vector<std::uint8_t> small(5);
  auto first = b.recv_from(small);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size, 5u);
  EXPECT_EQ(std::string(small.begin(), small.end()), "first");
  std::vector<std::uint8_t> buffer(64);
  auto second = b.recv_from(buffer);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + second->size), "second");
}

TEST(UdpSocket, ReadTimeoutEndsABlockedReceive) {
  auto socket = bind_loopback();
  ASSERT_TRUE(socket.set_read_timeout(50ms).has_value());
  std::vector<std::uint8_t> buffer(16);
  auto got = socket.recv_from(buffer);
  ASSERT_FALSE(got.has_value());
  // An expired SO_RCVTIMEO reports the same error as an empty nonblocking socket, so callers can't
  // tell the two apart by would_block() alone.
  EXPECT_TRUE(got.error().would_block());
  // A zero timeout has to be refused: to the socket option zero means "wait forever", the opposite
  // of what a caller passing 0 ms would expect.
  EXPECT_FALSE(socket.set_read_timeout(0ms).has_value());
}

TEST(UdpSocket, BroadcastFlag) {
  auto socket = bind_loopback();
  EXPECT_EQ(socket.broadcast(), false);
  ASSERT_TRUE(socket.set_broadcast(true).has_value());
  EXPECT_EQ(socket.broadcast(), true);
}

TEST(UdpSocket, BindingATakenPortFails) {
  auto first = bind_loopback();
  // local_address() carries the real port the kernel gave the first socket, which is what makes
  // the two binds clash.
  auto second = UdpSocket::bind(*first.local_address());
  ASSERT_FALSE(second.has_value());
  // Pins the whole message, number included; 98 is EADDRINUSE on Linux.
  EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
}

TEST(UdpSocket, ConnectedSendReachesTheDestination) {
  auto a = bind_loopback();
  auto b = bind_loopback();
  // Connecting a UDP socket exchanges no packets. It only fixes the peer, which is why send()
  // needs no address.
  ASSERT_TRUE(a.connect(*b.local_address()).has_value());
  ASSERT_TRUE(a.send(bytes_of("hi")).has_value());
  std::vector<std::uint8_t> buffer(8);
  auto got = b.recv_from(buffer);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size, 2u);
}

TEST(RouteLookup, LoopbackTargetUsesLoopbackAndMissingRouteFails) {
  auto local = local_address_for_route(IpAddress::loopback_v4());
  ASSERT_TRUE(local.has_value()) << local.error().text();
  EXPECT_EQ(*local, IpAddress::loopback_v4());

  // Only loopback exists in the test namespace: no route to the outside.
  auto none = local_address_for_route(*SocketAddress::parse("8.8.8.8:80"));
  ASSERT_FALSE(none.has_value());
  // The errno is checked, not just the failure, so that a lookup failing for some other reason
  // doesn't pass.
  EXPECT_EQ(none.error().os_error(), ENETUNREACH) << none.error().text();
}

TEST(Interfaces, ListsLoopback) {
  auto list = list_ipv4_interfaces();
  ASSERT_TRUE(list.has_value()) << list.error().text();
  // The checks inside the loop run only for "lo", so a list without it would pass unnoticed if
  // this flag were not tested at the end.
  bool found = false;
  for (const auto& entry : *list) {
    if (entry.interface_name == "lo") {
      found = true;
      EXPECT_EQ(entry.address, IpAddress::loopback_v4());
      EXPECT_TRUE(entry.loopback);
      EXPECT_TRUE(entry.up);
      EXPECT_EQ(entry.netmask, IpAddress::v4(255, 0, 0, 0));
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace voxt::net
