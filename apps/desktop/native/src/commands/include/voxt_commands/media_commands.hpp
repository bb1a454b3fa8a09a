// The phone side of the audio path: open and close the outbound audio stream, send one chunk
// per call, report frame metadata, and mute. Each returns its result or the user's error text.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "voxt_audio_runtime/audio_status.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"

namespace voxt::commands {

struct StartAudioStreamPayload {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t frame_size = 0;
};

struct StopAudioStreamPayload {
  std::optional<std::string> reason;
};

struct SendAudioChunkPayload {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float peak_level = 0.0F;
  std::string payload_base64;
};

// Connects the audio stream to the session's desktop and announces it on the control channel.
// Locks connection, control, audio to check the session, pick the target and close the current
// stream; connects (up to 2 s) with no lock held; then locks the three again and installs the
// connection only if the same session is still live ("当前会话尚未建立，暂时不能启动音频流。"
// otherwise) and no stop or newer start came meanwhile ("音频流在连接期间已被停止或重新启动。").
std::expected<audio::AudioStatus, std::string> start_audio_stream(
    AppState& state, const StartAudioStreamPayload& payload);

// Closes the stream and tells the desktop (a missing peer is ignored). Never fails.
audio::AudioStatus stop_audio_stream(AppState& state,
                                     const std::optional<StopAudioStreamPayload>& payload);

// Decodes the Base64 payload and queues one frame for the connection's writer; never waits
// for the network. A write failure of the writer is the error of the next call. Locks audio
// only.
std::expected<audio::AudioStatus, std::string> send_audio_chunk(
    AppState& state, const SendAudioChunkPayload& payload);

// Sends audio_frame_meta whose payloadSize is the length of the Base64 text.
std::expected<void, std::string> report_audio_frame_meta(AppState& state,
                                                         const SendAudioChunkPayload& payload);

// Flips the mute flag and tells the desktop; when that fails the session goes to the error
// state. Locks connection, then control.
std::expected<core::CoreSnapshot, std::string> toggle_mute(AppState& state);

}  // namespace voxt::commands
