// The program's two clocks, read here and nowhere else; pure logic takes their readings as
// arguments.
//   monotonic: the runtimes' own deadlines, log windows and arrival times; it never jumps when
//              the wall clock is set.
//   wall clock: time stamps other hosts and processes read (envelopes, the discovery and pairing
//              records, the frame file), which must mean the same on both sides.
#pragma once

#include <chrono>
#include <cstdint>

namespace voxt::net {

// Microseconds on the monotonic clock, from an arbitrary start.
inline std::uint64_t monotonic_us() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

// Milliseconds on the monotonic clock, from an arbitrary start.
inline std::uint64_t monotonic_ms() {
  return monotonic_us() / 1000;
}

// Milliseconds since the Unix epoch; 0 when the clock reads earlier.
inline std::uint64_t wall_clock_ms() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace voxt::net
