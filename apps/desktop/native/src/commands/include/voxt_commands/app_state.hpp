// The application state every command works on: the connection manager and the runtimes, each
// behind its own mutex, where the settings are kept, and the session service thread that
// drives discovery and control (session_service.hpp). The pairing code lives in the control
// runtime's pairing gate, which may draw a new one while the program runs. The audio and video
// runtimes are shared with their sync threads, hence reference-counted.
//
// Lock order, wherever several are held: connection, discovery, control, audio, video; released
// in reverse. Each command documents which of them it takes. Inside the video runtime's lock the
// camera's and the media peer address's are taken, never the other way round.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_message_peer/message_peer.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_video_runtime/camera_output.hpp"
#include "voxt_video_runtime/video_runtime.hpp"

namespace voxt::commands {

// A value reachable only through a held lock.
template <class T>
class Guarded {
 public:
  class Lock {
   public:
    Lock(std::mutex& mutex, T& value) : lock_(mutex), value_(&value) {}
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    std::unique_lock<std::mutex> lock_;
    T* value_;
  };

  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  Lock lock() { return Lock(mutex_, value_); }

 private:
  std::mutex mutex_;
  T value_;
};

using SharedAudioRuntime = std::shared_ptr<Guarded<audio::AudioRuntime>>;
using SharedVideoRuntime = std::shared_ptr<Guarded<video::VideoRuntime>>;

// The browser phone's road into the runtimes: new WebSocket connections for the control
// runtime, and the granted phone's media frames for the audio and video runtimes. All null on a
// phone, which serves no browser phone.
struct MessageRoad {
  std::shared_ptr<message_peer::PeerInbox> peers;
  message_peer::MessagePeer::MediaInboxes media;
};

// Where the web server for browser phones listens: its bound port and its certificate's SHA-256
// over the DER bytes (64 lower-case hex digits).
struct BrowserPhoneEndpoint {
  std::uint16_t port = 0;
  std::string certificate_sha256;
};

struct AppState {
  AppState(core::ConnectionManager manager, discovery_runtime::DiscoveryRuntime discovery_runtime,
           control::ControlRuntime control_runtime, SharedAudioRuntime audio_runtime,
           std::unique_ptr<video::CameraOutputThread> output, SharedVideoRuntime video_runtime,
           std::optional<std::filesystem::path> settings, net::Waker waker)
      : connection(std::move(manager)),
        discovery(std::move(discovery_runtime)),
        control(std::move(control_runtime)),
        audio(std::move(audio_runtime)),
        camera_output(std::move(output)),
        video(std::move(video_runtime)),
        settings_file(std::move(settings)),
        service_waker(std::move(waker)) {}

  // Called by a command after it changed what the session service serves (a scan started, a
  // connection installed or ended), so that the service's next pass comes at once.
  void wake_service() const { service_waker.wake(); }

  // The pairing code in force (empty without one); takes the control lock.
  std::string pairing_code() { return control.lock()->pairing_code().value_or(std::string()); }

  Guarded<core::ConnectionManager> connection;
  Guarded<discovery_runtime::DiscoveryRuntime> discovery;
  Guarded<control::ControlRuntime> control;
  SharedAudioRuntime audio;
  // Feeds the virtual camera from the video runtime's frame queue. Declared before `video` so
  // that the runtime goes first: its end closes the queue, and the thread stops the camera.
  std::unique_ptr<video::CameraOutputThread> camera_output;
  SharedVideoRuntime video;
  // Made by create_app_state for a desktop; the web server fills it, the runtimes drain it.
  MessageRoad message_road;
  // Set once by the program after it started the web server, before the page loads (the
  // command thread starts after it); absent in the phone role and without a server.
  std::optional<BrowserPhoneEndpoint> browser_phone;
  // settings.json of the desktop back end; absent for phones and tests that keep none.
  const std::optional<std::filesystem::path> settings_file;
  // Serialises writers of settings_file; no runtime lock is held while it is written.
  std::mutex settings_mutex;
  const net::Waker service_waker;
  // The session service's thread. Last, so that it stops (and is joined) before anything it
  // serves goes.
  std::jthread service;
};

// Builds the services in start-up order (control, audio, video with its camera backend, frame
// queue and camera output thread, then discovery with the ports actually bound) around
// `local_device`, then starts the session service. A phone's video runtime has no listener and so
// no video port. The media peer address is created here and handed to the runtimes only. Errors:
// "control runtime init failed: …", "audio runtime init failed: …", "video runtime init failed: …",
// "discovery runtime init failed: …". With `settings_file` the settings are read from it (a
// broken file is logged and the defaults used: code-less pairing waits for approval) and
// kept there; without one, code-less pairing is accepted as it comes. Wrong codes that spend
// the code draw a new one from the system's entropy.
std::expected<std::unique_ptr<AppState>, std::string> create_app_state(
    protocol::DeviceInfo local_device, std::string pairing_code,
    std::optional<std::filesystem::path> settings_file = std::nullopt);

}  // namespace voxt::commands
