#include "voxt_commands/connection_commands.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "voxt_commands/identity.hpp"
#include "voxt_commands/qr_uri.hpp"
#include "voxt_discovery/white_space.hpp"
#include "voxt_net/interfaces.hpp"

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

bool is_session_live(SessionState state) {
  return state == SessionState::Connected || state == SessionState::Muted;
}

bool may_start_discovery(SessionState state) {
  return state == SessionState::Idle || state == SessionState::Reconnecting ||
         state == SessionState::Disconnected || state == SessionState::Error;
}

std::optional<std::string> route_ipv4() {
  const net::SocketAddress public_dns(net::IpAddress::v4(8, 8, 8, 8), 80);
  auto local = net::local_address_for_route(public_dns);
  if (!local) {
    return std::nullopt;
  }
  return local->to_string();
}

}  // namespace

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
  json["videoPort"] =
      info.video_port ? protocol::json::Json(*info.video_port) : protocol::json::Json(nullptr);
  return json;
}

std::expected<ConnectionInfo, std::string> get_connection_info(AppState& state) {
  ConnectionInfo info;
  info.ipv4 = route_ipv4();
  info.control_port = state.control.lock()->bound_port().value_or(kDefaultControlPort);
  {
    const auto audio = state.audio->lock();
    info.audio_port = audio->bound_port() != 0 ? audio->bound_port() : kDefaultAudioPort;
  }
  info.video_port = state.video->lock()->bound_port();
  info.pairing_code = state.pairing_code();
  return info;
}

std::expected<std::string, std::string> ingest_manual_desktop_candidate(
    core::ConnectionManager& manager, std::string_view address, std::uint64_t now,
    const protocol::ServicePorts& ports) {
  const std::string text(address);
  const std::string device_id = "manual-" + text;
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

std::expected<core::CoreSnapshot, std::string> connect_candidate_internal(
    AppState& state, std::string_view device_id, std::optional<std::string> code) {
  discovery::DiscoveryCandidate candidate;
  {
    auto manager = state.connection.lock();
    if (is_session_live(manager->state())) {
      return manager->snapshot();
    }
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

  auto manager = state.connection.lock();
  auto control = state.control.lock();
  if (is_session_live(manager->state())) {
    return manager->snapshot();  // another connect won meanwhile; this connection just closes
  }
  std::expected<void, std::string> installed =
      connection ? control->install_connection(*manager, candidate, std::move(*connection),
                                               now_ms(), std::move(code))
                 : std::unexpected(connection.error());
  if (!installed) {
    manager->fail_with_error(protocol::ErrorPayload{protocol::ErrorCode::NetworkUnavailable,
                                                    std::string(kControlUnreachableText), true,
                                                    installed.error()});
    return std::unexpected(installed.error());
  }
  state.wake_service();
  return manager->snapshot();
}

std::expected<core::CoreSnapshot, std::string> start_auto_connect(AppState& state) {
  auto manager = state.connection.lock();
  auto discovery = state.discovery.lock();
  if (may_start_discovery(manager->state())) {
    const auto now = now_ms();
    manager->start_discovery(now);
    discovery->start_scan(manager->local_device(), now);
    state.wake_service();
  }
  return manager->snapshot();
}

std::expected<core::CoreSnapshot, std::string> connect_to_candidate(
    AppState& state, std::string_view device_id, std::optional<std::string> code) {
  return connect_candidate_internal(state, device_id, std::move(code));
}

std::expected<core::CoreSnapshot, std::string> connect_first_candidate(AppState& state) {
  std::string device_id;
  {
    const auto manager = state.connection.lock();
    const auto snapshot = manager->snapshot();
    const auto& candidates = snapshot.discovery.candidates;
    const auto first = std::ranges::find_if(candidates, [](const auto& candidate) {
      return candidate.supports_method(protocol::ConnectionMethod::AutoDiscovery);
    });
    if (first == candidates.end()) {
      return std::unexpected(std::string(kNoCandidateText));
    }
    device_id = first->device.device_id;
  }
  return connect_candidate_internal(state, device_id, std::nullopt);
}

std::expected<core::CoreSnapshot, std::string> connect_with_pairing_code(AppState& state,
                                                                         std::string_view code) {
  const std::string trimmed(discovery::trim_white_space(code));
  if (trimmed.size() < kShortestPairingCode) {
    return std::unexpected(std::string(kBadPairingCodeText));
  }
  bool scanning = false;
  {
    auto manager = state.connection.lock();
    auto discovery = state.discovery.lock();
    if (manager->discovery().candidates().empty()) {
      const auto started = now_ms();
      const auto session_state = manager->state();
      if (session_state == SessionState::Idle || session_state == SessionState::Disconnected ||
          session_state == SessionState::Error) {
        manager->start_discovery(started);
      }
      if (session_state == SessionState::Idle || session_state == SessionState::Discovering ||
          session_state == SessionState::Disconnected || session_state == SessionState::Error) {
        discovery->start_scan(manager->local_device(), started);
        scanning = true;
      }
    }
  }
  if (scanning) {
    state.wake_service();
    // The session service runs the scan; this only waits for its first candidate, holding no
    // lock between its looks. The wait is measured on the monotonic clock: a wall clock
    // stepped back would stretch it, one stepped forward would cut it short.
    const auto give_up =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kPairingDiscoveryWaitMs);
    while (std::chrono::steady_clock::now() < give_up &&
           state.connection.lock()->discovery().candidates().empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kPairingDiscoveryPollMs));
    }
  }
  std::string device_id;
  {
    const auto manager = state.connection.lock();
    const auto& candidates = manager->discovery().candidates();
    if (candidates.empty()) {
      return std::unexpected(std::string(kNothingNearbyText));
    }
    device_id = candidates.begin()->second.device.device_id;
  }
  return connect_candidate_internal(state, device_id, trimmed);
}

std::expected<core::CoreSnapshot, std::string> connect_with_qr_uri(AppState& state,
                                                                   std::string_view uri) {
  auto target = parse_qr_uri(uri);
  if (!target) {
    return std::unexpected(target.error());
  }
  std::string key;
  {
    auto manager = state.connection.lock();
    auto ingested = ingest_manual_desktop_candidate(*manager, target->ip, now_ms(), target->ports);
    if (!ingested) {
      return std::unexpected(ingested.error());
    }
    key = std::move(*ingested);
  }
  return connect_candidate_internal(state, key, std::move(target->code));
}

}  // namespace voxt::commands
