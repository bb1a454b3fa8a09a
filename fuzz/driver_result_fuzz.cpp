// The driver installation result file: whatever a post-installation step left behind.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voxt_driver_install/install_result.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = voxt::driver_install::parse_driver_install_result(text);
  if (parsed) {
    // What parses must survive its own encoding unchanged.
    auto again = voxt::driver_install::parse_driver_install_result(
        voxt::driver_install::encode(*parsed).dump());
    if (!again || *again != *parsed) {
      __builtin_trap();
    }
  }
  return 0;
}
