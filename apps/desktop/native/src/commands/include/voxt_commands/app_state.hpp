// The application state every command works on: the connection manager and the three
// runtimes, each behind its own mutex, and the pairing code of this run. The audio and video
// runtimes are shared with their sync threads, hence reference-counted.
//
// Lock order, wherever several are held: connection, discovery, control, audio (video stands
// alone); released in reverse. Each command documents which of them it takes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_control/control_runtime.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/discovery_runtime.hpp"
#include "voxt_net/media_peer.hpp"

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

// Stands in for the video runtime until it exists: no listener, so no video port, no frames
// and no virtual camera. It answers the video commands with what a runtime that never saw a
// peer would say.
struct VideoRuntimeSlot {
  std::optional<std::uint16_t> bound_port() const { return std::nullopt; }
  std::expected<void, std::string> sync() { return {}; }
  bool preview_enabled = true;  // owner: the command thread, under the video lock
};

using SharedAudioRuntime = std::shared_ptr<Guarded<audio::AudioRuntime>>;
using SharedVideoRuntime = std::shared_ptr<Guarded<VideoRuntimeSlot>>;

struct AppState {
  AppState(core::ConnectionManager manager, discovery_runtime::DiscoveryRuntime discovery_runtime,
           control::ControlRuntime control_runtime, SharedAudioRuntime audio_runtime,
           SharedVideoRuntime video_runtime, std::string code)
      : connection(std::move(manager)),
        discovery(std::move(discovery_runtime)),
        control(std::move(control_runtime)),
        audio(std::move(audio_runtime)),
        video(std::move(video_runtime)),
        pairing_code(std::move(code)) {}

  Guarded<core::ConnectionManager> connection;
  Guarded<discovery_runtime::DiscoveryRuntime> discovery;
  Guarded<control::ControlRuntime> control;
  SharedAudioRuntime audio;
  SharedVideoRuntime video;
  const std::string pairing_code;
};

// Builds the services in start-up order (control, audio, video, then discovery with the ports
// actually bound) around `local_device`. The media peer address is created here and handed to
// the runtimes only. Errors: "control runtime init failed: …", "audio runtime init failed: …",
// "discovery runtime init failed: …".
std::expected<std::unique_ptr<AppState>, std::string> create_app_state(
    protocol::DeviceInfo local_device, std::string pairing_code);

}  // namespace voxt::commands
