// The service ports of the system, named once. A desktop listens on the TCP ones (falling back
// to a system-chosen port when one is taken, and announcing what it bound); discovery uses
// the UDP one on both ends.
#pragma once

#include <cstdint>

namespace voxt::protocol {

inline constexpr std::uint16_t kDiscoveryPort = 38217;  // UDP: announcements and probes
inline constexpr std::uint16_t kControlPort = 38218;    // TCP: the control channel
inline constexpr std::uint16_t kAudioPort = 38219;      // TCP: the audio frame stream
inline constexpr std::uint16_t kVideoPort = 38220;      // TCP: the video frame stream

}  // namespace voxt::protocol
