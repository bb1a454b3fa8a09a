// Reading the session and the user's disconnect. Discovery and the control channel are driven
// by the session service (session_service.hpp), never by a reader.
#pragma once

#include <expected>
#include <string>

#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"

namespace voxt::commands {

core::CoreSnapshot get_core_snapshot(AppState& state);

// The page's periodic read: the snapshot the session service keeps. Never fails; the result
// type is the command's.
std::expected<core::CoreSnapshot, std::string> poll_core_snapshot(AppState& state);

// Stops audio, tells the peer (audio_stream_stop, then disconnect), revokes the media peer and
// ends the video stream. Delivery problems are logged, not returned. Without a session id it
// does nothing. Locks connection, control, audio, then video.
std::expected<core::CoreSnapshot, std::string> disconnect_session(AppState& state);

}  // namespace voxt::commands
