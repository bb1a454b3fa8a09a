// The phone's end of the audio transport: one outbound connection to the desktop that carries
// one frame per send. A send only encodes the frame and queues it for the connection's writer
// thread (audio_writer.hpp), so the caller, which holds the audio runtime's lock, never waits
// for the network. Owned by `AudioRuntime`, used under the runtime's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "voxt_audio_runtime/audio_writer.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_net/tcp.hpp"

namespace voxt::audio {

inline constexpr std::chrono::milliseconds kAudioConnectTimeout{2000};
// User texts of the send path.
inline constexpr std::string_view kNoAudioConnectionText = "当前没有可用的音频连接。";
inline constexpr std::string_view kChunkTooLargeText = "音频帧负载过大。";

// Connects to the desktop's audio listener (gives up after 2 s) with no-delay and keepalive.
// Waits: call it without holding any lock. The write timeout is the writer's (kAudioWriteTimeout,
// enforced in its poll, where a stop can cut it short), not a socket option.
std::expected<net::TcpStream, net::NetError> connect_audio_stream(
    const net::SocketAddress& address);

class AudioSender {
 public:
  explicit AudioSender(AudioWriterOptions options = {}) : options_(options) {}

  // Hands an already connected stream to a new writer thread, after closing the current
  // connection. Fails only when the stream cannot be made non-blocking or the writer cannot
  // be set up; the old connection is closed all the same.
  std::expected<void, net::NetError> install(net::TcpStream stream);
  // Stops the writer: what the socket takes at once still goes out, then the connection
  // closes. Never waits for the network.
  void close();
  // A connection is installed; it may have failed since, which the next send reports.
  bool has_stream() const { return writer_ != nullptr; }

  struct Queued {
    bool dropped_oldest = false;  // the queue was full and its oldest block made room
  };
  // Encodes one frame and queues it. Never writes to the socket. Errors: "当前没有可用的音频连接。"
  // without a connection; the text of the write error that ended the writer since the last
  // call, once, after which the connection is closed (has_stream() false); "音频帧负载过大。"
  // when the payload does not fit the length field.
  std::expected<Queued, std::string> send(const AudioFrameHeader& header,
                                          std::span<const std::uint8_t> payload);

  // The counters of the current connection, or of the last one once it is closed; zero before
  // the first.
  AudioWriterStats stats() const;

 private:
  AudioWriterOptions options_;
  std::unique_ptr<AudioWriter> writer_;
  AudioWriterStats closed_stats_;  // the last connection's, kept when it closes
};

}  // namespace voxt::audio
