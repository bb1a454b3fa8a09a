/*
 * Converts between bytes and padded Base64 text. Encoding packs three bytes into a 24-bit word and
 * cuts it into four 6-bit indexes into the alphabet; decoding goes back through a table built at
 * compile time from that same alphabet, so the two directions cannot drift apart. Decoding is
 * strict: it accepts a single spelling for each byte sequence and otherwise returns an error text
 * naming the offending length or offset.
 */
#include "voxt_commands/base64.hpp"

#include <array>

namespace voxt::commands {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_reverse_table() {
  std::array<std::int8_t, 256> table{};
  // Zero is the value of 'A', so without this fill every foreign byte would decode as 'A'.
  table.fill(-1);
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}
constexpr auto kReverse = make_reverse_table();

std::string invalid_symbol(char c, std::size_t offset) {
  // Prints the byte's number, not the character, which may be unprintable or a piece of a UTF-8
  // sequence.
  return "invalid Base64 symbol " + std::to_string(static_cast<unsigned char>(c)) + " at offset " +
         std::to_string(offset);
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected("invalid Base64 length " + std::to_string(text.size()) +
                           ": padding missing");
  }
  std::size_t padding = 0;
  // Empty text passes the length check but has no last character to look at; it decodes to no
  // bytes.
  if (!text.empty() && text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  std::vector<std::uint8_t> bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (std::size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    const std::size_t symbols = last ? 4 - padding : 4;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[group + i];
      if (i >= symbols) {
        // Only the trailing padding counted above may be '='; anything else is misplaced.
        if (c != '=') {
          return std::unexpected(invalid_symbol(c, group + i));
        }
        // Padding shifts in six zero bits, so the first byte sits at bit 16 however many symbols
        // the group has.
        bits <<= 6;
        continue;
      }
      // A plain char may be signed: without the cast, bytes above 127 would index before the
      // table.
      const auto value = kReverse[static_cast<unsigned char>(c)];
      if (value < 0) {
        return std::unexpected(c == '='
                                   ? "invalid Base64 padding at offset " + std::to_string(group + i)
                                   : invalid_symbol(c, group + i));
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(value);
    }
    const std::size_t produced = symbols - 1;  // 4 symbols: 3 bytes, 3: 2, 2: 1
    if (symbols < 2) {
      return std::unexpected("invalid Base64 padding at offset " + std::to_string(group + 1));
    }
    // Bits below the last whole byte must be zero, or two texts would decode alike.
    const std::uint32_t unused_mask = (1U << (8 * (3 - produced))) - 1U;
    // "QQ==" gives 0x410000, clear under the mask 0xFFFF, and yields 0x41; "QR==" gives 0x411000
    // and is refused at offset 1.
    if ((bits & unused_mask) != 0) {
      return std::unexpected("invalid Base64 last symbol at offset " +
                             std::to_string(group + symbols - 1));
    }
    for (std::size_t i = 0; i < produced; ++i) {
      bytes.push_back(static_cast<std::uint8_t>(bits >> (16 - 8 * i)));
    }
  }
  return bytes;
}

std::string encode_base64(std::span<const std::uint8_t> bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes need 6 / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t bits = (std::uint32_t{bytes[i]} << 16) |
                               (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
    text.push_back(kAlphabet[(bits >> 18) & 63]);
    text.push_back(kAlphabet[(bits >> 12) & 63]);
    text.push_back(kAlphabet[(bits >> 6) & 63]);
    text.push_back(kAlphabet[bits & 63]);
  }
  if (const std::size_t left = bytes.size() - i; left > 0) {
    std::uint32_t bits = std::uint32_t{bytes[i]} << 16;
    if (left == 2) {
      bits |= std::uint32_t{bytes[i + 1]} << 8;
    }
    text.push_back(kAlphabet[(bits >> 18) & 63]);
    text.push_back(kAlphabet[(bits >> 12) & 63]);
    // One leftover byte fills two symbols, two fill three: 0x41 alone becomes "QQ==".
    text.push_back(left == 2 ? kAlphabet[(bits >> 6) & 63] : '=');
    text.push_back('=');
  }
  return text;
}

}  // namespace voxt::commands
