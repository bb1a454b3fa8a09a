// The commands that turn a discovered or given desktop into a session: pairing by code, by QR
// text, with a chosen or the first candidate, and automatic discovery; and the connection
// information a desktop shows. Each returns its result or the error text the user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_protocol/json_codec.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::commands {

// How long a pairing by code waits for a first candidate, and how often it looks.
inline constexpr std::uint64_t kPairingDiscoveryWaitMs = 3500;
inline constexpr std::uint64_t kPairingDiscoveryPollMs = 50;

// A desktop may hold a pairing request without a code for up to 30 s while its user decides;
// a phone waits this long for the answer before it gives up.
inline constexpr std::uint64_t kApprovalWaitOnPhoneMs = 35'000;

// Whether the phone's request may be waiting for the desktop user's answer: pairing without a
// code. A page shows "waiting for the desktop to allow this phone" once this has lasted a
// moment (a desktop that needs no approval answers within milliseconds).
bool may_await_desktop_approval(const core::SessionModel& session);

struct ConnectionInfo {
  std::string pairing_code;
  std::optional<std::string> ipv4;
  std::uint16_t control_port = 0;
  std::uint16_t audio_port = 0;
  std::optional<std::uint16_t> video_port;
  bool operator==(const ConnectionInfo&) const = default;
};

// {"pairingCode":…,"ipv4":…,"controlPort":…,"audioPort":…,"videoPort":…}
protocol::json::Json encode(const ConnectionInfo& info);

// The local address towards 8.8.8.8:80 (a UDP connect that sends nothing), the bound ports and
// the pairing code in force (a new one once wrong codes spent the old); takes the control,
// audio and video locks one after the other.
std::expected<ConnectionInfo, std::string> get_connection_info(AppState& state);

// Enters a desktop given by address and ports into the registry as if it had announced itself
// ("manual-<address>", "Desktop (<address>)", network "Manual"); returns its registry key.
std::expected<std::string, std::string> ingest_manual_desktop_candidate(
    core::ConnectionManager& manager, std::string_view address, std::uint64_t now,
    const protocol::ServicePorts& ports);

// Opens the control connection to the candidate with this registry key and sends the pairing
// request. While connected or muted it changes nothing. Reads the candidate under the
// connection lock, connects (up to 2 s) holding no lock, then installs the connection under the
// connection and control locks, unless a session went live meanwhile.
std::expected<core::CoreSnapshot, std::string> connect_candidate_internal(
    AppState& state, std::string_view device_id, std::optional<std::string> code);

std::expected<core::CoreSnapshot, std::string> start_auto_connect(AppState& state);
std::expected<core::CoreSnapshot, std::string> connect_to_candidate(
    AppState& state, std::string_view device_id, std::optional<std::string> code);
std::expected<core::CoreSnapshot, std::string> connect_first_candidate(AppState& state);
// When no candidate is known yet, starts a scan (which the session service runs) and waits up
// to 3500 ms for one, holding no lock between its looks; then offers the code to the first
// candidate.
std::expected<core::CoreSnapshot, std::string> connect_with_pairing_code(AppState& state,
                                                                         std::string_view code);
std::expected<core::CoreSnapshot, std::string> connect_with_qr_uri(AppState& state,
                                                                   std::string_view uri);

}  // namespace voxt::commands
