// Address text forms: tables of accepted and refused inputs, and the round trip back to text.
#include "voxt_net/address.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace voxt::net {
namespace {

// The defaults keep the table short: a refused row needs only its input, and an accepted IPv4 row
// can leave out the family.
struct SocketCase {
  std::string input;
  std::optional<std::string> formatted;  // absent: must be refused
  std::uint16_t port = 0;
  bool v4 = true;
};

class SocketAddressParse : public ::testing::TestWithParam<SocketCase> {};

// Each table row runs as its own test, so one bad input does not hide the results of the others.
TEST_P(SocketAddressParse, ParsesAndFormats) {
  const auto& c = GetParam();
  const auto parsed = SocketAddress::parse(c.input);
  if (!c.formatted) {
    // The streamed message is evaluated only when the assertion fails, which is exactly when a
    // parsed value exists to print. The assertion in the accepting branch relies on the same rule
    // to read the error.
    ASSERT_FALSE(parsed.has_value()) << c.input << " parsed as " << parsed->to_string();
    EXPECT_EQ(parsed.error().text(), "invalid socket address syntax");
    // Zero marks an error that came from the text, not from the operating system.
    EXPECT_EQ(parsed.error().os_error(), 0);
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.input << ": " << parsed.error().text();
  EXPECT_EQ(parsed->to_string(), *c.formatted);
  EXPECT_EQ(parsed->port(), c.port);
  EXPECT_EQ(parsed->is_v4(), c.v4);
  // The formatted text reads back as the same address.
  EXPECT_EQ(SocketAddress::parse(parsed->to_string()), parsed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SocketAddressParse,
    ::testing::Values(
        SocketCase{"127.0.0.1:38218", "127.0.0.1:38218", 38218},
        SocketCase{"0.0.0.0:0", "0.0.0.0:0", 0},
        SocketCase{"255.255.255.255:65535", "255.255.255.255:65535", 65535},
        SocketCase{"10.77.0.10:9", "10.77.0.10:9", 9},
        SocketCase{"[::1]:38219", "[::1]:38219", 38219, false},
        SocketCase{"[fe80::1:2]:80", "[fe80::1:2]:80", 80, false},
        SocketCase{"[::ffff:10.0.0.1]:5", "[::ffff:10.0.0.1]:5", 5, false},
        SocketCase{"[2001:DB8::1]:443", "[2001:db8::1]:443", 443, false},
        SocketCase{"", std::nullopt}, SocketCase{"127.0.0.1", std::nullopt},
        SocketCase{"127.0.0.1:", std::nullopt}, SocketCase{"127.0.0.1:65536", std::nullopt},
        SocketCase{"127.0.0.1:-1", std::nullopt}, SocketCase{"127.0.0.1:+80", std::nullopt},
        SocketCase{"127.0.0.1:80x", std::nullopt}, SocketCase{"127.0.0.1:123456", std::nullopt},
        SocketCase{"256.0.0.1:80", std::nullopt}, SocketCase{"1.2.3:80", std::nullopt},
        SocketCase{"1.2.3.4.5:80", std::nullopt}, SocketCase{"01.2.3.4:80", std::nullopt},
        SocketCase{" 1.2.3.4:80", std::nullopt}, SocketCase{"localhost:80", std::nullopt},
        SocketCase{"::1:80", std::nullopt},  // IPv6 needs brackets
        SocketCase{"[::1]80", std::nullopt}, SocketCase{"[::1]", std::nullopt},
        SocketCase{"[1.2.3.4]:80", std::nullopt}, SocketCase{"[::1%lo]:80", std::nullopt},
        SocketCase{std::string("1.2.3.4\0:80", 11), std::nullopt},
        SocketCase{std::string("1.2.3.4:8\0", 10), std::nullopt}));

// Same scheme as the socket table, without port and family: no formatted text means the input must
// be refused.
struct IpCase {
  std::string input;
  std::optional<std::string> formatted;
};

class IpAddressParse : public ::testing::TestWithParam<IpCase> {};

// The expected text may differ from the input, since output uses the shortest IPv6 form.
TEST_P(IpAddressParse, ParsesAndFormats) {
  const auto& c = GetParam();
  const auto parsed = IpAddress::parse(c.input);
  if (!c.formatted) {
    ASSERT_FALSE(parsed.has_value()) << c.input;
    EXPECT_EQ(parsed.error().text(), "invalid IP address syntax");
    return;
  }
  ASSERT_TRUE(parsed.has_value()) << c.input;
  EXPECT_EQ(parsed->to_string(), *c.formatted);
}

// The long form 0:0:0:0:0:0:0:1 must come back as ::1. A port or brackets belong to socket
// addresses only, so both are refused here, as are a missing octet and the leading zero in 04.
INSTANTIATE_TEST_SUITE_P(Table, IpAddressParse,
                         ::testing::Values(IpCase{"192.168.1.5", "192.168.1.5"},
                                           IpCase{"0.0.0.0", "0.0.0.0"}, IpCase{"::", "::"},
                                           IpCase{"0:0:0:0:0:0:0:1", "::1"},
                                           IpCase{"192.168.1", std::nullopt},
                                           IpCase{"192.168.1.5:80", std::nullopt},
                                           IpCase{"[::1]", std::nullopt}, IpCase{"", std::nullopt},
                                           IpCase{"1.2.3.04", std::nullopt}));

TEST(IpAddress, EqualityDistinguishesFamiliesAndValues) {
  EXPECT_EQ(IpAddress::v4(10, 77, 0, 21), *IpAddress::parse("10.77.0.21"));
  EXPECT_NE(IpAddress::v4(10, 77, 0, 21), IpAddress::v4(10, 77, 0, 22));
  // ::ffff:127.0.0.1 is a different value from 127.0.0.1 (another family on the wire).
  EXPECT_NE(*IpAddress::parse("::ffff:127.0.0.1"), IpAddress::loopback_v4());
  EXPECT_NE(IpAddress::unspecified_v4(), *IpAddress::parse("::"));
  EXPECT_EQ(IpAddress{}, IpAddress::unspecified_v4());
}

// Checks every predicate for every address, so a range that is too wide fails as surely as one
// that is too narrow.
TEST(IpAddress, Classification) {
  struct Case {
    const char* text;
    bool unspecified, loopback, multicast, link_local, broadcast;
  };
  const Case cases[] = {
      {"0.0.0.0", true, false, false, false, false},
      {"127.0.0.1", false, true, false, false, false},
      {"127.255.0.9", false, true, false, false, false},
      {"224.0.0.1", false, false, true, false, false},
      {"239.255.255.255", false, false, true, false, false},
      {"223.255.255.255", false, false, false, false, false},
      {"240.0.0.1", false, false, false, false, false},
      {"169.254.3.4", false, false, false, true, false},
      {"255.255.255.255", false, false, false, false, true},
      {"10.77.0.10", false, false, false, false, false},
      {"::", true, false, false, false, false},
      {"::1", false, true, false, false, false},
      {"ff02::1", false, false, true, false, false},
      {"fe80::1", false, false, false, true, false},
  };
  for (const auto& c : cases) {
    const auto ip = IpAddress::parse(c.text);
    // A fatal check, because the lines below dereference the result. The address text is added to
    // each message, since the loop otherwise gives no hint of the failing row.
    ASSERT_TRUE(ip.has_value()) << c.text;
    EXPECT_EQ(ip->is_unspecified(), c.unspecified) << c.text;
    EXPECT_EQ(ip->is_loopback(), c.loopback) << c.text;
    EXPECT_EQ(ip->is_multicast(), c.multicast) << c.text;
    EXPECT_EQ(ip->is_link_local(), c.link_local) << c.text;
    EXPECT_EQ(ip->is_broadcast(), c.broadcast) << c.text;
  }
}

// Octets go in and come out in written order, 10 first, so a byte-order mix-up would show here.
TEST(IpAddress, OctetsRoundTrip) {
  const auto ip = IpAddress::v4(10, 77, 0, 30);
  EXPECT_TRUE(ip.is_v4());
  EXPECT_EQ(ip.v4_octets(), (std::array<std::uint8_t, 4>{10, 77, 0, 30}));
  EXPECT_EQ(IpAddress::v4(ip.v4_octets()), ip);
  EXPECT_EQ(IpAddress::loopback_v6().to_string(), "::1");
}

}  // namespace
}  // namespace voxt::net
