#include "headless_host.hpp"

#include <algorithm>

#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_protocol/ports.hpp"

namespace voxt::headless {

namespace {

using net::monotonic_ms;
using protocol::display_name;
using protocol::SessionState;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

constexpr std::uint64_t kFrameLogIntervalMs = 1000;
// After a failed step the runtime could not say when it is next due; it is tried again soon.
constexpr std::uint64_t kRetryAfterFailureMs = 100;

std::string fatal(std::string_view step, std::string_view detail) {
  return detail.empty() ? std::string(step) : std::string(step) + ": " + std::string(detail);
}

}  // namespace

HeadlessHost::HeadlessHost(core::ConnectionManager manager, net::SharedMediaPeerAddress media_peer,
                           control::ControlRuntime control, audio::AudioRuntime audio,
                           discovery_runtime::DiscoveryRuntime discovery)
    : manager_(std::move(manager)),
      media_peer_(std::move(media_peer)),
      control_(std::move(control)),
      audio_(std::move(audio)),
      discovery_(std::move(discovery)) {
  const auto& session = manager_.session();
  memory_.state = session.state;
  memory_.session_id = session.session_id;
}

std::expected<HeadlessHost, std::string> HeadlessHost::start() {
  // The platform it runs on: phones list it as a Linux machine.
  const auto identity = protocol::desktop_device("desktop-local", "Voxtrel (headless)",
                                                 protocol::DevicePlatform::Linux);
  core::ConnectionManager manager(identity);
  auto media_peer = net::make_media_peer_address();

  auto control = control::ControlRuntime::create(manager, std::nullopt, media_peer);
  if (!control) {
    return std::unexpected(fatal("control listener failed", control.error()));
  }
  // No output device: the frames are counted, so they are read in batches.
  auto audio = audio::AudioRuntime::create(identity, media_peer, audio::FrameUse::counted);
  if (!audio) {
    return std::unexpected(fatal("audio listener failed", audio.error()));
  }
  const auto control_port = control->bound_port();
  if (!control_port) {
    return std::unexpected(fatal("control port missing", ""));
  }
  if (!audio->listener_active() || audio->bound_port() == 0) {
    return std::unexpected(fatal("audio port missing", ""));
  }
  const protocol::ServicePorts services{*control_port, audio->bound_port(), std::nullopt};
  auto discovery = discovery_runtime::DiscoveryRuntime::best_available(identity, services);
  if (!discovery) {
    return std::unexpected(fatal("discovery listener failed", discovery.error()));
  }

  log()->info("headless desktop host started as `{}` ({})", identity.device_name,
              display_name(identity.platform));
  log()->info("listening on UDP {} / TCP {} / TCP {}", protocol::kDiscoveryPort,
              services.control_port, services.audio_port);
  return HeadlessHost(std::move(manager), std::move(media_peer), std::move(*control),
                      std::move(*audio), std::move(*discovery));
}

std::array<int, HeadlessHost::kWaitHandles> HeadlessHost::wait_handles() const {
  std::array<int, kWaitHandles> handles{};
  auto next = std::ranges::copy(discovery_.wait_handles(), handles.begin()).out;
  next = std::ranges::copy(control_.wait_handles(), next).out;
  std::ranges::copy(audio_.wait_handles(), next);
  return handles;
}

net::NextDue HeadlessHost::sync_discovery(std::uint64_t now) {
  auto synced = discovery_.sync(manager_, now);
  if (!synced) {
    log()->warn("headless discovery sync failed: {}", logging::escaped(synced.error()));
    return kRetryAfterFailureMs;
  }
  return *synced;
}

net::NextDue HeadlessHost::sync_control(std::uint64_t now) {
  auto synced = control_.sync(manager_, now);
  if (!synced) {
    log()->warn("headless control sync failed: {}", logging::escaped(synced.error()));
    return kRetryAfterFailureMs;
  }
  return *synced;
}

net::NextDue HeadlessHost::sync_audio(media::MediaReceiver::Listener listener) {
  // Only the count is read per step: a composed status works the spectrum out, which nobody
  // here looks at but the once-a-second line.
  audio_.step(listener);
  const std::uint64_t frames_received = audio_.base_status().frames_received;
  auto due = audio_.next_due();
  if (const auto unlogged = next_frame_line_due(frames_received)) {
    due = net::earliest(due, *unlogged);
  }
  // The remembered count only grows: after a reconnection the line comes back once the new
  // connection has delivered more frames than were logged before. At most one line a second
  // while frames arrive; a count left unlogged is written once that second is over, so the
  // final count shows within a second of the last frame.
  if (frames_received <= memory_.frames_logged) {
    return due;
  }
  const auto now_ms = monotonic_ms();
  if (memory_.frames_logged_at_ms && now_ms - *memory_.frames_logged_at_ms < kFrameLogIntervalMs) {
    return due;
  }
  const auto status = audio_.status();
  log()->info("audio frames received={} buffered={} peak={:.3f}", status.frames_received,
              status.playback_buffered_frames, status.last_peak_level);
  memory_.frames_logged = status.frames_received;
  memory_.frames_logged_at_ms = now_ms;
  return audio_.next_due();
}

net::NextDue HeadlessHost::next_frame_line_due(std::uint64_t frames_received) const {
  // Frames not yet logged are written once the second since the last line is over, even if no
  // frame follows them.
  if (frames_received <= memory_.frames_logged || !memory_.frames_logged_at_ms) {
    return std::nullopt;
  }
  return net::due_in(*memory_.frames_logged_at_ms + kFrameLogIntervalMs, monotonic_ms());
}

void HeadlessHost::log_changes() {
  const auto candidate_count = manager_.discovery().candidates().size();
  if (candidate_count != memory_.candidate_count) {
    log()->info("tracked discovery candidates={}", candidate_count);
    memory_.candidate_count = candidate_count;
  }
  const auto& session = manager_.session();
  if (session.state != memory_.state || session.session_id != memory_.session_id) {
    log()->info("session state {} -> {}, session_id={}, muted={}", display_name(memory_.state),
                display_name(session.state), logging::optional_text(session.session_id),
                logging::boolean(session.muted));
    memory_.state = session.state;
    memory_.session_id = session.session_id;
  }
  // Written when the error changes: repeating it in every 10 ms pass would bury the log.
  if (session.state != SessionState::Error || !session.last_error) {
    memory_.error_logged.reset();
  } else if (session.last_error != memory_.error_logged) {
    const auto& error = *session.last_error;
    log()->warn("manager error code={} message={} detail={}", display_name(error.code),
                logging::escaped(error.message), logging::optional_text(error.detail));
    memory_.error_logged = error;
  }
}

}  // namespace voxt::headless
