// The headless receiver: the desktop's discovery, control and audio services driven from one
// single-threaded loop, with the loop's log lines. No window, no pairing code, no video and
// no output device: received audio is checked and counted, not played.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"

namespace voxt::headless {

// What the loop remembers between passes so that it logs changes, not states.
struct LoopMemory {
  protocol::SessionState state = protocol::SessionState::Idle;
  std::optional<std::string> session_id;
  std::size_t candidate_count = 0;
  std::uint64_t frames_logged = 0;
  // When the frame count was last logged (monotonic ms): at most one such line a second.
  std::optional<std::uint64_t> frames_logged_at_ms;
  // The session error last logged, so that an error is logged once, not in every pass.
  std::optional<protocol::ErrorPayload> error_logged;
};

class HeadlessHost {
 public:
  // Builds every service in start-up order; the error names the step that failed, followed
  // by the runtime's own text where there is one.
  static std::expected<HeadlessHost, std::string> start();

  // One pass of the loop: discovery, control, audio, then the change lines. `clock` is read
  // before the discovery and the control step. Returns when the next pass is due if no socket
  // of wait_handles() becomes ready first.
  template <class Clock>
  net::NextDue step(Clock&& clock) {
    auto due = sync_discovery(clock());
    due = net::earliest(due, sync_control(clock()));
    due = net::earliest(due, sync_audio());
    log_changes();
    return due;
  }

  const core::ConnectionManager& manager() const { return manager_; }
  // What the loop waits on between passes: the discovery socket and sweep, the control
  // listener and peer, the audio listener and stream; -1 where there is none.
  std::array<int, 6> wait_handles() const;

 private:
  HeadlessHost(core::ConnectionManager manager, net::SharedMediaPeerAddress media_peer,
               control::ControlRuntime control, audio::AudioRuntime audio,
               discovery_runtime::DiscoveryRuntime discovery);

  net::NextDue sync_discovery(std::uint64_t now);
  net::NextDue sync_control(std::uint64_t now);
  net::NextDue sync_audio();
  net::NextDue next_frame_line_due(std::uint64_t frames_received) const;
  void log_changes();

  core::ConnectionManager manager_;
  net::SharedMediaPeerAddress media_peer_;
  control::ControlRuntime control_;
  audio::AudioRuntime audio_;
  discovery_runtime::DiscoveryRuntime discovery_;
  LoopMemory memory_;
};

}  // namespace voxt::headless
