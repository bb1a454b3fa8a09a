/*
 * Turns the text of a scanned QR code into a connection target and writes such a target back as a
 * URI. Reading runs in stages: the text is trimmed, split into URL parts, checked for scheme and
 * host, and its query is decoded into key and value pairs from which address, code and ports are
 * taken. The first stage that fails ends the parse with a message for the user. The URL splitter
 * and the form decoder know nothing of QR codes, so the app's own rules sit in the last stage.
 */
#include "voxt_commands/qr_uri.hpp"

#include <algorithm>
#include <array>

#include "voxt_protocol/text.hpp"

namespace voxt::commands {

namespace {

constexpr std::string_view kQrInvalidText = "二维码内容无效。";
constexpr std::string_view kQrNotOursText = "这不是有效的 Voxtrel 桌面二维码。";
constexpr std::string_view kQrMissingAddressText = "二维码缺少可连接的桌面地址。";
constexpr std::string_view kQrScheme = "voxtrel";
constexpr std::string_view kQrHost = "connect";

// Schemes whose URLs must name a host; everything else may have an empty or opaque one.
constexpr std::array<std::string_view, 6> kSpecialSchemes = {"http", "https", "ws",
                                                             "wss",  "ftp",   "file"};

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// Gives -1 for a character that is no hex digit, so callers can test and convert with the same
// function.
int hex_value(char c) {
  if (is_digit(c)) {
    return c - '0';
  }
  const char lower = to_lower(c);
  if (lower >= 'a' && lower <= 'f') {
    return lower - 'a' + 10;
  }
  return -1;
}

bool is_forbidden_host_char(char c) {
  switch (c) {
    case '\0':
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Leading and trailing C0 controls and spaces go; tabs and line breaks go everywhere.
std::string clean_input(std::string_view text) {
  // The cast matters where char is signed: bytes of 0x80 and above, as in UTF-8 text, would be
  // negative there and be stripped as controls.
  const auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_c0_or_space(text.back())) {
    text.remove_suffix(1);
  }
  std::string cleaned;
  cleaned.reserve(text.size());
  for (const char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') {
      cleaned.push_back(c);
    }
  }
  return cleaned;
}

bool valid_ipv6_literal(std::string_view inside) {
  if (inside.empty()) {
    return false;
  }
  return std::ranges::all_of(inside,
                             [](char c) { return hex_value(c) >= 0 || c == ':' || c == '.'; });
}

// No port and an empty one, as in "host:", both give an empty optional. Zero is accepted here,
// unlike in parse_qr_port.
std::expected<std::optional<std::uint16_t>, std::string> parse_url_port(std::string_view text) {
  if (text.empty()) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) {
      return std::unexpected("invalid port number");
    }
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and a
    // digit string of any length cannot overflow it.
    if (value > 65535) {
      return std::unexpected("invalid port number");
    }
  }
  return static_cast<std::uint16_t>(value);
}

std::string form_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      // A plus sign means a space in form encoding; a literal plus has to arrive as %2B.
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A percent sign without two hex digits after it is kept as it stands: "%4G" stays "%4G",
      // while "%41" becomes "A".
      bytes.push_back(c);
    }
  }
  // Converted only once all bytes are gathered, because one UTF-8 character may be spread over
  // several escapes.
  return protocol::utf8_lossy(bytes);
}

std::string form_encode(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // The unsigned value keeps the shift below within the table: "/" is 0x2F and is written as
    // %2F, and each byte of a multibyte character gets its own escape.
    const auto byte = static_cast<unsigned char>(c);
    if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

// With duplicate keys the first pair wins. The pointer leads into pairs, so it is valid only while
// that vector lives unchanged; null means the key is absent, which differs from an empty value.
const std::string* first_value(const std::vector<std::pair<std::string, std::string>>& pairs,
                               std::string_view key) {
  const auto found =
      std::ranges::find_if(pairs, [key](const auto& pair) { return pair.first == key; });
  return found == pairs.end() ? nullptr : &found->second;
}

std::string port_error(std::string_view value) {
  return "二维码端口 `" + std::string(value) + "` 无效。";
}

// The first pair with `key`: absent, a valid port, or the port error quoting the value.
std::expected<std::optional<std::uint16_t>, std::string> port_of(
    const std::vector<std::pair<std::string, std::string>>& pairs, std::string_view key) {
  const auto* value = first_value(pairs, key);
  if (value == nullptr) {
    return std::nullopt;
  }
  if (auto port = parse_qr_port(*value)) {
    return *port;
  }
  return std::unexpected(port_error(*value));
}

}  // namespace

std::expected<ParsedUrl, std::string> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  // A view into the local input, which is why each part is copied into a string before it goes
  // into the result.
  std::string_view rest = input;

  ParsedUrl url;
  const auto colon = rest.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(rest.front())) {
    return std::unexpected("relative URL without a base");
  }
  for (const char c : rest.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected("relative URL without a base");
    }
    url.scheme.push_back(to_lower(c));
  }
  rest.remove_prefix(colon + 1);
  const bool special = std::ranges::find(kSpecialSchemes, url.scheme) != kSpecialSchemes.end();

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    // A backslash ends the authority only for the special schemes; elsewhere it stays in the host
    // and is refused there as a forbidden character.
    const auto end = rest.find_first_of(special ? "/?#\\" : "/?#");
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);

    // User information is dropped, not stored. The last "@" is the divider, so earlier ones count
    // as part of the user information.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
      if (authority.empty()) {
        return std::unexpected("empty host");
      }
    }
    std::string_view host = authority;
    std::string_view port_text;
    // Brackets come first because an IPv6 address contains colons itself; only a colon after the
    // closing bracket starts the port.
    if (authority.starts_with('[')) {
      const auto close = authority.find(']');
      if (close == std::string_view::npos || !valid_ipv6_literal(authority.substr(1, close - 1))) {
        return std::unexpected("invalid IPv6 address");
      }
      host = authority.substr(0, close + 1);
      const auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') {
          return std::unexpected("invalid IPv6 address");
        }
        port_text = after.substr(1);
      }
    } else if (const auto port_colon = authority.find(':'); port_colon != std::string_view::npos) {
      // Splitting at the first colon leaves "1:2" as the port of "host:1:2", which then fails the
      // digit check.
      host = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    // A bracketed host was checked above and must skip this test, since brackets and colons are on
    // the forbidden list.
    if (!host.starts_with('[') && std::ranges::any_of(host, is_forbidden_host_char)) {
      return std::unexpected("invalid domain character");
    }
    if (special && host.empty()) {
      return std::unexpected("empty host");
    }
    auto port = parse_url_port(port_text);
    if (!port) {
      return std::unexpected(port.error());
    }
    url.port = *port;
    url.host = std::string(host);
    if (special) {
      std::ranges::transform(*url.host, url.host->begin(), to_lower);
    }
  }

  // The fragment is cut before the query is sought, because a question mark after "#" belongs to
  // the fragment.
  const auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  const auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  url.path = std::string(rest);
  return url;
}

// Splits before decoding, so an escaped "%26" or "%3D" stays part of its key or value. "a=1&&b"
// gives a with "1" and b with an empty value, and "a=b=c" gives a with "b=c".
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query.remove_prefix(amp == std::string_view::npos ? query.size() : amp + 1);
    if (piece.empty()) {
      continue;
    }
    const auto equals = piece.find('=');
    if (equals == std::string_view::npos) {
      pairs.emplace_back(form_decode(piece), std::string());
    } else {
      pairs.emplace_back(form_decode(piece.substr(0, equals)),
                         form_decode(piece.substr(equals + 1)));
    }
  }
  return pairs;
}

// Accepts 1 to 65535 with an optional leading plus. In a QR query that plus must be written %2B,
// since a bare one has become a space by now and is refused.
std::optional<std::uint16_t> parse_qr_port(std::string_view value) {
  if (value.starts_with('+')) {
    value.remove_prefix(1);
  }
  if (value.empty()) {
    return std::nullopt;
  }
  std::uint32_t number = 0;
  for (const char c : value) {
    if (!is_digit(c)) {
      return std::nullopt;
    }
    number = number * 10 + static_cast<std::uint32_t>(c - '0');
    if (number > 65535) {
      return std::nullopt;
    }
  }
  if (number == 0) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(number);
}

std::expected<QrTarget, std::string> parse_qr_uri(std::string_view text) {
  auto url = parse_url(protocol::trim_white_space(text));
  if (!url) {
    return std::unexpected(std::string(kQrInvalidText));
  }
  // An absent host compares unequal too, so "voxtrel:connect" is turned away here.
  if (url->scheme != kQrScheme || url->host != kQrHost) {
    return std::unexpected(std::string(kQrNotOursText));
  }
  const auto pairs = parse_form_urlencoded(url->query.value_or(""));

  QrTarget target;
  const auto* ip = first_value(pairs, "ip");
  if (ip == nullptr || ip->empty()) {
    return std::unexpected(std::string(kQrMissingAddressText));
  }
  target.ip = *ip;
  // An empty code counts as none, which matches format_qr_uri writing "code=" when the target has
  // no code.
  if (const auto* code = first_value(pairs, "code"); code != nullptr && !code->empty()) {
    target.code = *code;
  }

  auto control = port_of(pairs, "controlPort");
  if (!control) {
    return std::unexpected(control.error());
  }
  // "port" is consulted only when controlPort is absent. A controlPort that is present but empty
  // or invalid has already ended the parse with an error.
  if (!*control) {
    control = port_of(pairs, "port");
    if (!control) {
      return std::unexpected(control.error());
    }
  }
  auto audio = port_of(pairs, "audioPort");
  if (!audio) {
    return std::unexpected(audio.error());
  }
  auto video = port_of(pairs, "videoPort");
  if (!video) {
    return std::unexpected(video.error());
  }
  target.ports.control_port = control->value_or(kDefaultControlPort);
  target.ports.audio_port = audio->value_or(kDefaultAudioPort);
  // Video has no default: an empty port here means that the code named none.
  target.ports.video_port = *video;
  return target;
}

std::string format_qr_uri(const QrTarget& target) {
  std::string uri = "voxtrel://connect?ip=" + form_encode(target.ip) +
                    "&controlPort=" + std::to_string(target.ports.control_port) +
                    "&audioPort=" + std::to_string(target.ports.audio_port) +
                    "&code=" + form_encode(target.code.value_or(""));
  if (target.ports.video_port) {
    uri += "&videoPort=" + std::to_string(*target.ports.video_port);
  }
  return uri;
}

}  // namespace voxt::commands
