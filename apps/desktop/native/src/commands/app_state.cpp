/*
 * Builds the whole application state in dependency order and reports the first part that fails as
 * text. The control, audio and video runtimes come first, sharing one media peer address; each is
 * handed its inbox for browser phones, which is empty unless this device is a desktop. Discovery
 * follows, because it is given the ports the runtimes have bound. Then everything moves into one
 * heap object, and the session service starts last, on a state that is complete.
 */
#include "voxt_commands/app_state.hpp"

#include <system_error>

#include "voxt_commands/identity.hpp"
#include "voxt_commands/qr_uri.hpp"
#include "voxt_commands/session_service.hpp"
#include "voxt_commands/settings.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_virtual_camera/frame_file_backend.hpp"

namespace voxt::commands {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

// Does not fail: unreadable settings are logged and replaced by the defaults, so they cannot keep
// the program from starting. The error text is escaped before it reaches the log.
DesktopSettings settings_from(const std::filesystem::path& file) {
  auto loaded = load_settings(file);
  if (!loaded) {
    log()->warn("settings not read, defaults used: {}", logging::escaped(loaded.error()));
    return DesktopSettings{};
  }
  return *loaded;
}

struct VideoParts {
  std::unique_ptr<video::CameraOutputThread> output;
  SharedVideoRuntime runtime;
};

// The virtual camera (the shared frame file) behind its own mutex, the queue of capacity one,
// the thread that feeds the camera from it, and the runtime that fills it.
std::expected<VideoParts, std::string> create_video(protocol::DeviceRole role,
                                                    net::SharedMediaPeerAddress media_peer) {
  auto backend = camera::FrameFileBackend::create();
  if (!backend) {
    return std::unexpected(backend.error());
  }
  auto camera = std::make_shared<video::SharedVirtualCamera>(
      std::make_unique<camera::FrameFileBackend>(std::move(*backend)));
  auto queue = std::make_shared<video::FrameQueue>();
  auto runtime = video::VideoRuntime::create(role, std::move(media_peer), camera, queue);
  if (!runtime) {
    return std::unexpected(runtime.error());
  }
  // The output thread is made after the runtime has succeeded, so a failed runtime leaves no
  // thread behind. Creating it may throw std::system_error, which create_app_state catches.
  VideoParts parts;
  parts.output = std::make_unique<video::CameraOutputThread>(queue, std::move(camera));
  parts.runtime = std::make_shared<Guarded<video::VideoRuntime>>(std::move(*runtime));
  return parts;
}

// A desktop's road for browser phones: the web server offers their connections to the control
// runtime and their frames to the audio and video runtimes. A phone serves none.
std::expected<MessageRoad, std::string> create_message_road(protocol::DeviceRole role) {
  // For a phone this stays empty, and create_app_state passes the empty inboxes on to the runtimes
  // just the same.
  MessageRoad road;
  if (role != protocol::DeviceRole::Desktop) {
    return road;
  }
  auto peers = message_peer::PeerInbox::create();
  auto audio = message_peer::MediaInbox::create(message_peer::MediaKind::audio);
  auto video = message_peer::MediaInbox::create(message_peer::MediaKind::video);
  if (!peers || !audio || !video) {
    // If several failed, the first in the order peers, audio, video is reported.
    return std::unexpected(!peers ? peers.error() : !audio ? audio.error() : video.error());
  }
  road.peers = std::move(*peers);
  road.media = {.audio = std::move(*audio), .video = std::move(*video)};
  return road;
}

}  // namespace

std::expected<std::unique_ptr<AppState>, std::string> create_app_state(
    protocol::DeviceInfo local_device, std::string pairing_code,
    std::optional<std::filesystem::path> settings_file) {
  core::ConnectionManager manager(std::move(local_device));
  auto media_peer = net::make_media_peer_address();
  auto road = create_message_road(manager.local_device().role);
  if (!road) {
    return std::unexpected("browser phone road init failed: " + road.error());
  }

  auto control = control::ControlRuntime::create(manager, std::move(pairing_code), media_peer,
                                                 generate_pairing_code);
  if (!control) {
    return std::unexpected("control runtime init failed: " + control.error());
  }
  // Without a settings file the control runtime keeps its own starting value.
  if (settings_file) {
    control->set_approval_required(settings_from(*settings_file).pairing_approval_required);
  }
  control->set_peer_inbox(road->peers);
  auto audio = audio::AudioRuntime::create(manager.local_device(), media_peer);
  if (!audio) {
    return std::unexpected("audio runtime init failed: " + audio.error());
  }
  audio->set_media_inbox(road->media.audio);
  // Declared outside the try block because the parts are used long after it. Only
  // std::system_error becomes an error text here; other exceptions pass through.
  std::expected<VideoParts, std::string> video;
  try {
    video = create_video(manager.local_device().role, media_peer);
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));  // the camera output thread
  }
  if (!video) {
    return std::unexpected("video runtime init failed: " + video.error());
  }
  // The lock is a temporary, held until the end of this statement.
  video->runtime->lock()->set_media_inbox(road->media.video);

  protocol::ServicePorts ports;
  // An unbound control or audio port is replaced by its default: control signals this with an
  // empty optional, audio with 0. The video port is passed on as reported.
  ports.control_port = control->bound_port().value_or(kDefaultControlPort);
  ports.audio_port = audio->bound_port() != 0 ? audio->bound_port() : kDefaultAudioPort;
  ports.video_port = video->runtime->lock()->bound_port();
  auto discovery =
      discovery_runtime::DiscoveryRuntime::best_available(manager.local_device(), ports);
  if (!discovery) {
    return std::unexpected("discovery runtime init failed: " + discovery.error());
  }
  auto waker = net::Waker::create();
  if (!waker) {
    return std::unexpected(std::string("session service init failed: no event descriptor"));
  }
  // The runtimes are moved from here on, so later code has to reach them through `state`.
  auto state = std::make_unique<AppState>(
      std::move(manager), std::move(*discovery), std::move(*control),
      std::make_shared<Guarded<audio::AudioRuntime>>(std::move(*audio)), std::move(video->output),
      std::move(video->runtime), std::move(settings_file), std::move(*waker));
  // Has to be in place before the service starts, as the service is given the state by reference.
  // The state lives on the heap, so returning the pointer does not change its address.
  state->message_road = std::move(*road);
  try {
    state->service = start_session_service(*state);
  } catch (const std::system_error&) {
    return std::unexpected(std::string("failed to spawn thread"));
  }
  return state;
}

}  // namespace voxt::commands
