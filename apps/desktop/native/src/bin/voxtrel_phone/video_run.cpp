/*
 * Sends JPEG frames to the desktop over a separate TCP connection, while the start and stop
 * notices go over the control channel. run_video_stream wraps send_video and decides whether the
 * session is closed afterwards. send_video connects first, then opens a FrameSource, announces the
 * stream and runs a paced loop that takes one frame, puts a header before it and writes it. The
 * loop ends by time, by count, on an interrupt, on a failure or when the session is gone.
 */
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "senders.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_media_format/video_frame.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_protocol/ports.hpp"
#include "voxt_virtual_camera/jpeg_codec.hpp"

namespace voxt::phone {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPreferredVideoPort = protocol::kVideoPort;
constexpr auto kConnectTimeout = 2000ms;
constexpr auto kWriteTimeout = 1000ms;
constexpr auto kSessionPollPeriod = 1000ms;
constexpr int kPatternQuality = 85;
constexpr std::uint64_t kFramesToldEach = 10;
constexpr std::uint64_t kFramesPerProgressLine = 30;

// Where the frames come from: the loaded images in turn, or the test pattern drawn anew.
class FrameSource {
 public:
  // Whether encoder_ is set is what later tells pattern mode from image mode. Without the pattern,
  // options.frames must not be empty: frame() divides by its size and width() reads its first
  // element.
  static std::expected<FrameSource, std::string> open(const VideoRunOptions& options) {
    // The source keeps a pointer to the options, so they must outlive it.
    FrameSource source(options);
    if (options.pattern) {
      auto encoder = camera::JpegEncoder::create();
      if (!encoder) {
        return std::unexpected("cannot start the JPEG encoder: " + encoder.error());
      }
      source.encoder_.emplace(std::move(*encoder));
      source.rgb_.resize(std::size_t{kPatternWidth} * kPatternHeight * 3);
    }
    return source;
  }

  // Frame `index` (0-based).
  std::expected<const JpegFrame*, std::string> frame(std::uint64_t index) {
    if (!encoder_) {
      // Images repeat in a cycle: with 3 images, index 7 gives 7 % 3 = 1, the second image.
      return &options_->frames[index % options_->frames.size()];
    }
    // Drawn with the 1-based number that send_video also puts into the frame header.
    draw_test_pattern(index + 1, rgb_);
    auto jpeg = encoder_->encode_rgb(rgb_, kPatternWidth, kPatternHeight, kPatternQuality);
    if (!jpeg) {
      return std::unexpected("cannot encode the test pattern: " + jpeg.error());
    }
    pattern_.name = "pattern";
    pattern_.bytes = std::move(*jpeg);
    pattern_.width = kPatternWidth;
    pattern_.height = kPatternHeight;
    // Points into this object, and the next call overwrites it, so the caller must finish with one
    // frame before asking for another.
    return &pattern_;
  }

  // In image mode this is the first image's width, used to announce the stream; each frame's
  // header carries its own size.
  std::uint16_t width() const {
    return encoder_ ? static_cast<std::uint16_t>(kPatternWidth) : options_->frames.front().width;
  }
  std::uint16_t height() const {
    return encoder_ ? static_cast<std::uint16_t>(kPatternHeight) : options_->frames.front().height;
  }
  bool endless() const { return encoder_.has_value(); }
  std::size_t images() const { return options_->frames.size(); }

 private:
  explicit FrameSource(const VideoRunOptions& options) : options_(&options) {}
  const VideoRunOptions* options_;
  std::optional<camera::JpegEncoder> encoder_;
  std::vector<std::uint8_t> rgb_;
  JpegFrame pattern_;
};

// Tells the desktop on the control channel, as a camera sender would; failures only show.
void notify(PhoneClient& client, protocol::PeerMessage message) {
  // The lock is held until the function returns, so the peer pointer is used only under it.
  auto control = client.state().control.lock();
  auto* peer = control->peer();
  if (peer == nullptr) {
    return;
  }
  if (auto sent = peer->send(protocol::Envelope::make(net::wall_clock_ms(), std::move(message)));
      !sent) {
    say("video notice not delivered: {}", sent.error());
  }
}

}  // namespace

std::expected<std::vector<JpegFrame>, std::string> load_jpeg_frames(
    const std::vector<std::filesystem::path>& paths) {
  // All or nothing: the first file that fails ends the load with its error, and no paths give an
  // empty list.
  std::vector<JpegFrame> frames;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return std::unexpected("cannot read " + path.string());
    }
    JpegFrame frame;
    frame.name = path.filename().string();
    frame.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    const auto size = jpeg_dimensions(frame.bytes);
    if (!size) {
      return std::unexpected(path.string() + " is not a JPEG image");
    }
    // The message spells out the limit by hand, so a change to the constant needs a change there
    // too.
    if (frame.bytes.size() > video::kMaxVideoPayloadBytes) {
      return std::unexpected(path.string() + " is larger than a video frame may be (8 MiB)");
    }
    frame.width = size->first;
    frame.height = size->second;
    frames.push_back(std::move(frame));
  }
  return frames;
}

// Opens the video connection and sends until the run's end; leaves the session as it is.
int send_video(PhoneClient& client, const VideoRunOptions& options);

int run_video_stream(PhoneClient& client, const VideoRunOptions& options) {
  if (options.beside_audio) {
    return send_video(client, options);
  }
  const int status = send_video(client, options);
  // A lost session has already been ended by the desktop; every other status, failed set-up
  // included, disconnects here.
  if (status != kExitSessionLost) {
    client.disconnect("manual_disconnect");
    say("disconnected");
  }
  return status;
}

int send_video(PhoneClient& client, const VideoRunOptions& options) {
  const auto session = commands::get_core_snapshot(client.state()).session;
  const auto host = client.desktop_host();
  if (!host || !session.session_id) {
    say("no desktop address for the video stream");
    return kExitMedia;
  }
  // An explicit option wins, then the port offered by the session candidate, then the preferred
  // one.
  std::uint16_t port = kPreferredVideoPort;
  if (options.video_port) {
    port = *options.video_port;
  } else if (auto candidate = client.session_candidate();
             candidate && candidate->services && candidate->services->video_port) {
    port = *candidate->services->video_port;
  }
  auto address = net::SocketAddress::parse(*host + ":" + std::to_string(port));
  if (!address) {
    say("bad video address {}:{}: {}", *host, port, address.error().text());
    return kExitMedia;
  }
  auto stream = net::TcpStream::connect_timeout(*address, kConnectTimeout);
  if (!stream) {
    say("video connection to {} failed: {}", address->to_string(), stream.error().text());
    return kExitMedia;
  }
  (void)stream->set_nodelay(true);
  (void)stream->set_write_timeout(kWriteTimeout);
  (void)stream->set_keepalive(net::KeepAlive{});  // a desktop that vanished is noticed

  auto source = FrameSource::open(options);
  if (!source) {
    say("{}", source.error());
    return kExitSetup;
  }
  // Sent only once the connection and the source are both ready, so a failure in either announces
  // nothing. The rate is rounded for the notice (29.97 becomes 30), while the pacing below uses
  // the exact value.
  notify(client, protocol::VideoStreamStart{
                     *session.session_id,
                     protocol::VideoStreamConfig{
                         protocol::VideoCodec::Mjpeg, source->width(), source->height(),
                         static_cast<std::uint16_t>(std::lround(options.fps))}});
  if (source->endless()) {
    say("video stream open to {}: test pattern {}x{}, {} fps", address->to_string(),
        source->width(), source->height(), options.fps);
  } else {
    say("video stream open to {}: {} image(s), {} fps", address->to_string(), source->images(),
        options.fps);
  }

  // 25 fps gives 40 ms. The floor of 0.1 fps keeps a zero or negative rate from breaking the
  // division and caps the wait at 10 s.
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(options.fps, 0.1)));
  const auto start = Clock::now();
  auto last_poll = start;
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  int status = kExitOk;
  std::vector<std::uint8_t> wire;
  for (std::uint64_t index = 0;; ++index) {
    // A duration overrides any count. Without either, images are sent once through (3 images stop
    // at index 3) and the pattern has no limit. A count of 5 with 3 images sends images 1, 2, 3,
    // 1, 2.
    const bool by_time = options.duration_s > 0;
    const bool by_count = options.count != 0 || !source->endless();
    const std::uint64_t limit = options.count != 0 ? options.count : source->images();
    if (by_time ? std::chrono::duration<double>(Clock::now() - start).count() >= options.duration_s
                : by_count && index >= limit) {
      break;
    }
    if (interrupted()) {
      break;
    }
    // Due times are measured from the start, not from the previous frame, so delays don't add up:
    // at 25 fps index 50 is due at 2 s. A late frame goes out without waiting.
    std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(index));
    const auto next = source->frame(index);
    if (!next) {
      say("{}", next.error());
      status = kExitMedia;
      break;
    }
    const JpegFrame& frame = **next;
    // The frame is appended, so without this the previous one would be sent again; the buffer's
    // capacity is reused.
    wire.clear();
    video::append_video_frame(
        wire,
        video::VideoFrameHeader{frame.width, frame.height, index + 1, net::wall_clock_ms(), 0},
        frame.bytes);
    if (auto written = stream->write_all(std::span<const std::uint8_t>(wire)); !written) {
      // A desktop that ends the session also closes the video connection.
      if (!core::session_live(commands::get_core_snapshot(client.state()).session.state)) {
        say("the desktop ended the session");
        // Returns past the stop notice, since there is no session left to tell.
        return kExitSessionLost;
      }
      say("video send failed: {}", written.error().text());
      status = kExitMedia;
      break;
    }
    ++sent;
    // Counts JPEG bytes only, without the frame headers.
    bytes += frame.bytes.size();
    // Each of the first frames, then one line a second or so.
    if (index < kFramesToldEach || (index + 1) % kFramesPerProgressLine == 0) {
      say("sent video frame {} ({}, {}x{}, {} bytes)", index + 1, frame.name, frame.width,
          frame.height, frame.bytes.size());
    }
    if (Clock::now() - last_poll >= kSessionPollPeriod) {
      last_poll = Clock::now();
      // A failed poll is ignored; only a successful one that shows a dead session ends the run.
      if (auto polled = client.poll(); polled && !core::session_live(polled->session.state)) {
        say("the desktop ended the session");
        return kExitSessionLost;
      }
    }
  }
  // Reached after a send or encoding failure too, so the desktop is still told that the stream is
  // over.
  notify(client, protocol::VideoStreamStop{*session.session_id, std::string("manual_stop")});
  (void)stream->shutdown(net::Shutdown::Both);
  say("video stopped: {} frames, {} bytes", sent, bytes);
  return status;
}

}  // namespace voxt::phone
