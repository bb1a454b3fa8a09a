/*
 * Parses, classifies and prints IP addresses and address-port pairs. Both families share one
 * 16-byte array, with IPv4 in the first four bytes, and the family tag decides how the classifying
 * methods read it. Text goes through small parsers that return nothing on bad input, and the
 * public parse functions turn that into a NetError with a fixed text. A socket address needs
 * brackets around IPv6, both when read and when printed.
 */
#include "voxt_net/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

namespace voxt::net {
namespace {

constexpr const char* kBadIp = "invalid IP address syntax";
constexpr const char* kBadSocketAddress = "invalid socket address syntax";

// inet_pton reads a C string: an embedded NUL would silently cut the text short.
bool has_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

std::optional<IpAddress> parse_v4(std::string_view text) {
  if (text.empty() || has_nul(text)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 4> octets{};
  // glibc's inet_pton takes exactly four decimal parts and refuses leading zeros, which is
  // the strict dotted form wanted here (no "1.2.3", no octal "010").
  if (inet_pton(AF_INET, std::string(text).c_str(), octets.data()) != 1) {
    return std::nullopt;
  }
  return IpAddress::v4(octets);
}

std::optional<IpAddress> parse_v6(std::string_view text) {
  if (text.empty() || has_nul(text)) {
    return std::nullopt;
  }
  std::array<std::uint8_t, 16> octets{};
  if (inet_pton(AF_INET6, std::string(text).c_str(), octets.data()) != 1) {
    return std::nullopt;
  }
  return IpAddress::v6(octets);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  // Five digits at most keep the value under 100000, so from_chars cannot overflow and its result
  // needs no check. Leading zeros pass: "00080" gives 80.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  if (value > 65535) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> octets) {
  IpAddress address;
  address.family_ = Family::V4;
  std::copy(octets.begin(), octets.end(), address.bytes_.begin());
  return address;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress address;
  address.family_ = Family::V6;
  address.bytes_ = octets;
  return address;
}

IpAddress IpAddress::loopback_v6() {
  std::array<std::uint8_t, 16> octets{};
  octets[15] = 1;
  return v6(octets);
}

// The order of the attempts does not matter, as IPv6 text needs a colon and dotted IPv4 has none.
// Brackets are not accepted here.
std::expected<IpAddress, NetError> IpAddress::parse(std::string_view text) {
  if (auto v4 = parse_v4(text)) {
    return *v4;
  }
  if (auto v6 = parse_v6(text)) {
    return *v6;
  }
  return std::unexpected(NetError::from_text(kBadIp));
}

// Meaningful for IPv4 only; on an IPv6 address it returns the first four of its sixteen bytes.
std::array<std::uint8_t, 4> IpAddress::v4_octets() const {
  return {bytes_[0], bytes_[1], bytes_[2], bytes_[3]};
}

bool IpAddress::is_unspecified() const {
  return std::all_of(bytes_.begin(), bytes_.end(), [](std::uint8_t b) { return b == 0; });
}

bool IpAddress::is_loopback() const {
  if (is_v4()) {
    return bytes_[0] == 127;
  }
  return *this == loopback_v6();
}

bool IpAddress::is_multicast() const {
  if (is_v4()) {
    return bytes_[0] >= 224 && bytes_[0] <= 239;
  }
  return bytes_[0] == 0xff;
}

bool IpAddress::is_link_local() const {
  if (is_v4()) {
    return bytes_[0] == 169 && bytes_[1] == 254;
  }
  // The mask keeps the top two bits of the second byte, which makes this fe80::/10: fe80 to febf
  // match, while fec0 gives 0xc0 and does not.
  return bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool IpAddress::is_broadcast() const {
  return *this == broadcast_v4();
}

std::string IpAddress::to_string() const {
  char buffer[INET6_ADDRSTRLEN] = {};
  const int family = is_v4() ? AF_INET : AF_INET6;
  if (inet_ntop(family, bytes_.data(), buffer, sizeof buffer) == nullptr) {
    return {};  // cannot happen: the buffer fits the longest form of both families
  }
  return buffer;
}

std::expected<SocketAddress, NetError> SocketAddress::parse(std::string_view text) {
  std::optional<IpAddress> ip;
  std::string_view port_text;
  if (text.starts_with('[')) {
    // For "[::1]:80" the "]:" is found at index 4, so the address is the 3 characters from index 1
    // and the port text starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) {
      return std::unexpected(NetError::from_text(kBadSocketAddress));
    }
    ip = parse_v6(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
  } else {
    // Splitting at the last colon turns "::1:80" into "::1" and "80"; parse_v4 then refuses the
    // first part.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(NetError::from_text(kBadSocketAddress));
    }
    // Without brackets only IPv4 is unambiguous.
    ip = parse_v4(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = parse_port(port_text);
  if (!ip || !port) {
    return std::unexpected(NetError::from_text(kBadSocketAddress));
  }
  return SocketAddress(*ip, *port);
}

std::string SocketAddress::to_string() const {
  const std::string port = std::to_string(port_);
  if (ip_.is_v4()) {
    return ip_.to_string() + ":" + port;
  }
  return "[" + ip_.to_string() + "]:" + port;
}

}  // namespace voxt::net
