/*
 * Takes video frames from two sources, a TCP media receiver and an inbox of browser phones'
 * messages, and hands each payload to a preview slot and an output queue while keeping the status
 * record. One sync() steps the receiver through a Sink, drains the inbox and then looks for a
 * stall; both sources meet in on_frame(). wait_handles() and next_due() read the state that sync()
 * leaves, so a caller asks them after it. VideoPump::step() runs that sequence and turns errors
 * and exceptions into log lines and a time to try again.
 */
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

constexpr media::MediaReceiverConfig kReceiverConfig{
    .kind = "video",
    .preferred_port = kPreferredVideoPort,
    .read_block_bytes = kVideoReadChunkBytes,
    .max_buffered_bytes = kMaxVideoPendingBytes,
};

// Drops the fraction of a millisecond. The receiver, the log limiters and the due times all count
// on this one scale, so their values can be compared.
std::uint64_t monotonic_ms(VideoRuntime::Clock::time_point now) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
}

}  // namespace

// What the shared media receiver tells the runtime during one step.
class VideoRuntime::Sink final : public media::MediaStreamSink {
 public:
  // Built afresh for each sync(), so now_ and accept_error_ belong to a single step. It borrows
  // the runtime and must not outlive it.
  Sink(VideoRuntime& runtime, Clock::time_point now) : runtime_(runtime), now_(now) {}

  void stream_accepted(const net::SocketAddress& peer) override {
    runtime_.log_->info("video runtime accepted peer from {}", peer.to_string());
    runtime_.begin_stream();
  }

  // Returns the byte count take_video_frames() reports as used. A frame over the limit gives
  // nullopt instead, with the reason kept for stream_ended().
  std::optional<std::size_t> consume(std::span<const std::uint8_t> pending,
                                     const net::SocketAddress& /*peer*/) override {
    auto used = take_video_frames(pending, [this](VideoFrame frame) {
      runtime_.on_frame(std::move(frame), now_, runtime_.receiver_->peer());
    });
    if (!used) {
      runtime_.log_->warn("video frame of {} bytes exceeds the limit, closing the peer",
                          used.error().payload_length);
      // Set before returning, because stream_ended() copies it into the status when the reason is
      // protocol_error. The view points at a constant, so it cannot dangle.
      closing_error_ = kFrameTooLargeText;
      return std::nullopt;
    }
    return *used;
  }

  // `error` is dereferenced for read_failed alone, so the caller must pass one with that reason;
  // the other cases do not look at it.
  void stream_ended(media::StreamEnd why, const net::SocketAddress& peer,
                    const net::NetError* error) override {
    std::optional<std::string> last_error;
    switch (why) {
      case media::StreamEnd::closed_by_peer:
        runtime_.log_->info("video peer {} closed the stream", peer.to_string());
        break;
      case media::StreamEnd::read_failed:
        runtime_.log_->warn("video peer read failed: {}", error->text());
        last_error = error->text();
        break;
      case media::StreamEnd::buffer_overflow:
        last_error = std::string(kPendingOverflowText);  // cannot happen while frames are taken
        break;
      case media::StreamEnd::protocol_error:
        last_error = std::string(closing_error_);
        break;
      case media::StreamEnd::grant_ended:
        break;  // the receiver logged it; the session ended, no error of the stream's
    }
    runtime_.end_stream(std::move(last_error));
  }

  void connection_rejected(const net::SocketAddress& peer) override {
    runtime_.log_->warn("rejected unauthorized or additional video peer from {}", peer.to_string());
  }

  // Kept instead of logged: sync() takes it after the step and returns it as its own error.
  void accept_failed(const net::NetError& error) override { accept_error_ = error.text(); }

  // Call once per sink: moving out of an optional leaves it engaged, so a second call would still
  // report an error, with a moved-from text.
  std::optional<std::string> take_accept_error() { return std::move(accept_error_); }

 private:
  VideoRuntime& runtime_;
  Clock::time_point now_;
  std::string_view closing_error_;
  std::optional<std::string> accept_error_;
};

VideoRuntime::VideoRuntime(SharedCamera camera, std::shared_ptr<FrameQueue> queue)
    : camera_(std::move(camera)),
      queue_(std::move(queue)),
      log_(logging::logger("video_runtime")) {}

VideoRuntime::VideoRuntime(VideoRuntime&&) noexcept = default;
VideoRuntime& VideoRuntime::operator=(VideoRuntime&&) noexcept = default;

VideoRuntime::~VideoRuntime() {
  if (queue_) {  // a moved-from runtime has no queue
    // The queue is shared, so dropping this pointer would not tell its other holder that no more
    // frames come.
    queue_->close_sending();
  }
}

// The role is remembered only through receiver_: without one, sync() has nothing to step,
// wait_handles() gives three times -1 and set_media_inbox() drops the inbox. On failure the local
// runtime is destroyed, which closes the sending side of the queue that was passed in.
std::expected<VideoRuntime, std::string> VideoRuntime::create(
    protocol::DeviceRole role, net::SharedMediaPeerAddress media_peer, SharedCamera camera,
    std::shared_ptr<FrameQueue> queue) {
  VideoRuntime runtime(std::move(camera), std::move(queue));
  if (role == protocol::DeviceRole::Mobile) {
    return runtime;  // a phone sends its camera; it receives none
  }
  auto receiver = media::MediaReceiver::open(kReceiverConfig, std::move(media_peer), runtime.log_);
  if (!receiver) {
    const auto& failure = receiver.error();
    if (failure.stage == media::MediaListenerError::Stage::bind) {
      return std::unexpected(
          fmt::format("无法启动视频服务：TCP 视频端口无法绑定：{}", failure.error.text()));
    }
    return std::unexpected(fmt::format("无法设置视频监听为非阻塞：{}", failure.error.text()));
  }
  runtime.receiver_.emplace(std::move(*receiver));
  return runtime;
}

std::expected<void, std::string> VideoRuntime::sync(Clock::time_point now) {
  // The receiver serves the live stream before it judges new connections, and reads what a
  // phone sent before its session ended before it closes that phone's connection.
  std::optional<std::string> accept_error;
  if (receiver_) {
    Sink sink(*this, now);
    receiver_->step(sink, monotonic_ms(now));
    accept_error = sink.take_accept_error();
  }
  // Set anew on each call, so one step without an accept error puts the listener back into
  // wait_handles().
  accept_failing_ = accept_error.has_value();
  drain_inbox(now);
  // After the inbox, so that a frame waiting there renews last_frame_at_ before its age is judged.
  // An accept error is returned only after both, so it does not hold up a running stream.
  check_stall(now);
  if (accept_error) {
    return std::unexpected(std::move(*accept_error));
  }
  return {};
}

// The order is listener, stream, inbox, with -1 for a slot that has nothing to wait on. While
// accepting fails the listener is left out: a connection still pending would make it ready again
// at once and the loop would spin. next_due() supplies the retry time instead.
std::array<int, 3> VideoRuntime::wait_handles() const {
  if (!receiver_) {
    return {-1, -1, -1};
  }
  return {accept_failing_ ? -1 : receiver_->listener_handle(), receiver_->stream_handle(),
          inbox_ ? inbox_->wait_handle() : -1};
}

void VideoRuntime::set_media_inbox(std::shared_ptr<message_peer::MediaInbox> inbox) {
  if (receiver_) {
    inbox_ = std::move(inbox);
  }
}

// Wipes what an earlier stream left showing, along with its error. The frame and byte counters are
// not reset, so they run on across streams.
void VideoRuntime::begin_stream() {
  clear_stream_state();
  status_.transport_connected = true;
  status_.last_error.reset();
  first_frame_logged_ = false;
}

// Without a text the error already in the status stays, so one set by on_frame() survives a normal
// end; the next begin_stream() clears it.
void VideoRuntime::end_stream(std::optional<std::string> last_error) {
  status_.transport_connected = false;
  clear_stream_state();
  if (last_error) {
    status_.last_error = std::move(last_error);
  }
}

// An item with an empty frame ends its peer's stream; any other item from a serial that is not
// inbox_serial_ makes that peer the current one. Frames from serials 4 and 7 followed by an empty
// item from 4 leave 7 streaming, since only the current serial's end counts.
void VideoRuntime::drain_inbox(Clock::time_point now) {
  if (!inbox_) {
    return;
  }
  const auto now_ms = monotonic_ms(now);
  if (const auto more = undecodable_frames_.take_suppressed(now_ms); more > 0) {
    log_->warn("skipped {} more undecodable video frame(s) in the last second", more);
  }
  for (auto& item : inbox_->take()) {
    if (item.frame.empty()) {
      if (item.peer_serial == inbox_serial_) {
        log_->info("video stream from browser phone {} ended", item.address.to_string());
        inbox_serial_.reset();
        inbox_peer_.reset();
        end_stream(std::nullopt);
      }
      continue;
    }
    // The end of a stream resets inbox_serial_, so the same phone's next frame starts a new stream
    // as well.
    if (item.peer_serial != inbox_serial_) {
      log_->info("video runtime takes the stream of browser phone {}", item.address.to_string());
      inbox_serial_ = item.peer_serial;
      inbox_peer_ = item.address;
      begin_stream();
    }
    // The web server checked the magic and that the frame fills the message; a payload over
    // the limit, or a frame that does not end where the message does, is skipped.
    std::size_t frames = 0;
    auto used = take_video_frames(item.frame, [&](VideoFrame frame) {
      ++frames;
      on_frame(std::move(frame), now, inbox_peer_);
    });
    // admit() stands last so that the limiter is asked only about items that really failed, and
    // good frames do not use up its allowance.
    if ((!used || *used != item.frame.size() || frames != 1) && undecodable_frames_.admit(now_ms)) {
      log_->warn("undecodable video frame of {} bytes from browser phone {}", item.frame.size(),
                 item.address.to_string());
    }
  }
}

// The nearest of the receiver's deadline, the pending log summary, the stall limit and the accept
// retry, in milliseconds from `now`. Leaving one out would let its work wait until some handle
// happens to wake the loop.
net::NextDue VideoRuntime::next_due(Clock::time_point now) const {
  net::NextDue due = receiver_ ? receiver_->next_due(monotonic_ms(now)) : std::nullopt;
  if (const auto summary = undecodable_frames_.summary_due_at()) {
    due = net::earliest(due, net::due_in(*summary, monotonic_ms(now)));
  }
  if (status_.streaming && last_frame_at_) {
    // Rounded up: a wake-up a fraction of a millisecond early would find nothing due and
    // wait again for 0 ms, over and over.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*last_frame_at_ + kVideoStallLimit - now);
    // Once the limit has passed the rest is negative, and the cast would turn -3 into an enormous
    // wait; the clamp makes it 0. With 0.4 ms left the rounding above gives 1.
    due = net::earliest(due, static_cast<std::uint64_t>(std::max<std::int64_t>(left.count(), 0)));
  }
  if (accept_failing_) {
    due = net::earliest(due, static_cast<std::uint64_t>(kVideoAcceptRetry.count()));
  }
  return due;
}

// Both sources end here. The status counts a frame whether or not the queue takes it, and the
// payload is moved away only at the end, after everything else has used it.
void VideoRuntime::on_frame(VideoFrame frame, Clock::time_point now,
                            const std::optional<net::SocketAddress>& from) {
  const VideoFrameHeader& header = frame.header;
  if (!first_frame_logged_) {
    log_->info("video runtime received first frame from {} {}x{} bytes={}",
               from ? from->to_string() : std::string("?"), header.width, header.height,
               header.payload_length);
    first_frame_logged_ = true;
  }
  // The rate follows the sender's timestamps, so uneven delivery does not disturb it.
  // last_frame_at_ uses the local clock instead, because check_stall() has to notice when nothing
  // arrives.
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
    // Copies the payload handle before the move below takes it. Only the newest frame is kept, so
    // a slow preview reader skips frames.
    preview_ = Preview{frame.payload, header.sequence};
  }
  // Other answers of offer() change nothing here. Even with the receiver gone the stream goes on,
  // so preview and status keep working.
  if (queue_ && queue_->offer(std::move(frame.payload)) == FrameQueue::Offer::receiver_gone) {
    status_.last_error = std::string(kOutputGoneText);
  }
}

// The connection stays marked as open, and the next frame sets streaming again without a
// begin_stream(). Clearing the state also drops `streaming`, so one stall is logged once.
void VideoRuntime::check_stall(Clock::time_point now) {
  if (status_.streaming && last_frame_at_ && now - *last_frame_at_ >= kVideoStallLimit) {
    log_->warn("video stream stopped producing frames");
    clear_stream_state();
  }
}

void VideoRuntime::clear_stream_state() {
  // Read before the resets below destroy the answer. It keeps a second clear, such as the end of a
  // stream that had already stalled, from stopping the camera again.
  const bool was_showing = status_.streaming || preview_.has_value();
  status_.streaming = false;
  status_.last_sequence.reset();
  status_.last_timestamp_ms.reset();
  status_.frame_rate = 0.0F;
  status_.width = 0;
  status_.height = 0;
  frame_rate_.clear();
  preview_.reset();
  last_frame_at_.reset();
  if (was_showing && camera_) {
    camera_->lock()->stop();
  }
}

VideoStatus VideoRuntime::status() const {
  return status_;
}

// The packet is the sequence in 8 bytes followed by the payload; an empty one means there is
// nothing new. The test is for equality, not order, so a sender that starts again at lower numbers
// is still shown, and nullopt gets whatever frame is held.
std::vector<std::uint8_t> VideoRuntime::preview_packet_since(
    std::optional<std::uint64_t> after_sequence) const {
  std::vector<std::uint8_t> packet;
  if (!preview_enabled_ || !preview_ || after_sequence == preview_->sequence) {
    return packet;
  }
  packet.reserve(8 + preview_->payload->size());
  for (int i = 0; i < 8; ++i) {
    // Lowest byte first: sequence 258 becomes 2, 1, 0, 0, 0, 0, 0, 0.
    packet.push_back(static_cast<std::uint8_t>(preview_->sequence >> (8 * i)));
  }
  packet.insert(packet.end(), preview_->payload->begin(), preview_->payload->end());
  return packet;
}

// Turning the preview off releases the held payload at once. After turning it on, packets stay
// empty until the next frame arrives.
void VideoRuntime::set_preview_enabled(bool enabled) {
  preview_enabled_ = enabled;
  if (!enabled) {
    preview_.reset();
  }
}

std::expected<camera::VirtualCameraStatus, std::string> VideoRuntime::ensure_virtual_camera(
    const std::optional<std::string>& /*name*/) {
  // Needs a camera, as does virtual_camera_status(). What lock() returns is a temporary that lives
  // until the call on it is done.
  return camera_->lock()->ensure_ready();
}

camera::VirtualCameraStatus VideoRuntime::virtual_camera_status() {
  return camera_->lock()->status();
}

VideoPump::VideoPump() : log_(logging::logger("video_runtime")) {}

// Runs one sync() and works out what to wait for next. An error that sync() returns is logged and
// the runtime is still asked for its handles and due time; after an exception it is not asked, and
// a fixed delay is used.
VideoPump::Wait VideoPump::step(VideoRuntime& runtime, VideoRuntime::Clock::time_point now) {
  const std::uint64_t now_ms = monotonic_ms(now);
  if (const auto more = failures_.take_suppressed(now_ms); more > 0) {
    log_->warn("{} more background video runtime sync failure(s) in the last second", more);
  }
  std::optional<std::string> failure;
  bool thrown = false;
  try {
    if (auto synced = runtime.sync(now); !synced) {
      failure = std::move(synced.error());
    }
  } catch (const std::exception& error) {
    failure = error.what();
    thrown = true;
  } catch (...) {
    failure = "unknown exception";
    thrown = true;
  }
  if (failure && failures_.admit(now_ms)) {
    log_->warn("background video runtime sync failed: {}", *failure);
  }

  Wait wait;
  if (thrown) {
    wait.due = static_cast<std::uint64_t>(kVideoPumpRetryAfterFailure.count());
  } else {
    wait.handles = runtime.wait_handles();
    wait.due = runtime.next_due(now);
  }
  // The count of suppressed failures is logged at the top of a later step, so the wait must end in
  // time for it even if no handle wakes.
  if (const auto summary = failures_.summary_due_at()) {
    wait.due = net::earliest(wait.due, net::due_in(*summary, now_ms));
  }
  return wait;
}

}  // namespace voxt::video
