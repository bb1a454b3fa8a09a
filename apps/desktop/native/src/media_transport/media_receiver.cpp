#include "voxt_media_transport/media_receiver.hpp"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <utility>

namespace voxt::media {

MediaReceiver::MediaReceiver(const MediaReceiverConfig& config, net::TcpListener listener,
                             net::SharedMediaPeerAddress media_peer,
                             std::shared_ptr<spdlog::logger> log)
    : config_(config),
      listener_(std::move(listener)),
      media_peer_(std::move(media_peer)),
      read_block_(config.read_block_bytes),
      log_(std::move(log)) {}

MediaReceiver::MediaReceiver(MediaReceiver&&) noexcept = default;
MediaReceiver& MediaReceiver::operator=(MediaReceiver&&) noexcept = default;
MediaReceiver::~MediaReceiver() = default;

std::expected<MediaReceiver, MediaListenerError> MediaReceiver::open(
    const MediaReceiverConfig& config, net::SharedMediaPeerAddress media_peer,
    std::shared_ptr<spdlog::logger> log) {
  const auto any = net::IpAddress::unspecified_v4();
  auto listener = net::TcpListener::bind(net::SocketAddress(any, config.preferred_port));
  if (!listener) {
    log->info("{} port {} unavailable ({}), selecting a dynamic port", config.kind,
              config.preferred_port, listener.error().text());
    listener = net::TcpListener::bind(net::SocketAddress(any, 0));
    if (!listener) {
      return std::unexpected(MediaListenerError{MediaListenerError::Stage::bind, listener.error()});
    }
  }
  if (auto nonblocking = listener->set_nonblocking(true); !nonblocking) {
    return std::unexpected(
        MediaListenerError{MediaListenerError::Stage::nonblocking, nonblocking.error()});
  }
  MediaReceiver receiver(config, std::move(*listener), std::move(media_peer), std::move(log));
  if (const auto port = receiver.listener_.port(); port) {
    receiver.log_->info("{} listener bound to TCP {}", config.kind, *port);
    receiver.port_ = *port;
  }
  return receiver;
}

void MediaReceiver::step(MediaStreamSink& sink, std::uint64_t now_ms, Listener listener) {
  last_step_ms_ = now_ms;
  if (const auto more = rejections_.take_suppressed(now_ms); more > 0) {
    log_->warn("rejected {} more {} connection(s) in the last second", more, config_.kind);
  }
  if (stream_ && !media_peer_->still_granted(grant_)) {
    // What the phone sent while its session lasted still counts: its last frames often arrive
    // together with its disconnect. Read them, then close.
    serve(sink, Drain::until_empty);
    if (stream_) {
      log_->info("closing {} connection from {}: its media peer is no longer authorised",
                 config_.kind, peer_->to_string());
      end_stream(sink, StreamEnd::grant_ended);
    }
  }
  serve(sink);
  if (listener == Listener::may_be_ready) {
    accept_pending(sink, now_ms);
  }
}

net::NextDue MediaReceiver::next_due(std::uint64_t now_ms) const {
  net::NextDue due;
  if (const auto summary = rejections_.summary_due_at()) {
    due = net::due_in(*summary, now_ms);
  }
  if (stream_ && config_.batch_bytes > 0) {
    due = net::earliest(due, net::due_in(last_step_ms_ + config_.batch_wait_ms, now_ms));
  }
  return due;
}

void MediaReceiver::serve(MediaStreamSink& sink, Drain drain) {
  // Whole frames are taken out after every read, and a read never asks for more than the
  // buffer may still hold: a maximal frame plus the start of the next one then never overflows.
  for (std::size_t reads = 0; stream_ && reads < config_.max_reads_per_step; ++reads) {
    const std::size_t room = config_.max_buffered_bytes - buffer_.size();
    if (room == 0) {
      // A full buffer holds a whole maximal frame, which the parser takes; reaching this means
      // the parser cannot make progress, and the stream is given up instead of growing.
      end_stream(sink, StreamEnd::buffer_overflow);
      return;
    }
    const auto block = std::span(read_block_).first(std::min(read_block_.size(), room));
    const auto count = stream_->read(block);
    if (!count) {
      if (!count.error().would_block()) {
        end_stream(sink, StreamEnd::read_failed, &count.error());
      }
      return;
    }
    if (*count == 0) {
      end_stream(sink, StreamEnd::closed_by_peer);
      return;
    }
    buffer_.insert(buffer_.end(), block.begin(),
                   block.begin() + static_cast<std::ptrdiff_t>(*count));
    const auto consumed = sink.consume(buffer_, *peer_);
    if (!consumed) {
      end_stream(sink, StreamEnd::protocol_error);
      return;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(
                                                         std::min(*consumed, buffer_.size())));
    // A read that did not fill its block emptied the socket: asking again would only learn
    // that, one system call per frame; the owner's wait reports the next bytes.
    if (drain == Drain::until_short_read && *count < block.size()) {
      return;
    }
  }
}

void MediaReceiver::accept_pending(MediaStreamSink& sink, std::uint64_t now_ms) {
  bool served_again = false;
  for (std::size_t n = 0; n < config_.max_accepts_per_step; ++n) {
    auto accepted = listener_.accept();
    if (!accepted) {
      if (!accepted.error().would_block()) {
        sink.accept_failed(accepted.error());
      }
      return;
    }
    // The address is compared exactly (family and IP, no v4-mapped equivalence); the port is
    // not compared.
    const auto grant = media_peer_->grant_for(accepted->peer.ip());
    if (grant && stream_ && !served_again) {
      // The authorised phone may have closed its stream just before opening this one; read
      // the old stream once more so its end is seen before the new one is judged.
      served_again = true;
      serve(sink);
    }
    if (grant && !stream_ && take(*accepted, *grant, sink)) {
      serve(sink);  // whatever the new stream already sent
      continue;
    }
    (void)accepted->stream.shutdown(net::Shutdown::Both);
    if (rejections_.admit(now_ms)) {
      sink.connection_rejected(accepted->peer);
    }
  }
}

bool MediaReceiver::take(net::Accepted& accepted, std::uint64_t grant, MediaStreamSink& sink) {
  if (auto nonblocking = accepted.stream.set_nonblocking(true); !nonblocking) {
    sink.accept_failed(nonblocking.error());
    return false;
  }
  (void)accepted.stream.set_nodelay(true);
  if (config_.batch_bytes > 0) {
    if (auto batched = accepted.stream.set_receive_low_water(static_cast<int>(config_.batch_bytes));
        !batched) {
      // Unbatched reading only costs more wake-ups.
      log_->warn("{} connection from {}: batched reading not set: {}", config_.kind,
                 accepted.peer.to_string(), batched.error().text());
    }
  }
  if (auto keepalive = accepted.stream.set_keepalive(net::KeepAlive{}); !keepalive) {
    log_->warn("{} connection from {}: keepalive not set: {}", config_.kind,
               accepted.peer.to_string(), keepalive.error().text());
  }
  stream_.emplace(std::move(accepted.stream));
  peer_ = accepted.peer;
  grant_ = grant;
  buffer_.clear();
  sink.stream_accepted(accepted.peer);
  return true;
}

void MediaReceiver::end_stream(MediaStreamSink& sink, StreamEnd why, const net::NetError* error) {
  const net::SocketAddress peer = *peer_;
  close_stream();
  sink.stream_ended(why, peer, error);
}

void MediaReceiver::close_stream() {
  stream_.reset();
  peer_.reset();
  buffer_.clear();
}

}  // namespace voxt::media
