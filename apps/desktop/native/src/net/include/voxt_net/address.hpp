// IP addresses and socket addresses (IPv4 and IPv6) with their text forms:
// "192.168.1.5", "::1", "192.168.1.5:38218", "[::1]:38218".
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "voxt_net/error.hpp"

namespace voxt::net {

class IpAddress {
 public:
  enum class Family : std::uint8_t { V4, V6 };

  // 0.0.0.0
  IpAddress() = default;

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v4(std::array<std::uint8_t, 4> octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  static IpAddress unspecified_v4() { return IpAddress{}; }
  static IpAddress loopback_v4() { return v4(127, 0, 0, 1); }
  static IpAddress loopback_v6();
  static IpAddress broadcast_v4() { return v4(255, 255, 255, 255); }

  // Dotted decimal IPv4 or textual IPv6 (no brackets, no zone). Error text:
  // "invalid IP address syntax".
  static std::expected<IpAddress, NetError> parse(std::string_view text);

  Family family() const { return family_; }
  bool is_v4() const { return family_ == Family::V4; }
  bool is_v6() const { return family_ == Family::V6; }
  // The four octets of an IPv4 address (the first four bytes of an IPv6 one).
  std::array<std::uint8_t, 4> v4_octets() const;
  const std::array<std::uint8_t, 16>& v6_octets() const { return bytes_; }

  bool is_unspecified() const;
  bool is_loopback() const;
  // IPv4: 224.0.0.0/4; IPv6: ff00::/8.
  bool is_multicast() const;
  // IPv4: 169.254.0.0/16; IPv6: fe80::/10.
  bool is_link_local() const;
  // 255.255.255.255
  bool is_broadcast() const;

  std::string to_string() const;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  Family family_ = Family::V4;
  // IPv4 uses the first four bytes; the rest stay zero so that comparison is plain.
  std::array<std::uint8_t, 16> bytes_{};
};

class SocketAddress {
 public:
  // 0.0.0.0:0
  SocketAddress() = default;
  SocketAddress(IpAddress ip, std::uint16_t port) : ip_(ip), port_(port) {}

  // "a.b.c.d:port" or "[v6]:port". Error text: "invalid socket address syntax".
  static std::expected<SocketAddress, NetError> parse(std::string_view text);

  const IpAddress& ip() const { return ip_; }
  std::uint16_t port() const { return port_; }
  void set_port(std::uint16_t port) { port_ = port; }
  bool is_v4() const { return ip_.is_v4(); }

  // "a.b.c.d:port" or "[v6]:port".
  std::string to_string() const;

  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
  friend auto operator<=>(const SocketAddress&, const SocketAddress&) = default;

 private:
  IpAddress ip_;
  std::uint16_t port_ = 0;
};

}  // namespace voxt::net
