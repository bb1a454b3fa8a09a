// Scanned QR text is outside input: the parser returns a target or an error text, and a parsed
// target formatted again parses to the same target.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "voxt_commands/qr_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxt::commands;
  const auto parsed = parse_qr_uri(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed) {
    if (parsed.error().empty()) {
      std::abort();
    }
    return 0;
  }
  if (parsed->ip.empty() || parsed->ports.control_port == 0 || parsed->ports.audio_port == 0) {
    std::abort();
  }
  const auto again = parse_qr_uri(format_qr_uri(*parsed));
  if (!again || again->ip != parsed->ip || again->code != parsed->code ||
      again->ports != parsed->ports) {
    std::abort();
  }
  return 0;
}
