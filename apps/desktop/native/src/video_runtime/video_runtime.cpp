#include "voxt_video_runtime/video_runtime.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "voxt_logging/logging.hpp"

namespace voxt::video {

namespace {

constexpr std::string_view kPendingOverflowText = "视频流负载超过允许大小，连接已关闭。";
constexpr std::string_view kFrameTooLargeText = "视频帧超过允许大小。";
constexpr std::string_view kOutputGoneText = "虚拟摄像头输出线程已停止。";

}  // namespace

VideoRuntime::VideoRuntime(net::SharedMediaPeerAddress media_peer, SharedCamera camera,
                           std::shared_ptr<FrameQueue> queue)
    : media_peer_(std::move(media_peer)),
      camera_(std::move(camera)),
      queue_(std::move(queue)),
      read_chunk_(kVideoReadChunkBytes),
      log_(logging::logger("video_runtime")) {}

VideoRuntime::VideoRuntime(VideoRuntime&&) noexcept = default;
VideoRuntime& VideoRuntime::operator=(VideoRuntime&&) noexcept = default;

VideoRuntime::~VideoRuntime() {
  if (queue_) {  // a moved-from runtime has no queue
    queue_->close_sending();
  }
}

std::expected<VideoRuntime, std::string> VideoRuntime::create(
    protocol::DeviceRole role, net::SharedMediaPeerAddress media_peer, SharedCamera camera,
    std::shared_ptr<FrameQueue> queue) {
  VideoRuntime runtime(std::move(media_peer), std::move(camera), std::move(queue));
  if (role == protocol::DeviceRole::Mobile) {
    return runtime;  // a phone sends its camera; it receives none
  }
  const auto any = net::IpAddress::unspecified_v4();
  auto listener = net::TcpListener::bind(net::SocketAddress(any, kPreferredVideoPort));
  if (!listener) {
    runtime.log_->info("video port {} unavailable ({}), selecting a dynamic port",
                       kPreferredVideoPort, listener.error().text());
    listener = net::TcpListener::bind(net::SocketAddress(any, 0));
    if (!listener) {
      return std::unexpected(
          fmt::format("无法启动视频服务：TCP 视频端口无法绑定：{}", listener.error().text()));
    }
  }
  if (auto nonblocking = listener->set_nonblocking(true); !nonblocking) {
    return std::unexpected(fmt::format("无法设置视频监听为非阻塞：{}", nonblocking.error().text()));
  }
  if (const auto port = listener->port(); port) {
    runtime.log_->info("video listener bound to TCP {}", *port);
    runtime.video_port_ = *port;
  }
  runtime.listener_ = std::move(*listener);
  return runtime;
}

std::expected<void, std::string> VideoRuntime::sync(Clock::time_point now) {
  // The live stream first: whatever waits on the listener (a flood of refused connections, or
  // the same phone reconnecting after its old connection closed) cannot starve it, and a peer
  // that closed in this step frees its slot for a connection waiting behind it.
  // Frames the phone sent before its session ended still count: read them, then close.
  serve_peer(now);
  drop_peer_if_unauthorised();
  auto accepted = accept_one(now);
  if (!peer_) {
    status_.transport_connected = false;
    clear_stream_state();
  }
  check_stall(now);
  if (const auto overdue = rejection_log_.take_overdue(now); overdue > 0) {
    log_->warn("rejected {} more video connection(s) in the last second", overdue);
  }
  return accepted;
}

void VideoRuntime::drop_peer_if_unauthorised() {
  // A session that ended (the phone disconnected, or its control connection broke) takes its
  // media connections with it, so they cannot hold the slot against the next phone.
  if (peer_ && !(media_peer_ && media_peer_->allows(peer_address_.ip()))) {
    log_->info("closing video peer {}: its session ended", peer_address_.to_string());
    close_peer(std::nullopt);
  }
}

std::expected<void, std::string> VideoRuntime::accept_one(Clock::time_point now) {
  if (!listener_) {
    return {};
  }
  auto accepted = listener_->accept();
  if (!accepted) {
    if (accepted.error().would_block()) {
      return {};
    }
    return std::unexpected(accepted.error().text());
  }
  const net::SocketAddress address = accepted->peer;
  // allows() compares family and address exactly (port ignored); no address: no session yet.
  const bool authorised = media_peer_ && media_peer_->allows(address.ip()) && !peer_;
  if (!authorised) {
    if (const auto decision = rejection_log_.note(now); decision.log_this) {
      if (decision.suppressed > 0) {
        log_->warn("rejected {} more video connection(s) in the last second", decision.suppressed);
      }
      log_->warn("rejected unauthorized or additional video peer from {}", address.to_string());
    }
    (void)accepted->stream.shutdown(net::Shutdown::Both);
    return {};  // the stream closes as it goes out of scope
  }
  if (auto nonblocking = accepted->stream.set_nonblocking(true); !nonblocking) {
    return std::unexpected(nonblocking.error().text());
  }
  if (auto nodelay = accepted->stream.set_nodelay(true); !nodelay) {
    return std::unexpected(nodelay.error().text());
  }
  // A phone that vanished without a FIN must not hold the one video slot for ever.
  if (auto keepalive = accepted->stream.set_keepalive(net::KeepAlive{}); !keepalive) {
    log_->warn("video peer {}: keepalive not set: {}", address.to_string(),
               keepalive.error().text());
  }
  log_->info("video runtime accepted peer from {}", address.to_string());
  clear_stream_state();
  peer_.emplace(std::move(accepted->stream));
  peer_address_ = address;
  status_.transport_connected = true;
  status_.last_error.reset();
  first_frame_logged_ = false;
  return {};
}

void VideoRuntime::serve_peer(Clock::time_point now) {
  while (peer_) {
    const std::size_t room = assembler_.room();
    if (room == 0) {
      close_peer(std::string(kPendingOverflowText));  // cannot happen while frames are taken out
      return;
    }
    const auto chunk = std::span(read_chunk_).first(std::min(read_chunk_.size(), room));
    const auto count = peer_->read(chunk);
    if (!count) {
      if (!count.error().would_block()) {
        log_->warn("video peer read failed: {}", count.error().text());
        close_peer(count.error().text());
      }
      return;
    }
    if (*count == 0) {
      log_->info("video peer {} closed the stream", peer_address_.to_string());
      close_peer(std::nullopt);
      return;
    }
    (void)assembler_.append(chunk.first(*count));
    take_frames(now);
    if (*count < chunk.size()) {
      return;  // the socket is drained for now
    }
  }
}

void VideoRuntime::take_frames(Clock::time_point now) {
  while (peer_) {
    auto next = assembler_.next();
    if (!next) {
      log_->warn("video frame of {} bytes exceeds the limit, closing the peer",
                 next.error().payload_length);
      close_peer(std::string(kFrameTooLargeText));
      return;
    }
    if (!*next) {
      return;
    }
    on_frame(std::move(**next), now);
  }
}

void VideoRuntime::on_frame(VideoFrame frame, Clock::time_point now) {
  const VideoFrameHeader& header = frame.header;
  if (!first_frame_logged_) {
    log_->info("video runtime received first frame from {} {}x{} bytes={}",
               peer_address_.to_string(), header.width, header.height, header.payload_length);
    first_frame_logged_ = true;
  }
  status_.frame_rate = frame_rate_.add(header.timestamp_ms);
  status_.streaming = true;
  last_frame_at_ = now;
  status_.bytes_received += header.payload_length;
  status_.frames_received += 1;
  status_.last_sequence = header.sequence;
  status_.last_timestamp_ms = header.timestamp_ms;
  status_.width = header.width;
  status_.height = header.height;
  if (preview_enabled_) {
    preview_ = Preview{frame.payload, header.sequence};
  }
  if (queue_ && queue_->offer(std::move(frame.payload)) == FrameQueue::Offer::receiver_gone) {
    status_.last_error = std::string(kOutputGoneText);
  }
}

void VideoRuntime::close_peer(std::optional<std::string> error) {
  if (peer_) {
    (void)peer_->shutdown(net::Shutdown::Both);
  }
  peer_.reset();
  status_.transport_connected = false;
  clear_stream_state();
  if (error) {
    status_.last_error = std::move(error);
  }
}

void VideoRuntime::check_stall(Clock::time_point now) {
  if (status_.streaming && last_frame_at_ && now - *last_frame_at_ >= kVideoStallLimit) {
    log_->warn("video stream stopped producing frames");
    clear_stream_state();
  }
}

void VideoRuntime::clear_stream_state() {
  const bool was_showing = status_.streaming || preview_.has_value();
  status_.streaming = false;
  status_.last_sequence.reset();
  status_.last_timestamp_ms.reset();
  status_.frame_rate = 0.0F;
  status_.width = 0;
  status_.height = 0;
  frame_rate_.clear();
  preview_.reset();
  assembler_.clear();
  last_frame_at_.reset();
  if (was_showing && camera_) {
    camera_->lock()->stop();
  }
}

VideoStatus VideoRuntime::status() const {
  return status_;
}

std::vector<std::uint8_t> VideoRuntime::preview_packet_since(
    std::optional<std::uint64_t> after_sequence) const {
  std::vector<std::uint8_t> packet;
  if (!preview_enabled_ || !preview_ || after_sequence == preview_->sequence) {
    return packet;
  }
  packet.reserve(8 + preview_->payload->size());
  for (int i = 0; i < 8; ++i) {
    packet.push_back(static_cast<std::uint8_t>(preview_->sequence >> (8 * i)));
  }
  packet.insert(packet.end(), preview_->payload->begin(), preview_->payload->end());
  return packet;
}

void VideoRuntime::set_preview_enabled(bool enabled) {
  preview_enabled_ = enabled;
  if (!enabled) {
    preview_.reset();
  }
}

std::expected<camera::VirtualCameraStatus, std::string> VideoRuntime::ensure_virtual_camera(
    const std::optional<std::string>& /*name*/) {
  return camera_->lock()->ensure_ready();
}

camera::VirtualCameraStatus VideoRuntime::virtual_camera_status() {
  return camera_->lock()->status();
}

void pump_video_runtime(VideoRuntime& runtime, VideoRuntime::Clock::time_point now) {
  if (auto synced = runtime.sync(now); !synced) {
    logging::logger("video_runtime")
        ->warn("background video runtime sync failed: {}", synced.error());
  }
}

}  // namespace voxt::video
