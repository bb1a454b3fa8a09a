// Any bytes given to the envelope decoder come back as an envelope or an error; a decoded
// envelope encodes again and decodes to the same value. Input holding a NUL byte or starting
// with a byte-order mark never decodes: the JSON library would stop at the one and skip the
// other, letting bytes the wire format forbids through.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "voxt_protocol/envelope.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using voxt::protocol::Envelope;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = Envelope::from_json(text);
  if (!decoded) {
    return 0;
  }
  if (text.contains('\0') || text.starts_with("\xEF\xBB\xBF")) {
    std::abort();
  }
  const auto encoded = Envelope::to_json(*decoded);
  if (!encoded) {
    std::abort();
  }
  const auto again = Envelope::from_json(*encoded);
  if (!again || !(*again == *decoded)) {
    std::abort();
  }
  return 0;
}
