// The video runtime: the desktop end of the phone's camera stream.
//
// The shared media receiver listens on TCP 38220 (or a system-chosen port when that is taken) and
// accepts one connection, only from the media peer address the control runtime authorised. Each
// `sync` reads what the peer sent, takes the whole VXVF frames, keeps the status the page polls and
// the newest frame for the preview, and offers every frame to the camera output thread through a
// queue of capacity one (never waiting). Two seconds without a frame end the stream.
//
// Ownership and threads, as start-up wires them:
//   - the runtime lives behind one mutex shared by the video sync thread (sync every 10 ms,
//     see run_video_pump) and the commands (status, preview, camera);
//   - the camera output thread (CameraOutputThread) owns the queue's receiving end and takes
//     only the camera's mutex; the runtime takes the camera's mutex while its own is held
//     (order: runtime, then camera; runtime, then media peer address).
// On a phone there is no listener and no video port.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxt_media_transport/media_receiver.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_protocol/ports.hpp"
#include "voxt_protocol/types.hpp"
#include "voxt_video_runtime/camera_output.hpp"
#include "voxt_video_runtime/frame_queue.hpp"
#include "voxt_video_runtime/frame_rate.hpp"
#include "voxt_video_runtime/video_frame.hpp"
#include "voxt_video_runtime/video_status.hpp"

namespace spdlog {
class logger;
}

namespace voxt::video {

inline constexpr std::uint16_t kPreferredVideoPort = protocol::kVideoPort;
inline constexpr std::size_t kVideoReadChunkBytes = 65'536;
inline constexpr std::chrono::seconds kVideoStallLimit{2};
inline constexpr std::chrono::milliseconds kVideoPumpPeriod{10};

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
  bool has_peer() const { return receiver_ && receiver_->has_stream(); }
  bool preview_enabled() const { return preview_enabled_; }

 private:
  VideoRuntime(SharedCamera camera, std::shared_ptr<FrameQueue> queue);

  class Sink;
  void on_frame(VideoFrame frame, Clock::time_point now);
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
  std::shared_ptr<spdlog::logger> log_;
};

// The pump step as the video sync thread runs it: sync, and log a failure as
// "background video runtime sync failed: …".
void pump_video_runtime(VideoRuntime& runtime, VideoRuntime::Clock::time_point now);

// Starts the video sync thread over `shared`, anything whose lock() yields the runtime under its
// mutex (start-up's guarded, reference-counted runtime): every 10 ms it locks, runs one pump
// step and unlocks; it never sleeps holding the lock. It ends when its stop is requested.
template <class SharedRuntime>
std::jthread run_video_pump(SharedRuntime shared) {
  return std::jthread([shared = std::move(shared)](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        auto runtime = shared->lock();
        pump_video_runtime(*runtime, VideoRuntime::Clock::now());
      }
      std::this_thread::sleep_for(kVideoPumpPeriod);
    }
  });
}

}  // namespace voxt::video
