// The desktop half of the media commands: the virtual and local playback engines, input gain,
// the device list, and the video commands. Each locks only the runtime it touches.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "voxt_audio_runtime/audio_status.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_playback/playback_engine.hpp"
#include "voxt_protocol/json_codec.hpp"

namespace voxt::commands {

audio::AudioStatus get_audio_status(AppState& state);
// Clamped to 100..200.
audio::AudioStatus set_input_gain_percent(AppState& state, std::uint16_t percent);
// The virtual microphone's low-latency mode; the audio status after the change.
audio::AudioStatus set_low_latency_mode(AppState& state, bool enabled);
audio::AudioStatus set_local_playback_enabled(AppState& state, bool enabled);
// Binds the virtual engine to `device_name` (nothing: the default output) and says whether that
// device can carry the virtual microphone.
void set_audio_output_device(AppState& state, std::optional<std::string> device_name);
// Asks the audio server; takes no lock.
std::vector<playback::AudioDeviceInfo> get_audio_output_devices();
// Binds the first virtual driver device; a failure becomes lastError. Never fails.
audio::AudioStatus refresh_virtual_driver_binding(AppState& state);

// The video status record, the preview packet (8-byte little-endian sequence, then the JPEG;
// empty when nothing is newer than `after_sequence`), the preview switch and the virtual camera
// (its status, and its set-up, whose failure is the camera's text). Each takes the video lock,
// and the camera's inside it.
protocol::json::Json get_video_status(AppState& state);
std::vector<std::uint8_t> get_video_preview(AppState& state,
                                            std::optional<std::uint64_t> after_sequence);
void set_video_preview_enabled(AppState& state, bool enabled);
protocol::json::Json get_virtual_camera_status(AppState& state);
std::expected<protocol::json::Json, std::string> ensure_virtual_camera(
    AppState& state, const std::optional<std::string>& name);

// What the page needs for the commands that make the frame file a camera (camera_setup.hpp): the
// v4l2loopback devices under `sysfs_root` and the frame file's state at the location the virtual
// camera output writes to. Takes no lock: it reads sysfs and maps the frame file as a reader.
protocol::json::Json get_linux_camera_setup(const std::filesystem::path& sysfs_root);

}  // namespace voxt::commands
