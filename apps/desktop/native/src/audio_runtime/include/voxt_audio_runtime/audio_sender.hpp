// The phone's end of the audio transport: one outbound connection to the desktop that
// carries one frame per send. Writes block for at most 500 ms; a write that fails after part
// of a frame went out closes the connection, because the receiver could never find the next
// frame boundary again. Owned by `AudioRuntime`, used under the runtime's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_audio_runtime/audio_frame.hpp"
#include "voxt_net/tcp.hpp"

namespace voxt::audio {

inline constexpr std::chrono::milliseconds kAudioConnectTimeout{2000};
inline constexpr std::chrono::milliseconds kAudioWriteTimeout{500};
// User texts of the send path.
inline constexpr std::string_view kNoAudioConnectionText = "当前没有可用的音频连接。";
inline constexpr std::string_view kChunkTooLargeText = "音频帧负载过大。";

class AudioSender {
 public:
  // Shuts any current connection down, then connects (2 s), with no-delay, the 500 ms write
  // timeout and keepalive. On failure the old connection stays stored, already shut down.
  std::expected<void, net::NetError> start(const net::SocketAddress& address);
  // Shuts the connection down in both directions; it stays stored until replaced or closed.
  void shutdown();
  void close();
  bool has_stream() const { return stream_.has_value(); }

  // Writes one frame in one piece. Errors: "音频帧负载过大。" when the payload does not fit
  // the length field, or the write error's text. After a partial write the connection is
  // closed (has_stream() false); a write that sent nothing leaves it open.
  std::expected<void, std::string> send(const AudioFrameHeader& header,
                                        std::span<const std::uint8_t> payload);

 private:
  std::optional<net::TcpStream> stream_;
  std::vector<std::uint8_t> buffer_;  // header + payload of the frame being sent, reused
};

}  // namespace voxt::audio
