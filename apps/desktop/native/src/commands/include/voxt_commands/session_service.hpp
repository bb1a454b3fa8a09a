// The session service: the thread that drives LAN discovery and the control channel of one
// `AppState` on its own, whether or not a page is open. Each pass takes the connection,
// discovery and control locks (in that order), lets both runtimes do their bounded work and
// applies a control failure to the session it belongs to at once; then, with every lock
// released, it waits in poll() on their sockets and its waker until the earliest time either
// runtime said it is next due. Commands that change what it serves (a scan started, a
// connection installed, a disconnect) wake it through `AppState::wake_service`.
#pragma once

#include <thread>

#include "voxt_commands/app_state.hpp"

namespace voxt::commands {

// Starts the service thread for `state`, which must outlive it (AppState keeps the thread as
// its last member, so that the thread stops first). Throws std::system_error when no thread
// can be made, as std::jthread does.
std::jthread start_session_service(AppState& state);

}  // namespace voxt::commands
