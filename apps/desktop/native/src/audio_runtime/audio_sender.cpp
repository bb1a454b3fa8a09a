#include "voxt_audio_runtime/audio_sender.hpp"

namespace voxt::audio {

std::expected<net::TcpStream, net::NetError> connect_audio_stream(
    const net::SocketAddress& address) {
  auto stream = net::TcpStream::connect_timeout(address, kAudioConnectTimeout);
  if (!stream) {
    return std::unexpected(stream.error());
  }
  (void)stream->set_nodelay(true);
  // A desktop that vanished is noticed by the writer's timeout while the send buffer is full;
  // keepalive covers the moments the phone is not sending.
  (void)stream->set_keepalive(net::KeepAlive{});
  return std::move(*stream);
}

std::expected<void, net::NetError> AudioSender::install(net::TcpStream stream) {
  close();
  closed_stats_ = {};
  auto writer = AudioWriter::start(std::move(stream), options_);
  if (!writer) {
    return std::unexpected(writer.error());
  }
  writer_ = std::move(*writer);
  return {};
}

void AudioSender::close() {
  if (writer_) {
    writer_->stop();  // the thread writes what the socket takes at once, then ends
    closed_stats_ = writer_->stats();
    writer_.reset();
  }
}

std::expected<AudioSender::Queued, std::string> AudioSender::send(
    const AudioFrameHeader& header, std::span<const std::uint8_t> payload) {
  if (!writer_) {
    return std::unexpected(std::string(kNoAudioConnectionText));
  }
  if (auto failure = writer_->failure()) {
    close();
    return std::unexpected(std::move(*failure));
  }
  auto block = writer_->take_buffer();
  if (auto appended = append_audio_frame(block, header, payload); !appended) {
    return std::unexpected(std::string(kChunkTooLargeText));
  }
  return Queued{writer_->push(std::move(block))};
}

AudioWriterStats AudioSender::stats() const {
  return writer_ ? writer_->stats() : closed_stats_;
}

}  // namespace voxt::audio
