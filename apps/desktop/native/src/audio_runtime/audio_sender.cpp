#include "voxt_audio_runtime/audio_sender.hpp"

namespace voxt::audio {

std::expected<void, net::NetError> AudioSender::start(const net::SocketAddress& address) {
  shutdown();
  auto stream = net::TcpStream::connect_timeout(address, kAudioConnectTimeout);
  if (!stream) {
    return std::unexpected(stream.error());
  }
  (void)stream->set_nodelay(true);
  if (auto timeout = stream->set_write_timeout(kAudioWriteTimeout); !timeout) {
    return std::unexpected(timeout.error());
  }
  // A desktop that vanished is noticed by the write timeout while the send buffer is full;
  // keepalive covers the moments the phone is not sending.
  (void)stream->set_keepalive(net::KeepAlive{});
  stream_.emplace(std::move(*stream));
  return {};
}

void AudioSender::shutdown() {
  if (stream_) {
    (void)stream_->shutdown(net::Shutdown::Both);
  }
}

void AudioSender::close() {
  shutdown();
  stream_.reset();
}

std::expected<void, std::string> AudioSender::send(const AudioFrameHeader& header,
                                                   std::span<const std::uint8_t> payload) {
  if (!stream_) {
    return std::unexpected(std::string(kNoAudioConnectionText));
  }
  buffer_.clear();
  if (auto appended = append_audio_frame(buffer_, header, payload); !appended) {
    return std::unexpected(std::string(kChunkTooLargeText));
  }
  auto rest = std::span<const std::uint8_t>(buffer_);
  while (!rest.empty()) {
    auto written = stream_->write(rest);
    if (!written || *written == 0) {
      std::string text =
          written ? std::string("failed to write whole buffer") : written.error().text();
      if (rest.size() < buffer_.size()) {
        close();  // part of the frame is out: the stream cannot be realigned
      }
      return std::unexpected(std::move(text));
    }
    rest = rest.subspan(*written);
  }
  return {};
}

}  // namespace voxt::audio
