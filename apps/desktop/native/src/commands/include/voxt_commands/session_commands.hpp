// Reading the session, the periodic poll that drives discovery and the control channel, and
// the user's disconnect.
#pragma once

#include <expected>
#include <string>

#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"

namespace voxt::commands {

core::CoreSnapshot get_core_snapshot(AppState& state);

// One discovery pass and one control pass. Fails only with the discovery runtime's error; a
// control failure while a session is under way (or a peer is held) becomes the session error
// network_unavailable "与对端的控制连接已断开，请重新连接。".
std::expected<core::CoreSnapshot, std::string> poll_core_snapshot(AppState& state);

// Stops audio, tells the peer (audio_stream_stop, then disconnect), revokes the media peer and
// ends the video stream. Delivery problems are logged, not returned. Without a session id it
// does nothing. Locks connection, control, audio, then video.
std::expected<core::CoreSnapshot, std::string> disconnect_session(AppState& state);

}  // namespace voxt::commands
