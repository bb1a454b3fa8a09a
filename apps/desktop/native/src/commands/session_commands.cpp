#include "voxt_commands/session_commands.hpp"

#include "command_texts.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands {

namespace {

using protocol::SessionState;

constexpr std::string_view kManualDisconnectReason = "manual_disconnect";

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

}  // namespace

core::CoreSnapshot get_core_snapshot(AppState& state) {
  return state.connection.lock()->snapshot();
}

std::expected<core::CoreSnapshot, std::string> poll_core_snapshot(AppState& state) {
  // The session service keeps the state current; a reader only looks.
  return get_core_snapshot(state);
}

std::expected<core::CoreSnapshot, std::string> disconnect_session(AppState& state) {
  auto manager = state.connection.lock();
  auto control = state.control.lock();
  auto audio = state.audio->lock();
  const auto session_id = manager->session().session_id;
  if (!session_id) {
    return manager->snapshot();
  }
  (void)audio->stop_stream();
  const auto now = net::wall_clock_ms();
  if (auto* peer = control->peer()) {
    (void)peer->send(protocol::Envelope::make(
        now, protocol::AudioStreamStop{*session_id, std::string(kManualDisconnectReason)}));
  }
  auto envelope = manager->request_disconnect(now, std::string(kManualDisconnectReason));
  if (!envelope) {
    return std::unexpected(envelope.error().text());
  }
  if (auto* peer = control->peer()) {
    if (auto sent = peer->send(*envelope); !sent) {
      log()->warn("disconnect envelope was not delivered: {}", sent.error());
    }
  } else {
    log()->warn("disconnect envelope was not delivered: {}", kNoControlPeerText);
  }
  control->revoke_media_peer();
  // The video pump closes the phone's video connection at its next step, now that the address
  // is revoked; the stream ends here already, so the answer and the camera agree at once.
  state.video->lock()->clear_stream_state();
  state.wake_service();
  return manager->snapshot();
}

}  // namespace voxt::commands
