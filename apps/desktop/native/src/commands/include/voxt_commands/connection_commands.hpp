// The commands that turn a discovered or given desktop into a session: pairing by code, by QR
// text, with a chosen or the first candidate, and automatic discovery; and the connection
// information a desktop shows. Each returns its result or the error text the user sees.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/constants.hpp"
#include "voxt_net/interfaces.hpp"
#include "voxt_protocol/json_codec.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::commands {

// How long a pairing by code waits for a first candidate, and how often it looks.
inline constexpr std::uint64_t kPairingDiscoveryWaitMs = 3500;
inline constexpr std::uint64_t kPairingDiscoveryPollMs = 50;
// A phone chooses a desktop by itself (pairing by code, connecting automatically) only after
// discovery has listened for one announcement period: a stranger that answers first cannot win
// the choice before the real desktop has been heard.
inline constexpr std::uint64_t kDesktopChoiceListenMs = discovery_runtime::kAnnouncementPeriodMs;

// The error of pairing by code and of connecting automatically when more than one desktop is
// in sight: nothing is sent to any of them. The text starts with this code and a colon, so the
// page can ask the user to pick one (then connect_to_candidate with the code).
inline constexpr std::string_view kSeveralDesktopsCode = "several_desktops";
inline constexpr std::string_view kSeveralDesktopsText =
    "several_desktops: 附近有多台工作站，请选择要连接的一台。";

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
  // The web server for browser phones: its port and its certificate's SHA-256 (64 lower-case
  // hex digits); absent in the phone role and without a server.
  std::optional<std::uint16_t> browser_phone_port;
  std::optional<std::string> certificate_sha256;
  bool operator==(const ConnectionInfo&) const = default;
};

// {"pairingCode":…,"ipv4":…,"controlPort":…,"audioPort":…,"videoPort":…,
//  "browserPhonePort":…,"certificateSha256":…}
protocol::json::Json encode(const ConnectionInfo& info);

// The first private IPv4 address (10/8, 172.16/12, 192.168/16) of an interface that is up, in
// the system's order: the LAN address of a host without a route towards the internet.
std::optional<std::string> first_private_ipv4(std::span<const net::InterfaceAddress> interfaces);

// The local address towards 8.8.8.8:80 (a UDP connect that sends nothing; without that route,
// first_private_ipv4 of this host's interfaces), the bound ports, the browser phones' server
// and the pairing code in force (a new one once wrong codes spent the old); takes the control,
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

// The desktops in sight for `method`: the candidates that offer it, one per control endpoint
// (address and control port), so that a desktop entered by hand or by QR code and heard again
// by discovery counts once, under its announced key. In key order.
std::vector<discovery::DiscoveryCandidate> desktops_in_sight(
    const std::vector<discovery::DiscoveryCandidate>& candidates,
    protocol::ConnectionMethod method);

std::expected<core::CoreSnapshot, std::string> start_auto_connect(AppState& state);
std::expected<core::CoreSnapshot, std::string> connect_to_candidate(
    AppState& state, std::string_view device_id, std::optional<std::string> code);
// Connects (without a code) to the one desktop in sight that allows automatic discovery, once
// discovery has listened for kDesktopChoiceListenMs (a scan is started when none ran or nothing
// is known; the wait holds no lock). Errors: "当前没有可连接的工作站。" for none,
// kSeveralDesktopsText for more than one, connection texts.
std::expected<core::CoreSnapshot, std::string> connect_first_candidate(AppState& state);
// Offers the code to the one desktop in sight, once discovery has listened for
// kDesktopChoiceListenMs (a scan is started when none ran or nothing is known); with nothing in
// sight by then it waits on, up to 3500 ms after the call, for a first one. No lock is held while
// it waits. Errors: "配对码格式无效。", "附近没有可连接的工作站。", kSeveralDesktopsText,
// connection texts.
std::expected<core::CoreSnapshot, std::string> connect_with_pairing_code(AppState& state,
                                                                         std::string_view code);
std::expected<core::CoreSnapshot, std::string> connect_with_qr_uri(AppState& state,
                                                                   std::string_view uri);

}  // namespace voxt::commands
