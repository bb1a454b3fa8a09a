// Real TCP sockets on loopback (the tests run in a private network namespace). Each test
// checks one behaviour the runtimes lean on: would-block reported apart from errors, the
// operating system's error texts, end of stream, and writes that never block forever.
#include "voxt_net/tcp.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace voxt::net {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the kernel pick a free port for each listener, so tests need no fixed numbers and do
// not collide.
const SocketAddress kLoopbackAny(IpAddress::loopback_v4(), 0);

// The helpers that return values use EXPECT, because the fatal ASSERT macros of GoogleTest work
// only in functions returning void.
TcpListener listen_on_loopback() {
  auto listener = TcpListener::bind(kLoopbackAny);
  EXPECT_TRUE(listener.has_value()) << listener.error().text();
  return std::move(*listener);
}

SocketAddress address_of(const TcpListener& listener) {
  auto address = listener.local_address();
  EXPECT_TRUE(address.has_value());
  return *address;
}

// Both ends of one connection, plus the client address that accept reported, so that a test can
// compare it with what the sockets say themselves.
struct Pair {
  TcpStream client;
  TcpStream server;
  SocketAddress client_seen_by_server;
};

// Connecting before accepting works on a single thread, because the kernel finishes the handshake
// and queues the connection on its own. The listener must have no other connection waiting, or
// accept would return that one.
Pair connected_pair(TcpListener& listener) {
  auto client = TcpStream::connect_timeout(address_of(listener), 2s);
  EXPECT_TRUE(client.has_value()) << client.error().text();
  auto accepted = listener.accept();
  EXPECT_TRUE(accepted.has_value()) << accepted.error().text();
  return Pair{std::move(*client), std::move(accepted->stream), accepted->peer};
}

// Collects partial reads until size bytes have arrived, and stops early at end of stream or on an
// error. The last read is not trimmed, so surplus bytes stay in the result and make the caller's
// comparison fail.
std::string read_exactly(TcpStream& stream, std::size_t size) {
  std::string text;
  std::vector<std::uint8_t> buffer(4096);
  while (text.size() < size) {
    auto n = stream.read(buffer);
    EXPECT_TRUE(n.has_value()) << n.error().text();
    if (!n || *n == 0) {
      break;
    }
    text.append(reinterpret_cast<const char*>(buffer.data()), *n);
  }
  return text;
}

TEST(TcpListener, PortZeroGetsASystemChosenPort) {
  auto listener = listen_on_loopback();
  auto port = listener.port();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  // The full address must carry the same port that port() returned, with the loopback IP
  // unchanged.
  EXPECT_EQ(address_of(listener), SocketAddress(IpAddress::loopback_v4(), *port));
}

TEST(TcpListener, BindsTheRequestedPortAndRefusesASecondListenerThere) {
  std::uint16_t port = 0;
  {
    // The inner scope closes the probe before its port number is used again.
    auto probe = listen_on_loopback();
    port = *probe.port();
  }
  // The port was just released; a listener asks for it by number.
  auto first = TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), port));
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first->port(), port);

  // first is still listening, so address reuse must not let this bind through.
  auto second = TcpListener::bind(SocketAddress(IpAddress::unspecified_v4(), port));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().address_in_use());
  // The number in the text is the Linux value of EADDRINUSE, so this expectation is tied to that
  // platform.
  EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");
}

TEST(TcpListener, NonBlockingAcceptReportsWouldBlockApartFromErrors) {
  auto listener = listen_on_loopback();
  // This also switches accept to its zero-timeout poll, which produces the would-block error when
  // the queue is empty.
  ASSERT_TRUE(listener.set_nonblocking(true).has_value());
  auto none = listener.accept();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().would_block());
  EXPECT_EQ(none.error().text(), "Resource temporarily unavailable (os error 11)");

  auto client = TcpStream::connect_timeout(address_of(listener), 2s);
  ASSERT_TRUE(client.has_value());
  // The handshake completes in the kernel before connect returns, so the connection waits.
  auto accepted = listener.accept();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  // The peer that accept reports is the client's own local address, seen from the other side.
  EXPECT_EQ(accepted->peer, *client->local_address());
}

// Crosses the addresses over: each side's peer must be the other side's end of the connection.
TEST(TcpStream, RoundTripBothWaysWithPeerAddresses) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  EXPECT_EQ(*pair.client.peer_address(), address_of(listener));
  EXPECT_EQ(*pair.server.peer_address(), pair.client_seen_by_server);
  EXPECT_EQ(pair.client_seen_by_server.ip(), IpAddress::loopback_v4());

  ASSERT_TRUE(pair.client.set_nodelay(true).has_value());
  EXPECT_EQ(pair.client.nodelay(), true);

  ASSERT_TRUE(pair.client.write_all(std::string_view("hello desktop\n")).has_value());
  // 14 is the length of the line with its newline, and 12 below likewise, so the helper returns
  // without waiting for more data.
  EXPECT_EQ(read_exactly(pair.server, 14), "hello desktop\n");
  ASSERT_TRUE(pair.server.write_all(std::string_view("hello phone\n")).has_value());
  EXPECT_EQ(read_exactly(pair.client, 12), "hello phone\n");
}

TEST(TcpStream, NonBlockingReadWithoutDataWouldBlock) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  ASSERT_TRUE(pair.server.set_nonblocking(true).has_value());
  std::vector<std::uint8_t> buffer(16);
  auto n = pair.server.read(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().would_block());
}

// Data sent before the shutdown must still arrive; only the read after it returns zero, as a
// success and not as an error.
TEST(TcpStream, ShutdownIsSeenByThePeerAsEndOfStream) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  ASSERT_TRUE(pair.client.write_all(std::string_view("last")).has_value());
  ASSERT_TRUE(pair.client.shutdown().has_value());
  EXPECT_EQ(read_exactly(pair.server, 4), "last");
  std::vector<std::uint8_t> buffer(16);
  auto n = pair.server.read(buffer);
  ASSERT_TRUE(n.has_value()) << n.error().text();
  EXPECT_EQ(*n, 0u);
}

TEST(TcpStream, WritingToAClosedPeerIsAnErrorNotASignal) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  { auto gone = std::move(pair.server); }  // closes the accepted side
  std::vector<std::uint8_t> chunk(64 * 1024, 0x55);
  // Starts out as success, so the loop below runs at least once.
  std::expected<void, NetError> result;
  // The first write may still be accepted; the reset arrives with the answer to it.
  for (int i = 0; i < 100 && result.has_value(); ++i) {
    result = pair.client.write_all(chunk);
  }
  // Reaching this line at all shows that no SIGPIPE ended the process.
  ASSERT_FALSE(result.has_value());
  // Which code appears depends on timing: ECONNRESET when the send picks up the pending reset,
  // EPIPE when the connection is already known to be closed.
  EXPECT_TRUE(result.error().os_error() == EPIPE || result.error().os_error() == ECONNRESET)
      << result.error().text();
}

TEST(TcpStream, NonBlockingWriteAllFailsAtOnceWhenTheSendBufferIsFull) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  ASSERT_TRUE(pair.client.set_nonblocking(true).has_value());
  // Far more than loopback buffers hold while nobody reads.
  const std::vector<std::uint8_t> big(64 * 1024 * 1024, 0xAA);
  // The first writes fill the socket buffers, then a send that can take nothing ends write_all
  // with would-block, after part of the data has gone out.
  auto result = pair.client.write_all(big);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().would_block()) << result.error().text();
}

TEST(TcpStream, WriteTimeoutEndsABlockedWrite) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  // The socket stays blocking here. When the send timeout runs out the kernel reports EAGAIN, so
  // the expected error is would-block and not a timed-out error.
  ASSERT_TRUE(pair.client.set_write_timeout(100ms).has_value());
  const std::vector<std::uint8_t> big(64 * 1024 * 1024, 0xAA);
  auto result = pair.client.write_all(big);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().would_block()) << result.error().text();
}

// Reads the option straight from the kernel, independent of the class under test. The start value
// of -1 is none of the expected results, so an unfilled value cannot pass.
int int_option(const TcpStream& stream, int level, int option) {
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(stream.native_handle(), level, option, &value, &length), 0);
  return value;
}

TEST(TcpStream, KeepAliveTimersReachTheSocket) {
  // The silent-peer detection itself is shown in the lab by dropping a host's packets; here
  // the units (seconds for the probe timers, milliseconds for the user timeout) are checked.
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  // All values differ, so two swapped options would be noticed. 7500 ms is not a whole number of
  // seconds, so a conversion to seconds on the way would change it.
  ASSERT_TRUE(pair.server.set_keepalive(
      KeepAlive{.idle = 4s, .interval = 3s, .probes = 2, .user_timeout = 7500ms}));
  EXPECT_EQ(int_option(pair.server, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(int_option(pair.server, IPPROTO_TCP, TCP_KEEPIDLE), 4);
  EXPECT_EQ(int_option(pair.server, IPPROTO_TCP, TCP_KEEPINTVL), 3);
  EXPECT_EQ(int_option(pair.server, IPPROTO_TCP, TCP_KEEPCNT), 2);
  EXPECT_EQ(int_option(pair.server, IPPROTO_TCP, TCP_USER_TIMEOUT), 7500);
}

// For the kernel a zero send or receive timeout means no timeout at all, so 0 ms is refused
// instead of silently waiting forever. Asking for no limit is done with nullopt.
TEST(TcpStream, ZeroTimeoutsAreRefused) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  EXPECT_FALSE(pair.client.set_write_timeout(0ms).has_value());
  EXPECT_FALSE(pair.client.set_read_timeout(0ms).has_value());
  EXPECT_TRUE(pair.client.set_write_timeout(std::nullopt).has_value());
  EXPECT_FALSE(TcpStream::connect_timeout(address_of(listener), 0ms).has_value());
}

TEST(TcpStream, ReadTimeoutEndsABlockedRead) {
  auto listener = listen_on_loopback();
  auto pair = connected_pair(listener);
  // As with writes, an expired receive timeout on a blocking socket comes back as would-block.
  ASSERT_TRUE(pair.server.set_read_timeout(50ms).has_value());
  std::vector<std::uint8_t> buffer(16);
  auto n = pair.server.read(buffer);
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().would_block());
}

TEST(TcpConnect, RefusedPortGivesTheSystemText) {
  std::uint16_t port = 0;
  {
    // Borrowing a port and closing the listener gives a number on which nothing listens.
    auto probe = listen_on_loopback();
    port = *probe.port();
  }
  const SocketAddress closed(IpAddress::loopback_v4(), port);
  // The unary plus turns each lambda into a plain function pointer. Both then have the same type,
  // which the braced list needs, and the plain and the timed connect must give the same error.
  for (auto connect : {+[](const SocketAddress& a) { return TcpStream::connect(a); },
                       +[](const SocketAddress& a) { return connect_with_timeout(a, 2s); }}) {
    auto stream = connect(closed);
    ASSERT_FALSE(stream.has_value());
    EXPECT_TRUE(stream.error().connection_refused());
    EXPECT_EQ(stream.error().text(), "Connection refused (os error 111)");
  }
}

TEST(TcpConnect, UnreachableAddressFailsWithoutWaiting) {
  // Only loopback exists here: there is no route to anything else.
  auto stream = connect_with_timeout(*SocketAddress::parse("10.77.0.99:38218"), 2s);
  ASSERT_FALSE(stream.has_value());
  // The code must be the routing error and not a timeout, which shows that the failure did not
  // come from using up the 2 seconds.
  EXPECT_EQ(stream.error().os_error(), ENETUNREACH) << stream.error().text();
}

TEST(TcpConnect, TimesOutWhenTheListenerQueueIsFull) {
  // A listener with a backlog of 0 that never accepts: once its queue is full the kernel
  // drops further handshakes, so a connect can only end by its timeout.
  const int raw = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  // From here the Fd owns the socket, so a failing assertion that leaves the test early still
  // closes it. The raw number stays usable for the calls below.
  Fd server(raw);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(raw, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(raw, 0), 0);
  socklen_t length = sizeof address;
  // The bind asked for port 0, so the address is read back to learn the chosen port. It is in
  // network byte order, hence ntohs below.
  ASSERT_EQ(::getsockname(raw, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const SocketAddress target(IpAddress::loopback_v4(), ntohs(address.sin_port));

  std::vector<TcpStream> fillers;
  // Holds an error until the first attempt, so the variable needs no stream to start with.
  std::expected<TcpStream, NetError> last = std::unexpected(NetError::from_text("not tried"));
  // How many connections fit before the queue is full is up to the kernel, so the loop goes on
  // until one fails. Eight tries are the limit, and the assertion after the loop catches the case
  // where none did.
  for (int i = 0; i < 8; ++i) {
    last = connect_with_timeout(target, 300ms);
    if (!last) {
      break;
    }
    // Successful connections are kept open while later attempts are made.
    fillers.push_back(std::move(*last));
  }
  ASSERT_FALSE(last.has_value()) << "every connect succeeded";
  EXPECT_TRUE(last.error().timed_out()) << last.error().text();
  EXPECT_EQ(last.error().text(), "Connection timed out (os error 110)");
}

TEST(Fd, ClosesOnDestructionAndMovesOwnership) {
  // The number is kept apart from the Fd objects so that the kernel can be asked about it after
  // they are gone.
  int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(raw, 0);
  {
    Fd first(raw);
    Fd second(std::move(first));
    EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): moved-from state is defined
    EXPECT_EQ(second.get(), raw);
    Fd third;
    // Move assignment into an empty Fd must hand over the same descriptor, without closing or
    // duplicating it.
    third = std::move(second);
    EXPECT_EQ(third.get(), raw);
    // F_GETFD succeeds only on an open descriptor, so this shows that two moves have not closed
    // it.
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // The scope has ended and the last owner is destroyed, so the same query must now fail with
  // EBADF.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace voxt::net
