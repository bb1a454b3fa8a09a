// The clock the runtimes read for their own deadlines and log windows: monotonic
// milliseconds, which never jump when the wall clock is set.
#pragma once

#include <chrono>
#include <cstdint>

namespace voxt::net {

inline std::uint64_t monotonic_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace voxt::net
