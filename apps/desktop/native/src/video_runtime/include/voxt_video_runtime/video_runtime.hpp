// The video runtime: the desktop end of the phone's camera stream.
//
// The shared media receiver listens on TCP 38220 (or a system-chosen port when that is taken) and
// accepts one connection, only from the media peer address the control runtime authorised. Each
// `sync` reads what the peer sent, takes the whole VXVF frames, keeps the status the page polls and
// the newest frame for the preview, and offers every frame to the camera output thread through a
// queue of capacity one (never waiting). Two seconds without a frame end the stream. A browser
// phone's frames come instead through a MediaInbox (whole frames from the web server's thread)
// and are handled the same way: a new connection's first frame starts a stream, its end item
// ends it.
//
// Ownership and threads, as start-up wires them:
//   - the runtime lives behind one mutex shared by the video sync thread (see run_video_pump:
//     it syncs when a socket is ready or something falls due, and sleeps otherwise) and the
//     commands (status, preview, camera);
//   - the camera output thread (CameraOutputThread) owns the queue's receiving end and takes
//     only the camera's mutex; the runtime takes the camera's mutex while its own is held
//     (order: runtime, then camera; runtime, then media peer address).
// On a phone there is no listener and no video port.
#pragma once

#include <pthread.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "voxt_logging/rate_limit.hpp"
#include "voxt_media_format/video_frame.hpp"
#include "voxt_media_transport/media_receiver.hpp"
#include "voxt_message_peer/message_peer.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_protocol/ports.hpp"
#include "voxt_protocol/types.hpp"
#include "voxt_video_runtime/camera_output.hpp"
#include "voxt_video_runtime/frame_queue.hpp"
#include "voxt_video_runtime/frame_rate.hpp"
#include "voxt_video_runtime/video_status.hpp"

namespace spdlog {
class logger;
}

namespace voxt::video {

inline constexpr std::uint16_t kPreferredVideoPort = protocol::kVideoPort;
inline constexpr std::size_t kVideoReadChunkBytes = 65'536;
inline constexpr std::chrono::seconds kVideoStallLimit{2};
// How long the pump leaves the listener alone after accept() failed (out of descriptors, say):
// the listener stays readable, and waiting on it would spin.
inline constexpr std::chrono::milliseconds kVideoAcceptRetry{100};
// How long the pump waits, on nothing but its stop, after a step threw: the runtime's sockets
// may be ready still, and another step at once would most likely throw again.
inline constexpr std::chrono::milliseconds kVideoPumpRetryAfterFailure{100};

class VideoRuntime {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens the listener unless `role` is the phone's. Errors are the user texts
  // "无法启动视频服务：TCP 视频端口无法绑定：…" and "无法设置视频监听为非阻塞：…".
  static std::expected<VideoRuntime, std::string> create(protocol::DeviceRole role,
                                                         net::SharedMediaPeerAddress media_peer,
                                                         SharedCamera camera,
                                                         std::shared_ptr<FrameQueue> queue);

  VideoRuntime(VideoRuntime&&) noexcept;
  VideoRuntime& operator=(VideoRuntime&&) noexcept;
  // Closes the queue's sending side: the output thread stops the camera and ends.
  ~VideoRuntime();

  // One pump step at `now`: serve the open peer, then judge new connections, then the stall
  // rule. Never blocks. An error (accept failing other than "would block") is for the pump's log.
  std::expected<void, std::string> sync(Clock::time_point now);
  // The same at the monotonic clock's now, for owners that do not pass the time in.
  std::expected<void, std::string> sync() { return sync(Clock::now()); }

  // What the pump waits on between steps: the listener (-1 for kVideoAcceptRetry after accept
  // failed, and on a phone), the stream (-1 when there is none) and the browser phone's inbox
  // (-1 without one). Valid until the next sync; nothing else closes them.
  std::array<int, 3> wait_handles() const;
  // Desktop: a browser phone's frames come through `inbox` (null: none come). Ignored on a phone.
  void set_media_inbox(std::shared_ptr<message_peer::MediaInbox> inbox);
  // When the next step is due though no socket got ready, from `now`: the stall rule's two
  // seconds after the last frame, the receiver's summary of refused connections, the retry
  // after a failed accept; nullopt when only a socket can bring work. The frame rate needs no
  // wake-up: it is measured over the sender's timestamps, and the stall rule clears it.
  net::NextDue next_due(Clock::time_point now) const;

  VideoStatus status() const;
  // The newest frame as its sequence (8 bytes, little-endian) and JPEG bytes, when the preview
  // is on and that frame is not the one `after_sequence` names; otherwise empty.
  std::vector<std::uint8_t> preview_packet_since(std::optional<std::uint64_t> after_sequence) const;
  // Off also discards the stored frame.
  void set_preview_enabled(bool enabled);
  // The name is the page's label for the camera; no backend here uses it.
  std::expected<camera::VirtualCameraStatus, std::string> ensure_virtual_camera(
      const std::optional<std::string>& name);
  camera::VirtualCameraStatus virtual_camera_status();
  // Forgets the current stream (keeps the totals, the connection flag and the last error) and
  // stops the camera when it was showing something.
  void clear_stream_state();

  std::optional<std::uint16_t> bound_port() const {
    return receiver_ ? receiver_->port() : std::nullopt;
  }
  bool has_peer() const { return (receiver_ && receiver_->has_stream()) || inbox_serial_; }
  bool preview_enabled() const { return preview_enabled_; }

 private:
  VideoRuntime(SharedCamera camera, std::shared_ptr<FrameQueue> queue);

  class Sink;
  void on_frame(VideoFrame frame, Clock::time_point now,
                const std::optional<net::SocketAddress>& from);
  // A stream began (TCP connection accepted, or a browser phone's first frame) or ended.
  void begin_stream();
  void end_stream(std::optional<std::string> last_error);
  void drain_inbox(Clock::time_point now);
  void check_stall(Clock::time_point now);

  VideoStatus status_;
  FrameRateWindow frame_rate_;
  std::optional<Clock::time_point> last_frame_at_;
  struct Preview {
    FramePayload payload;
    std::uint64_t sequence = 0;
  };
  std::optional<Preview> preview_;
  bool preview_enabled_ = true;

  SharedCamera camera_;
  std::shared_ptr<FrameQueue> queue_;
  std::optional<media::MediaReceiver> receiver_;  // none on a phone
  bool first_frame_logged_ = false;
  bool accept_failing_ = false;  // the last sync's accept failed: see wait_handles
  std::shared_ptr<message_peer::MediaInbox> inbox_;
  // The browser phone connection whose stream is under way.
  std::optional<std::uint64_t> inbox_serial_;
  std::optional<net::SocketAddress> inbox_peer_;
  logging::LogRateLimiter undecodable_frames_;  // a browser phone's, logged once a second
  std::shared_ptr<spdlog::logger> log_;
};

// The video sync thread's step: sync, with every failure (an accept error, or anything the
// step throws) logged as "background video runtime sync failed: …", once a second at most and
// with a count of the others; then what to wait for until the next step.
class VideoPump {
 public:
  struct Wait {
    std::array<int, 3> handles{-1, -1, -1};
    net::NextDue due;  // includes this pump's own summary of failures
  };

  VideoPump();
  Wait step(VideoRuntime& runtime, VideoRuntime::Clock::time_point now);

 private:
  logging::LogRateLimiter failures_;
  std::shared_ptr<spdlog::logger> log_;
};

// Starts the video sync thread over `shared`, anything whose lock() yields the runtime under its
// mutex (start-up's guarded, reference-counted runtime). It locks, runs one pump step and
// unlocks, then waits in poll() on the runtime's sockets until one is ready or the next step
// falls due; it never waits holding the lock. Asking it to stop wakes it at once. Throws
// std::system_error when the thread or its waker cannot be made.
template <class SharedRuntime>
std::jthread run_video_pump(SharedRuntime shared) {
  auto waker = net::Waker::create();
  if (!waker) {
    throw std::system_error(errno, std::generic_category(), "video pump waker");
  }
  return std::jthread(
      [shared = std::move(shared), waker = std::move(*waker)](std::stop_token stop) {
        ::pthread_setname_np(::pthread_self(), "voxtrel-video-i");
        const std::stop_callback wake_on_stop(stop, [&waker] { waker.wake(); });
        VideoPump pump;
        while (!stop.stop_requested()) {
          VideoPump::Wait wait;
          {
            auto runtime = shared->lock();
            wait = pump.step(*runtime, VideoRuntime::Clock::now());
          }
          const std::array<int, 4> handles{wait.handles[0], wait.handles[1], wait.handles[2],
                                           waker.handle()};
          if (net::wait_readable(handles, wait.due)) {
            waker.drain();
          }
        }
      });
}

}  // namespace voxt::video
