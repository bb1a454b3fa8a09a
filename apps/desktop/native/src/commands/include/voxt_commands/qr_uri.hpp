// The text of the desktop's QR code and how the phone reads it:
//   voxtrel://connect?ip=<address>&controlPort=<port>&audioPort=<port>&code=<code>[&videoPort=<port>]
// Pure: no sockets, no clock, so the parser can be fed anything (fuzzing, tables of cases).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "voxt_protocol/ports.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::commands {

inline constexpr std::uint16_t kDefaultControlPort = protocol::kControlPort;
inline constexpr std::uint16_t kDefaultAudioPort = protocol::kAudioPort;

// The parts of an absolute URL this system looks at. Schemes come back lower-cased; hosts as
// written (an opaque host keeps its case). `host` is absent when the URL has no authority.
struct ParsedUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;
};

// Follows the rules browsers use for absolute URLs (tabs and line feeds dropped, leading and
// trailing controls and spaces stripped, forbidden host characters and bad ports refused).
// The error text names what is wrong; callers show their own message.
std::expected<ParsedUrl, std::string> parse_url(std::string_view text);

// application/x-www-form-urlencoded pairs in order: "+" is a space, %XX a byte, anything that
// is not UTF-8 afterwards becomes U+FFFD. Empty pieces between '&' are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query);

// An optional "+" and decimal digits (leading zeros allowed) for a value from 1 to 65535.
std::optional<std::uint16_t> parse_qr_port(std::string_view value);

// What a desktop's QR code says.
struct QrTarget {
  std::string ip;
  std::optional<std::string> code;  // absent when missing or empty
  protocol::ServicePorts ports;     // control 38218 and audio 38219 unless given
  bool operator==(const QrTarget&) const = default;
};

// Trims white space, then checks scheme, host, address and ports. Errors are the user texts:
// "二维码内容无效。", "这不是有效的 Voxtrel 桌面二维码。", "二维码缺少可连接的桌面地址。",
// "二维码端口 `<value>` 无效。".
std::expected<QrTarget, std::string> parse_qr_uri(std::string_view text);

// The QR text a desktop shows for these values (the inverse of parse_qr_uri).
std::string format_qr_uri(const QrTarget& target);

}  // namespace voxt::commands
