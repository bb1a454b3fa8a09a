// Ports, periods and limits of LAN discovery. Every time is in milliseconds and every period is
// measured against the `now_ms` the owner passes to the runtime.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "voxt_protocol/ports.hpp"

namespace voxt::discovery_runtime {

inline constexpr std::uint16_t kDiscoveryPort = protocol::kDiscoveryPort;
// The port the TCP fallback knocks on, and the ports a synthetic candidate is given.
inline constexpr std::uint16_t kFallbackControlPort = protocol::kControlPort;
inline constexpr std::uint16_t kSyntheticControlPort = protocol::kControlPort;
inline constexpr std::uint16_t kSyntheticAudioPort = protocol::kAudioPort;

inline constexpr std::size_t kReceiveBufferBytes = 16384;
// Datagrams handled per sync: a flood waits in (and overflows) the socket's queue instead of
// keeping the owner's loop from serving control and audio.
inline constexpr std::size_t kMaxDatagramsPerSync = 64;
// Probe and announcement lines written in full per second; the rest are summed up.
inline constexpr std::uint64_t kDiscoveryLinesPerSecond = 8;

inline constexpr std::uint64_t kProbePeriodMs = 1500;
inline constexpr std::uint64_t kAnnouncementPeriodMs = 2500;
inline constexpr std::uint64_t kTcpFallbackDelayMs = 2500;
inline constexpr std::uint64_t kScanTimeoutMs = 8000;
inline constexpr std::uint64_t kCandidateStaleMs = 8000;

inline constexpr std::chrono::milliseconds kTcpFallbackConnectTimeout{120};
inline constexpr std::uint8_t kFirstSweepHost = 1;
inline constexpr std::uint8_t kLastSweepHost = 254;
inline constexpr std::size_t kMaxSweepWorkersPerSubnet = 32;

inline constexpr std::chrono::milliseconds kResolveReadTimeout{350};
inline constexpr std::chrono::milliseconds kResolveDeadline{400};

inline constexpr std::string_view kBackendLabel = "lan_udp";

// now - earlier, or 0 when `earlier` lies in the future (a clock that stepped back).
constexpr std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t earlier) {
  return now >= earlier ? now - earlier : 0;
}

constexpr std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace voxt::discovery_runtime
