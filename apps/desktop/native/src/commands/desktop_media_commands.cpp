/*
 * Gives the page access to the audio and video runtimes and to the virtual camera setup. Commands
 * that work on a runtime take its one lock for a single call or a short sequence and return the
 * result by value, so nothing refers to the runtime after the lock is released. Listing devices
 * and probing the camera setup take no lock.
 */
#include "voxt_commands/desktop_media_commands.hpp"

#include "voxt_virtual_camera/camera_setup.hpp"
#include "voxt_virtual_camera/frame_file.hpp"

namespace voxt::commands {

audio::AudioStatus get_audio_status(AppState& state) {
  return state.audio->lock()->status();
}

audio::AudioStatus set_input_gain_percent(AppState& state, std::uint16_t percent) {
  return state.audio->lock()->set_input_gain_percent(percent);
}

audio::AudioStatus set_low_latency_mode(AppState& state, bool enabled) {
  return state.audio->lock()->set_low_latency_mode(enabled);
}

audio::AudioStatus set_local_playback_enabled(AppState& state, bool enabled) {
  return state.audio->lock()->set_local_playback_enabled(enabled);
}

void set_audio_output_device(AppState& state, std::optional<std::string> device_name) {
  state.audio->lock()->set_virtual_output_device(std::move(device_name));
}

std::vector<playback::AudioDeviceInfo> get_audio_output_devices() {
  return playback::get_output_devices();
}

audio::AudioStatus refresh_virtual_driver_binding(AppState& state) {
  // The device list waits for the audio server: read it before taking the runtime's lock.
  const auto devices = playback::get_output_devices();
  // One lock spans the binding and the status read, so the status returned reflects this attempt
  // and no other command's change.
  auto audio = state.audio->lock();
  // A failure is already recorded as the status's issue; the page reads it from there.
  (void)audio->auto_bind_virtual_device(devices);
  return audio->status();
}

protocol::json::Json get_video_status(AppState& state) {
  // The lock temporary lives until the whole expression is done, so the conversion to JSON also
  // runs under it.
  return video::to_json(state.video->lock()->status());
}

std::vector<std::uint8_t> get_video_preview(AppState& state,
                                            std::optional<std::uint64_t> after_sequence) {
  return state.video->lock()->preview_packet_since(after_sequence);
}

void set_video_preview_enabled(AppState& state, bool enabled) {
  state.video->lock()->set_preview_enabled(enabled);
}

protocol::json::Json get_virtual_camera_status(AppState& state) {
  return camera::to_json(state.video->lock()->virtual_camera_status());
}

std::expected<protocol::json::Json, std::string> ensure_virtual_camera(
    AppState& state, const std::optional<std::string>& name) {
  // Here the lock ends with this statement; the JSON is built from the returned status without
  // holding up the video runtime.
  auto status = state.video->lock()->ensure_virtual_camera(name);
  if (!status) {
    return std::unexpected(std::move(status.error()));
  }
  return camera::to_json(*status);
}

protocol::json::Json get_linux_camera_setup(const std::filesystem::path& sysfs_root) {
  // Depends on the given sysfs root and the default frame file location, not on the application
  // state.
  return camera::to_json(
      camera::linux_camera_setup(sysfs_root, camera::default_frame_file_location().file));
}

}  // namespace voxt::commands
