#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <thread>

#include "senders.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_net/tcp.hpp"

namespace voxt::phone {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using protocol::SessionState;

constexpr std::uint16_t kPreferredVideoPort = 38220;
constexpr auto kConnectTimeout = 2000ms;
constexpr auto kWriteTimeout = 1000ms;
constexpr auto kSessionPollPeriod = 1000ms;

// Tells the desktop on the control channel, as a camera sender would; failures only show.
void notify(PhoneClient& client, protocol::PeerMessage message) {
  auto control = client.state().control.lock();
  auto* peer = control->peer();
  if (peer == nullptr) {
    return;
  }
  if (auto sent = peer->send(protocol::Envelope::make(commands::now_ms(), std::move(message)));
      !sent) {
    say("video notice not delivered: {}", sent.error());
  }
}

}  // namespace

std::expected<std::vector<JpegFrame>, std::string> load_jpeg_frames(
    const std::vector<std::filesystem::path>& paths) {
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
    if (frame.bytes.size() > kMaxVideoPayloadBytes) {
      return std::unexpected(path.string() + " is larger than a video frame may be (8 MiB)");
    }
    frame.width = size->first;
    frame.height = size->second;
    frames.push_back(std::move(frame));
  }
  return frames;
}

int run_video_stream(PhoneClient& client, const VideoRunOptions& options) {
  const auto session = commands::get_core_snapshot(client.state()).session;
  const auto host = client.desktop_host();
  if (!host || !session.session_id) {
    say("no desktop address for the video stream");
    client.disconnect("manual_disconnect");
    return kExitMedia;
  }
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
    client.disconnect("manual_disconnect");
    return kExitMedia;
  }
  auto stream = net::TcpStream::connect_timeout(*address, kConnectTimeout);
  if (!stream) {
    say("video connection to {} failed: {}", address->to_string(), stream.error().text());
    client.disconnect("manual_disconnect");
    return kExitMedia;
  }
  (void)stream->set_nodelay(true);
  (void)stream->set_write_timeout(kWriteTimeout);

  const auto& first = options.frames.front();
  notify(client,
         protocol::VideoStreamStart{
             *session.session_id,
             protocol::VideoStreamConfig{protocol::VideoCodec::Mjpeg, first.width, first.height,
                                         static_cast<std::uint16_t>(std::lround(options.fps))}});
  say("video stream open to {}: {} image(s), {} fps", address->to_string(), options.frames.size(),
      options.fps);

  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / std::max(options.fps, 0.1)));
  const auto start = Clock::now();
  auto last_poll = start;
  std::uint64_t sent = 0;
  std::uint64_t bytes = 0;
  int status = kExitOk;
  for (std::uint64_t index = 0;; ++index) {
    const bool by_time = options.duration_s > 0;
    if (by_time ? std::chrono::duration<double>(Clock::now() - start).count() >= options.duration_s
                : index >= (options.count != 0 ? options.count : options.frames.size())) {
      break;
    }
    if (interrupted()) {
      break;
    }
    std::this_thread::sleep_until(start + period * static_cast<std::int64_t>(index));
    const auto& frame = options.frames[index % options.frames.size()];
    const auto header = encode_video_frame_header(
        VideoFrameHeader{frame.width, frame.height, index + 1, commands::now_ms(),
                         static_cast<std::uint32_t>(frame.bytes.size())});
    std::vector<std::uint8_t> wire(header.begin(), header.end());
    wire.insert(wire.end(), frame.bytes.begin(), frame.bytes.end());
    if (auto written = stream->write_all(std::span<const std::uint8_t>(wire)); !written) {
      say("video send failed: {}", written.error().text());
      status = kExitMedia;
      break;
    }
    ++sent;
    bytes += frame.bytes.size();
    say("sent video frame {} ({}, {}x{}, {} bytes)", index + 1, frame.name, frame.width,
        frame.height, frame.bytes.size());
    if (Clock::now() - last_poll >= kSessionPollPeriod) {
      last_poll = Clock::now();
      if (auto polled = client.poll(); polled && polled->session.state != SessionState::Connected &&
                                       polled->session.state != SessionState::Muted) {
        say("the desktop ended the session");
        return kExitSessionLost;
      }
    }
  }
  notify(client, protocol::VideoStreamStop{*session.session_id, std::string("manual_stop")});
  (void)stream->shutdown(net::Shutdown::Both);
  say("video stopped: {} frames, {} bytes", sent, bytes);
  client.disconnect("manual_disconnect");
  say("disconnected");
  return status;
}

}  // namespace voxt::phone
