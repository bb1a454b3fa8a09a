/*
 * Reports how this device can be reached and connects it, as a phone, to a desktop. The connect
 * commands narrow their input to one candidate id, either by listening and requiring a single
 * desktop in sight or by registering the address from a QR code, and then go through
 * connect_candidate_internal. That function looks the candidate up under the connection lock,
 * dials with no lock held, and takes the locks again to install the result. Since the session can
 * change whenever the locks are free, its state is checked again after the dial. Locks held
 * together are taken in the order connection, discovery, control.
 */
#include "voxt_commands/connection_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "voxt_commands/identity.hpp"
#include "voxt_commands/qr_uri.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/interfaces.hpp"
#include "voxt_protocol/text.hpp"

namespace voxt::commands {

namespace {

using protocol::SessionState;

constexpr std::string_view kCandidateGoneText = "所选工作站已不可用。";
constexpr std::string_view kNoCandidateText = "当前没有可连接的工作站。";
constexpr std::string_view kBadPairingCodeText = "配对码格式无效。";
constexpr std::string_view kNothingNearbyText = "附近没有可连接的工作站。";
constexpr std::string_view kControlUnreachableText =
    "无法连接到工作站控制通道，请确认电脑端已打开。";
constexpr std::size_t kShortestPairingCode = 4;
// Device ids of desktops entered by address or QR code (ingest_manual_desktop_candidate).
constexpr std::string_view kManualPrefix = "manual-";

// A muted session still counts as live: the connect commands then hand back the current snapshot
// instead of replacing the connection.
bool is_session_live(SessionState state) {
  return state == SessionState::Connected || state == SessionState::Muted;
}

// Leaves out discovering, pairing and the live states, so that a repeated request cannot restart
// what is already in progress.
bool may_start_discovery(SessionState state) {
  return state == SessionState::Idle || state == SessionState::Reconnecting ||
         state == SessionState::Disconnected || state == SessionState::Error;
}

// Prefers the local address the system would use towards the internet, which picks the right
// interface on a machine with several; falls back to scanning the interfaces, and gives nothing if
// they cannot be listed.
std::optional<std::string> route_ipv4() {
  const net::SocketAddress public_dns(net::IpAddress::v4(8, 8, 8, 8), 80);
  if (auto local = net::local_address_for_route(public_dns)) {
    return local->to_string();
  }
  // No route towards the internet (a LAN without a gateway): the phone on the same LAN still
  // needs an address to open.
  auto interfaces = net::list_ipv4_interfaces();
  if (!interfaces) {
    return std::nullopt;
  }
  return first_private_ipv4(*interfaces);
}

bool is_private_v4(const net::IpAddress& address) {
  if (!address.is_v4()) {
    return false;
  }
  const auto octets = address.v4_octets();
  // The mask keeps the upper half of the second octet, which covers 16 to 31: 20 & 0xF0 is 16 and
  // passes, 32 & 0xF0 is 32 and fails.
  return octets[0] == 10 || (octets[0] == 172 && (octets[1] & 0xF0) == 16) ||
         (octets[0] == 192 && octets[1] == 168);
}

}  // namespace

// The first match in the order of the list wins. Interfaces that are down and loopback ones are
// passed over, since another device could not reach this one through them.
std::optional<std::string> first_private_ipv4(std::span<const net::InterfaceAddress> interfaces) {
  const auto found = std::ranges::find_if(interfaces, [](const net::InterfaceAddress& entry) {
    return entry.up && !entry.loopback && is_private_v4(entry.address);
  });
  if (found == interfaces.end()) {
    return std::nullopt;
  }
  return found->address.to_string();
}

// With a pairing code the code itself decides, so only the other methods can leave a session in
// pairing until somebody at the desktop answers. Without a recorded method the answer is no.
bool may_await_desktop_approval(const core::SessionModel& session) {
  return session.state == SessionState::Pairing && session.method &&
         *session.method != protocol::ConnectionMethod::PairingCode;
}

protocol::json::Json encode(const ConnectionInfo& info) {
  protocol::json::Json json = protocol::json::Json::object();
  json["pairingCode"] = info.pairing_code;
  json["ipv4"] = protocol::json::encode(info.ipv4);
  json["controlPort"] = info.control_port;
  json["audioPort"] = info.audio_port;
  // Absent ports are written as null, not left out, so the object has the same keys for every
  // role.
  json["videoPort"] =
      info.video_port ? protocol::json::Json(*info.video_port) : protocol::json::Json(nullptr);
  json["browserPhonePort"] = info.browser_phone_port
                                 ? protocol::json::Json(*info.browser_phone_port)
                                 : protocol::json::Json(nullptr);
  json["certificateSha256"] = protocol::json::encode(info.certificate_sha256);
  return json;
}

// Gathers the fields one runtime at a time and never holds two locks, so the result is not one
// atomic picture: a port or the pairing code may change between two reads.
std::expected<ConnectionInfo, std::string> get_connection_info(AppState& state) {
  ConnectionInfo info;
  info.ipv4 = route_ipv4();
  info.control_port = state.control.lock()->bound_port().value_or(kDefaultControlPort);
  {
    // The block frees the audio lock before pairing_code() below takes the control lock, which
    // comes earlier in the lock order. A bound port of 0 means not bound, and the default is
    // reported instead.
    const auto audio = state.audio->lock();
    info.audio_port = audio->bound_port() != 0 ? audio->bound_port() : kDefaultAudioPort;
  }
  info.video_port = state.video->lock()->bound_port();
  info.pairing_code = state.pairing_code();
  // Set once before the command thread starts (see AppState::browser_phone): read without a
  // lock.
  if (state.browser_phone) {
    info.browser_phone_port = state.browser_phone->port;
    info.certificate_sha256 = state.browser_phone->certificate_sha256;
  }
  return info;
}

// Feeds the address through the same ingestion as a received announcement, so that the later
// lookup finds it like any discovered desktop. The caller must hold the connection lock, as the
// manager is changed here.
std::expected<std::string, std::string> ingest_manual_desktop_candidate(
    core::ConnectionManager& manager, std::string_view address, std::uint64_t now,
    const protocol::ServicePorts& ports) {
  const std::string text(address);
  // The id is derived from the address alone, so entering the same address twice gives the same
  // id; the prefix is what is_stand_in recognises.
  const std::string device_id = std::string(kManualPrefix) + text;
  protocol::DiscoveryAnnouncement announcement{
      protocol::desktop_device(device_id, "Desktop (" + text + ")",
                               protocol::DevicePlatform::Unknown),
      SessionState::Idle,
      protocol::NetworkInfo{protocol::NetworkKind::LanWifi, std::string("Manual"), text}, ports};
  if (auto ingested =
          manager.ingest_discovery_envelope(protocol::Envelope::make(now, std::move(announcement)));
      !ingested) {
    return std::unexpected(ingested.error().text());
  }
  return discovery::candidate_registry_key(device_id, text);
}

// Has two locked phases around the dial. The first copies the candidate out, so the dial does not
// depend on the registry, which discovery may change meanwhile; the second installs the connection
// or records the failure. An already live session counts as success in both phases.
std::expected<core::CoreSnapshot, std::string> connect_candidate_internal(
    AppState& state, std::string_view device_id, std::optional<std::string> code) {
  discovery::DiscoveryCandidate candidate;
  {
    auto manager = state.connection.lock();
    if (is_session_live(manager->state())) {
      return manager->snapshot();
    }
    // Only the phone side dials; a desktop waits to be connected to.
    if (manager->local_device().role != protocol::DeviceRole::Mobile) {
      return std::unexpected(std::string(control::kPhoneOnlyText));
    }
    const auto snapshot = manager->snapshot();
    const auto& candidates = snapshot.discovery.candidates;
    const auto found = std::ranges::find_if(
        candidates, [device_id](const auto& known) { return known.device.device_id == device_id; });
    if (found == candidates.end()) {
      return std::unexpected(std::string(kCandidateGoneText));
    }
    candidate = *found;
  }
  // The connect may take its whole timeout: no lock is held meanwhile, so the session service,
  // the audio thread and the page's reads go on.
  auto connection = control::connect_control(candidate);

  // Connection before control, as the lock order demands. Both locks are declared after the
  // dialled connection, so on an early return they are released before an unused connection is
  // destroyed.
  auto manager = state.connection.lock();
  auto control = state.control.lock();
  if (is_session_live(manager->state())) {
    return manager->snapshot();  // another connect won meanwhile; this connection just closes
  }
  std::expected<void, std::string> installed =
      connection ? control->install_connection(*manager, candidate, std::move(*connection),
                                               net::wall_clock_ms(), std::move(code))
                 : std::unexpected(connection.error());
  // Reached both when the dial failed and when the install was refused. The manager gets the
  // readable text with the cause as detail, while the caller gets the bare cause.
  if (!installed) {
    manager->fail_with_error(protocol::ErrorPayload{protocol::ErrorCode::NetworkUnavailable,
                                                    std::string(kControlUnreachableText), true,
                                                    installed.error()});
    return std::unexpected(installed.error());
  }
  // The service would otherwise notice the new connection only at its next regular pass.
  state.wake_service();
  return manager->snapshot();
}

// Only begins the search and returns the snapshot at once; choosing a desktop is left to a later
// connect command. In a state that allows no new search it changes nothing and still succeeds.
std::expected<core::CoreSnapshot, std::string> start_auto_connect(AppState& state) {
  auto manager = state.connection.lock();
  auto discovery = state.discovery.lock();
  if (may_start_discovery(manager->state())) {
    const auto now = net::wall_clock_ms();
    manager->start_discovery(now);
    // The manager's state and the scan change under both locks, so no other command can see one
    // without the other.
    discovery->start_scan(manager->local_device(), now);
    state.wake_service();
  }
  return manager->snapshot();
}

std::expected<core::CoreSnapshot, std::string> connect_to_candidate(
    AppState& state, std::string_view device_id, std::optional<std::string> code) {
  return connect_candidate_internal(state, device_id, std::move(code));
}

namespace {

bool is_stand_in(const discovery::DiscoveryCandidate& candidate) {
  const auto& id = candidate.device.device_id;
  return id.starts_with(discovery::kTcpFallbackPrefix) || id.starts_with(kManualPrefix);
}

// Makes discovery listen for kDesktopChoiceListenMs before the caller chooses a desktop: starts
// a scan when none ever ran or nothing is known (and the session's state allows one), then
// waits with no lock held until the scan is that old; with no candidate by then, looks on
// until `give_up_ms` after the call. A live session ends it at once with its snapshot: there is
// nothing to choose.
std::optional<core::CoreSnapshot> listen_before_choosing(AppState& state,
                                                         std::uint64_t give_up_ms) {
  using Clock = std::chrono::steady_clock;
  const auto called = Clock::now();
  std::optional<std::uint64_t> since;
  bool scanning = false;
  {
    auto manager = state.connection.lock();
    if (is_session_live(manager->state())) {
      return manager->snapshot();
    }
    auto discovery = state.discovery.lock();
    since = discovery->scan_requested_at();
    // An earlier scan that found nothing is started afresh; with candidates already known its age
    // is kept, which shortens the wait below.
    if (!since || manager->discovery().candidates().empty()) {
      const auto started = net::wall_clock_ms();
      const auto session_state = manager->state();
      // When the state is already discovering, only the scan is restarted, further down; the
      // manager needs no second start. In reconnecting or pairing neither is touched.
      if (session_state == SessionState::Idle || session_state == SessionState::Disconnected ||
          session_state == SessionState::Error) {
        manager->start_discovery(started);
      }
      if (session_state == SessionState::Idle || session_state == SessionState::Discovering ||
          session_state == SessionState::Disconnected || session_state == SessionState::Error) {
        discovery->start_scan(manager->local_device(), started);
        since = started;
        scanning = true;
      }
    }
  }
  if (!since) {
    return std::nullopt;  // nothing listens and nothing may start: the known candidates decide
  }
  if (scanning) {
    state.wake_service();
  }
  // The session service runs the scan. The scan's age is read on the wall clock it was started
  // with (a clock stepped back counts as a scan just begun); the waits are measured on the
  // monotonic clock.
  const auto age = discovery_runtime::elapsed_ms(net::wall_clock_ms(), *since);
  // The comparison comes first because the subtraction is unsigned and would wrap for an older
  // scan. A scan just begun waits the whole period, one at least that old not at all.
  const auto rest = age >= kDesktopChoiceListenMs ? 0 : kDesktopChoiceListenMs - age;
  std::this_thread::sleep_for(std::chrono::milliseconds(rest));
  // Counted from the call, not from the end of the sleep, so the first wait uses up part of this
  // limit. If it used all of it, the loop does not run.
  const auto give_up = called + std::chrono::milliseconds(give_up_ms);
  // The lock is a temporary of the condition and is gone before the body sleeps, so the session
  // service can add candidates between two polls.
  while (Clock::now() < give_up && state.connection.lock()->discovery().candidates().empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kPairingDiscoveryPollMs));
  }
  return std::nullopt;
}

// The registry key of the one desktop in sight for `method`, `none_text` when there is none,
// kSeveralDesktopsText when there are more.
std::expected<std::string, std::string> sole_desktop(AppState& state,
                                                     protocol::ConnectionMethod method,
                                                     std::string_view none_text) {
  // Works on a copy, so the lock is free again by the end of this statement and
  // connect_candidate_internal can take it later.
  const auto snapshot = state.connection.lock()->snapshot();
  const auto desktops = desktops_in_sight(snapshot.discovery.candidates, method);
  if (desktops.empty()) {
    return std::unexpected(std::string(none_text));
  }
  if (desktops.size() > 1) {
    return std::unexpected(std::string(kSeveralDesktopsText));
  }
  return desktops.front().device.device_id;
}

}  // namespace

// Reduces the candidates to one entry per endpoint, since the same desktop may be known both by
// its announcement and by its address. Without this, sole_desktop would count it twice and refuse
// to choose.
std::vector<discovery::DiscoveryCandidate> desktops_in_sight(
    const std::vector<discovery::DiscoveryCandidate>& candidates,
    protocol::ConnectionMethod method) {
  std::vector<discovery::DiscoveryCandidate> desktops;
  for (const auto& candidate : candidates) {
    if (!candidate.supports_method(method)) {
      continue;
    }
    const auto same_endpoint = [&](const discovery::DiscoveryCandidate& other) {
      // Both address and control port must be present and equal. Entries lacking either are never
      // merged, because two unknowns do not prove the same desktop.
      return candidate.network.ipv4 && other.network.ipv4 == candidate.network.ipv4 &&
             candidate.services && other.services &&
             other.services->control_port == candidate.services->control_port;
    };
    const auto known = std::ranges::find_if(desktops, same_endpoint);
    if (known == desktops.end()) {
      desktops.push_back(candidate);
    } else if (is_stand_in(*known) && !is_stand_in(candidate)) {
      *known = candidate;  // the announced entry speaks for the endpoint
    }
  }
  // Sorted by id so that the result does not depend on the order in which the candidates came.
  std::ranges::sort(desktops, {},
                    [](const discovery::DiscoveryCandidate& desktop) -> const std::string& {
                      return desktop.device.device_id;
                    });
  return desktops;
}

std::expected<core::CoreSnapshot, std::string> connect_first_candidate(AppState& state) {
  // The period is listened out even when a candidate is already known but the scan is young: a
  // second desktop may still answer, and then none may be picked silently.
  if (auto live = listen_before_choosing(state, kDesktopChoiceListenMs)) {
    return *live;
  }
  auto device_id = sole_desktop(state, protocol::ConnectionMethod::AutoDiscovery, kNoCandidateText);
  if (!device_id) {
    return std::unexpected(device_id.error());
  }
  return connect_candidate_internal(state, *device_id, std::nullopt);
}

std::expected<core::CoreSnapshot, std::string> connect_with_pairing_code(AppState& state,
                                                                         std::string_view code) {
  const std::string trimmed(protocol::trim_white_space(code));
  // Checked before the listening, so a code that is too short is answered at once. The length
  // counts bytes after trimming.
  if (trimmed.size() < kShortestPairingCode) {
    return std::unexpected(std::string(kBadPairingCodeText));
  }
  if (auto live = listen_before_choosing(state, kPairingDiscoveryWaitMs)) {
    return *live;
  }
  auto device_id = sole_desktop(state, protocol::ConnectionMethod::PairingCode, kNothingNearbyText);
  if (!device_id) {
    return std::unexpected(device_id.error());
  }
  return connect_candidate_internal(state, *device_id, trimmed);
}

// Needs no listening, as the code names the address and ports itself. The desktop is first
// registered as a manual candidate, then connected to like any other.
std::expected<core::CoreSnapshot, std::string> connect_with_qr_uri(AppState& state,
                                                                   std::string_view uri) {
  auto target = parse_qr_uri(uri);
  if (!target) {
    return std::unexpected(target.error());
  }
  std::string key;
  {
    // This block must end before connect_candidate_internal, which locks the same non-recursive
    // mutex and would otherwise deadlock.
    auto manager = state.connection.lock();
    auto ingested =
        ingest_manual_desktop_candidate(*manager, target->ip, net::wall_clock_ms(), target->ports);
    if (!ingested) {
      return std::unexpected(ingested.error());
    }
    key = std::move(*ingested);
  }
  return connect_candidate_internal(state, key, std::move(target->code));
}

}  // namespace voxt::commands
