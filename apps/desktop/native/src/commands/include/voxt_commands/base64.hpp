// Standard Base64 (RFC 4648 alphabet, "=" padding required), as the phone page sends audio
// chunks. Pure.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::commands {

// Strict: the length must be a multiple of four, padding only at the end, no white space, and
// the unused bits of the last symbol must be zero. The error text says what is wrong.
std::expected<std::vector<std::uint8_t>, std::string> decode_base64(std::string_view text);

std::string encode_base64(std::span<const std::uint8_t> bytes);

}  // namespace voxt::commands
