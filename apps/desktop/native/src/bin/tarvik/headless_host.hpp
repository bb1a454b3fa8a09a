// The headless receiver: the desktop's discovery, control and audio services driven from one
// single-threaded loop, with the loop's log lines. No window, no pairing code, no video and
// no output device: received audio is checked and counted, not played.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_net/clock.hpp"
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

  // One pass of the loop: discovery, control and audio, each only when one of its sockets is
  // in `ready` (the bits of wait_handles()) or its due time has come, then the change lines.
  // `clock` is read before the discovery and the control step. Returns when the next pass is
  // due if no socket becomes ready first.
  template <class Clock>
  net::NextDue step(Clock&& clock, std::uint32_t ready) {
    const auto now = net::monotonic_ms();
    if ((ready & kDiscoveryHandles) != 0 || now >= discovery_due_at_) {
      discovery_due_at_ = due_at(now, sync_discovery(clock()));
    }
    if ((ready & kControlHandles) != 0 || now >= control_due_at_) {
      control_due_at_ = due_at(now, sync_control(clock()));
    }
    if ((ready & kAudioHandles) != 0 || now >= audio_due_at_) {
      audio_due_at_ = due_at(now, sync_audio((ready & kAudioListenerHandle) != 0
                                                 ? media::MediaReceiver::Listener::may_be_ready
                                                 : media::MediaReceiver::Listener::quiet));
    }
    log_changes();
    const auto next = std::min({discovery_due_at_, control_due_at_, audio_due_at_});
    return next == kNever ? net::NextDue() : net::NextDue(net::due_in(next, net::monotonic_ms()));
  }

  const core::ConnectionManager& manager() const { return manager_; }
  // What the loop waits on between passes: the discovery socket and sweep, the control
  // runtime's (control::ControlWaitHandles), the audio listener, stream and inbox; -1 where
  // there is none.
  static constexpr std::size_t kWaitHandles = 2 + control::kControlWaitHandles + 3;
  std::array<int, kWaitHandles> wait_handles() const;

 private:
  HeadlessHost(core::ConnectionManager manager, net::SharedMediaPeerAddress media_peer,
               control::ControlRuntime control, audio::AudioRuntime audio,
               discovery_runtime::DiscoveryRuntime discovery);

  net::NextDue sync_discovery(std::uint64_t now);
  net::NextDue sync_control(std::uint64_t now);
  net::NextDue sync_audio(media::MediaReceiver::Listener listener);
  net::NextDue next_frame_line_due(std::uint64_t frames_received) const;
  void log_changes();
  static std::uint64_t due_at(std::uint64_t now, net::NextDue due) {
    return due ? now + *due : kNever;
  }

  static constexpr std::uint64_t kNever = UINT64_MAX;
  // The bits of wait_handles() that belong to each runtime.
  static_assert(kWaitHandles <= 32, "wait_ready tells at most 32 handles apart");
  static constexpr std::uint32_t kDiscoveryHandles = 0b11;
  static constexpr std::uint32_t kControlHandles = ((1U << control::kControlWaitHandles) - 1) << 2;
  static constexpr std::uint32_t kAudioListenerHandle = 1U << (2 + control::kControlWaitHandles);
  static constexpr std::uint32_t kAudioHandles = 0b111U << (2 + control::kControlWaitHandles);

  core::ConnectionManager manager_;
  net::SharedMediaPeerAddress media_peer_;
  control::ControlRuntime control_;
  audio::AudioRuntime audio_;
  discovery_runtime::DiscoveryRuntime discovery_;
  LoopMemory memory_;
  // When each runtime next needs a pass although its sockets are quiet (monotonic ms); the
  // first pass steps all three.
  std::uint64_t discovery_due_at_ = 0;
  std::uint64_t control_due_at_ = 0;
  std::uint64_t audio_due_at_ = 0;
};

}  // namespace voxt::headless
