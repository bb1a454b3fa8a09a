#include "voxt_commands/app_state.hpp"

#include "voxt_commands/qr_uri.hpp"

namespace voxt::commands {

std::expected<std::unique_ptr<AppState>, std::string> create_app_state(
    protocol::DeviceInfo local_device, std::string pairing_code) {
  core::ConnectionManager manager(std::move(local_device));
  auto media_peer = net::make_media_peer_address();

  auto control = control::ControlRuntime::create(manager, pairing_code, media_peer);
  if (!control) {
    return std::unexpected("control runtime init failed: " + control.error());
  }
  auto audio = audio::AudioRuntime::create(manager.local_device(), media_peer);
  if (!audio) {
    return std::unexpected("audio runtime init failed: " + audio.error());
  }
  auto video = std::make_shared<Guarded<VideoRuntimeSlot>>();

  protocol::ServicePorts ports;
  ports.control_port = control->bound_port().value_or(kDefaultControlPort);
  ports.audio_port = audio->bound_port() != 0 ? audio->bound_port() : kDefaultAudioPort;
  ports.video_port = video->lock()->bound_port();
  auto discovery =
      discovery_runtime::DiscoveryRuntime::best_available(manager.local_device(), ports);
  if (!discovery) {
    return std::unexpected("discovery runtime init failed: " + discovery.error());
  }
  return std::make_unique<AppState>(
      std::move(manager), std::move(*discovery), std::move(*control),
      std::make_shared<Guarded<audio::AudioRuntime>>(std::move(*audio)), std::move(video),
      std::move(pairing_code));
}

}  // namespace voxt::commands
