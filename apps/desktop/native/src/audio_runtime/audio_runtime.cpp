#include "voxt_audio_runtime/audio_runtime.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "voxt_audio_runtime/audio_frame.hpp"
#include "voxt_audio_runtime/levels.hpp"
#include "voxt_logging/logging.hpp"

namespace voxt::audio {

namespace {

constexpr std::string_view kBufferOverflowLog = "Audio stream buffer exceeded the configured limit";
constexpr std::string_view kBufferOverflowText = "音频流负载超过允许大小，连接已关闭。";
constexpr std::string_view kBadMagicLog = "Invalid audio frame magic, dropping connection";
constexpr std::string_view kBadMagicText = "音频帧格式无效，连接已关闭。";
constexpr std::string_view kPayloadTooLargeLog =
    "Audio frame payload exceeded the configured limit";
constexpr std::string_view kPayloadTooLargeText = "音频帧负载超过允许大小，连接已关闭。";

constexpr std::string_view kNoAudioSessionText = "当前还没有可用的音频会话。";
constexpr std::string_view kNoAudioConnectionText = "当前没有可用的音频连接。";
constexpr std::string_view kChunkTooLargeText = "音频帧负载过大。";
constexpr std::string_view kTooManyChannelsText = "音频通道数超出支持范围。";

// The first frames of a connection and then every hundredth are logged, enough to see a
// stream start without a line per 10 ms of audio.
constexpr std::uint64_t kVerboseFrameCount = 20;
constexpr std::uint64_t kFrameLogInterval = 100;

std::vector<float> silent_bands() {
  return std::vector<float>(kSpectrumBandCount, 0.0F);
}

}  // namespace

std::string virtual_driver_missing_issue() {
  // The Linux wording: the device a meeting app lists is the remap source, which the desktop
  // creates with one click (install_virtual_driver).
  return fmt::format(
      "{} was not detected. Create it with one click, then choose {} as the microphone in your "
      "meeting app.",
      kVirtualMicrophoneSourceName, kVirtualMicrophoneSourceName);
}

std::string not_virtual_driver_issue(std::string_view device_name) {
  return fmt::format(
      "Current output device `{}` is not {}. It can be used for playback only and cannot form "
      "the formal virtual microphone loop.",
      device_name, kVirtualDriverDeviceName);
}

AudioRuntime::AudioRuntime(net::SharedMediaPeerAddress media_peer)
    : media_peer_(std::move(media_peer)),
      read_block_(kAudioReadBlockBytes),
      log_(logging::logger("audio_runtime")) {}

AudioRuntime::AudioRuntime(AudioRuntime&&) noexcept = default;
AudioRuntime& AudioRuntime::operator=(AudioRuntime&&) noexcept = default;
AudioRuntime::~AudioRuntime() = default;

std::expected<AudioRuntime, std::string> AudioRuntime::create(
    const protocol::DeviceInfo& local_device, net::SharedMediaPeerAddress media_peer) {
  AudioRuntime runtime(std::move(media_peer));
  if (local_device.role == protocol::DeviceRole::Mobile) {
    return runtime;  // a phone only sends
  }

  const auto any = net::IpAddress::unspecified_v4();
  auto listener = net::TcpListener::bind(net::SocketAddress(any, kPreferredAudioPort));
  if (!listener) {
    runtime.log_->info("audio port {} unavailable ({}), selecting a dynamic port",
                       kPreferredAudioPort, listener.error().text());
    listener = net::TcpListener::bind(net::SocketAddress(any, 0));
    if (!listener) {
      return std::unexpected(
          fmt::format("无法启动音频服务：TCP 音频端口无法绑定：{}", listener.error().text()));
    }
  }
  if (auto nonblocking = listener->set_nonblocking(true); !nonblocking) {
    return std::unexpected(fmt::format("无法启动音频服务：设置 TCP listener 非阻塞失败：{}",
                                       nonblocking.error().text()));
  }
  if (const auto port = listener->port(); port) {
    runtime.log_->info("audio listener bound to TCP {}", *port);
    if (*port != kPreferredAudioPort) {
      runtime.log_->warn("audio listener is using dynamic fallback TCP {}; preferred port is {}",
                         *port, kPreferredAudioPort);
    }
    runtime.bound_port_ = *port;
    runtime.listener_active_ = true;
  }
  runtime.listener_ = std::move(*listener);
  return runtime;
}

AudioStatus AudioRuntime::sync() {
  if (!accept_one()) {
    return status();
  }
  read_and_deliver();
  return status();
}

bool AudioRuntime::accept_one() {
  if (!listener_) {
    return true;
  }
  auto accepted = listener_->accept();
  if (!accepted) {
    if (!accepted.error().would_block()) {
      log_->warn("Audio listener accept error: {}", accepted.error().text());
    }
    return true;
  }
  const net::SocketAddress peer = accepted->peer;
  // allows() compares family and address exactly: no v4-mapped equivalence, port ignored.
  const bool authorised = media_peer_ && media_peer_->allows(peer.ip()) && !inbound_;
  if (!authorised) {
    log_->warn("Rejected unauthorized or additional audio connection from {}", peer.to_string());
    (void)accepted->stream.shutdown(net::Shutdown::Both);
    return false;  // the stream closes as it goes out of scope
  }

  log_->info("Accepted audio connection from {}", peer.to_string());
  (void)accepted->stream.set_nonblocking(true);
  (void)accepted->stream.set_nodelay(true);
  inbound_.emplace(std::move(accepted->stream));
  inbound_peer_ = peer;
  receive_buffer_.clear();
  status_.frames_received = 0;
  status_.bytes_received = 0;
  last_accepted_sequence_.reset();
  last_telemetry_ms_ = 0;
  return true;
}

void AudioRuntime::read_and_deliver() {
  // Frames are taken out after every read, and a read never asks for more than the buffer may
  // still hold. Parsing only after draining the socket would let a legitimate maximal frame
  // plus the start of the next one overflow the buffer, and would report an oversized frame as
  // an overflow instead of by its header.
  while (inbound_) {
    const std::size_t room = kMaxAudioReceiveBufferBytes - receive_buffer_.size();
    if (room == 0) {
      // Unreachable while parsing keeps up (a full buffer holds a whole frame); kept so a
      // broken invariant closes the connection instead of growing without bound.
      fail_protocol(kBufferOverflowLog, kBufferOverflowText);
      return;
    }
    const auto block = std::span(read_block_).first(std::min(read_block_.size(), room));
    const auto count = inbound_->read(block);
    if (!count) {
      if (count.error().would_block()) {
        return;
      }
      log_->warn("Audio stream read error: {}", count.error().text());
      end_inbound_stream();
      return;
    }
    if (*count == 0) {
      log_->info("Audio stream disconnected");
      end_inbound_stream();
      return;
    }
    receive_buffer_.insert(receive_buffer_.end(), block.begin(),
                           block.begin() + static_cast<std::ptrdiff_t>(*count));
    parse_and_deliver(inbound_peer_);
  }
}

void AudioRuntime::parse_and_deliver(const net::SocketAddress& peer) {
  // Frames are parsed in place and delivered straight from the buffer; the consumed prefix is
  // removed once per read, so steady streaming neither allocates nor copies per frame.
  std::size_t offset = 0;
  while (true) {
    const auto input = std::span<const std::uint8_t>(receive_buffer_).subspan(offset);
    const AudioFrameParse parsed = parse_audio_frame(input);
    if (std::holds_alternative<AudioFrameNeedMore>(parsed)) {
      break;
    }
    if (const auto* error = std::get_if<AudioFrameError>(&parsed)) {
      if (*error == AudioFrameError::bad_magic) {
        fail_protocol(kBadMagicLog, kBadMagicText);
      } else {
        fail_protocol(kPayloadTooLargeLog, kPayloadTooLargeText);
      }
      return;  // the buffer is empty now; nothing more to remove
    }
    const auto& frame = std::get<ParsedAudioFrame>(parsed);
    offset += frame.consumed;
    if (auto decodable = check_audio_frame_decodable(frame.header); !decodable) {
      log_->warn("failed to decode audio frame: {}", decodable.error());
      continue;
    }
    deliver(AudioFramePacket{
        .peer = peer,
        .payload = frame.payload,
        .sequence = frame.header.sequence,
        .timestamp_ms = frame.header.timestamp_ms,
        .sample_rate = frame.header.sample_rate,
        .peak_level = frame.header.peak_level,
        .channels = frame.header.channels,
    });
  }
  receive_buffer_.erase(receive_buffer_.begin(),
                        receive_buffer_.begin() + static_cast<std::ptrdiff_t>(offset));
}

void AudioRuntime::deliver(const AudioFramePacket& packet) {
  if (last_accepted_sequence_ && packet.sequence <= *last_accepted_sequence_) {
    return;  // late or repeated; the phone numbers its chunks itself
  }
  const float gain = playback_gain(input_gain_percent_);
  if (auto queued =
          virtual_engine_.enqueue_pcm16(packet.payload, packet.sample_rate, packet.channels, gain);
      !queued) {
    log_->warn("failed to enqueue virtual playback audio: {}", queued.error());
  }
  if (local_playback_enabled_) {
    if (auto queued =
            local_engine_.enqueue_pcm16(packet.payload, packet.sample_rate, packet.channels, gain);
        !queued) {
      log_->warn("failed to enqueue local playback audio: {}", queued.error());
    }
  }

  const float peak =
      combined_peak_level(packet.peak_level, measured_peak_level(packet.payload, packet.channels));
  if (status_.frames_received == 0) {
    log_->info(
        "audio runtime received first TCP packet from {} sample_rate={} channels={} peak={:.4f}",
        packet.peer.to_string(), packet.sample_rate, packet.channels, peak);
  } else if (status_.frames_received < kVerboseFrameCount ||
             status_.frames_received % kFrameLogInterval == 0) {
    log_->info("audio runtime frame #{} peak={:.4f} bytes={}", status_.frames_received + 1, peak,
               packet.payload.size());
  }

  status_.transport_connected = true;
  status_.streaming = true;
  status_.frames_received += 1;
  status_.bytes_received += packet.payload.size();
  status_.last_sequence = packet.sequence;
  status_.last_timestamp_ms = packet.timestamp_ms;
  status_.last_peak_level = peak;
  last_accepted_sequence_ = packet.sequence;
  maybe_refresh_telemetry(packet.payload, packet.sample_rate, packet.channels, packet.timestamp_ms);
  status_.sample_rate = packet.sample_rate;
  status_.channels = packet.channels;
  status_.last_error.reset();
}

void AudioRuntime::end_inbound_stream() {
  inbound_.reset();
  status_.transport_connected = false;
  status_.streaming = false;
  clear_engines();
}

void AudioRuntime::fail_protocol(std::string_view log_line, std::string_view user_text) {
  log_->warn("{}", log_line);
  status_.last_error = std::string(user_text);
  inbound_.reset();
  receive_buffer_.clear();
  status_.transport_connected = false;
  status_.streaming = false;
}

void AudioRuntime::clear_engines() {
  virtual_engine_.clear();
  local_engine_.clear();
}

AudioStatus AudioRuntime::status() const {
  AudioStatus composed = status_;
  const playback::PlaybackSnapshot virtual_snapshot = virtual_engine_.snapshot();
  const playback::PlaybackSnapshot local_snapshot = local_engine_.snapshot();
  // Without a virtual device the monitor is what the user hears, so it is what we report.
  const bool report_local = !composed.virtual_device_name && local_playback_enabled_;
  const playback::PlaybackSnapshot& chosen = report_local ? local_snapshot : virtual_snapshot;

  composed.playback_active = chosen.active;
  composed.playback_buffered_frames = chosen.buffered_frames;
  composed.playback_frames_rendered = chosen.frames_rendered;
  composed.playback_underruns = chosen.underruns;
  composed.playback_dropped_frames = chosen.dropped_frames;
  composed.playback_sample_rate = chosen.sample_rate;
  composed.estimated_latency_ms = chosen.estimated_latency_ms;
  composed.playback_channels = chosen.channels;
  if (!composed.last_error) {
    composed.last_error = chosen.last_error;
  }
  composed.playback_target_latency_ms = kPlaybackTargetLatencyMs;
  composed.local_playback_enabled = local_playback_enabled_;
  composed.input_gain_percent = input_gain_percent_;
  if (local_playback_enabled_) {
    composed.local_playback_active = local_snapshot.active;
    if (!composed.last_error) {
      composed.last_error = local_snapshot.last_error;
    }
  } else {
    composed.local_playback_active = false;
  }
  return composed;
}

AudioStatus AudioRuntime::stop_stream() {
  if (outbound_) {
    log_->info("audio runtime stopping current stream");
    (void)outbound_->shutdown(net::Shutdown::Both);
    outbound_.reset();
  }
  inbound_.reset();
  receive_buffer_.clear();
  active_session_id_.reset();
  clear_engines();

  status_.transport_connected = false;
  status_.streaming = false;
  status_.last_sequence.reset();
  status_.last_timestamp_ms.reset();
  status_.last_peak_level = 0.0F;
  status_.dominant_frequency_hz = 0.0F;
  status_.spectrum_bands = silent_bands();
  last_telemetry_ms_ = 0;
  last_accepted_sequence_.reset();
  return status_;
}

void AudioRuntime::maybe_refresh_telemetry(std::span<const std::uint8_t> payload,
                                           std::uint32_t sample_rate, std::uint16_t channels,
                                           std::uint64_t timestamp_ms) {
  if (!spectrum_refresh_due(last_telemetry_ms_, timestamp_ms)) {
    return;
  }
  const SpectrumResult result = analyzer_.analyze(payload, sample_rate, channels);
  status_.spectrum_bands.assign(result.bands.begin(), result.bands.end());
  status_.dominant_frequency_hz = result.dominant_frequency_hz;
  last_telemetry_ms_ = timestamp_ms;
}

void AudioRuntime::shutdown_outbound_stream() {
  if (outbound_) {
    (void)outbound_->shutdown(net::Shutdown::Both);
  }
}

std::expected<void, net::NetError> AudioRuntime::start_outbound_stream(
    const net::SocketAddress& address, std::string session_id) {
  shutdown_outbound_stream();
  auto stream = net::TcpStream::connect_timeout(address, kAudioConnectTimeout);
  if (!stream) {
    return std::unexpected(stream.error());
  }
  (void)stream->set_nodelay(true);
  if (auto timeout = stream->set_write_timeout(kAudioWriteTimeout); !timeout) {
    return std::unexpected(timeout.error());
  }
  outbound_.emplace(std::move(*stream));
  active_session_id_ = std::move(session_id);

  // A new stream starts from zero; the device binding and the user's settings stay.
  AudioStatus fresh;
  fresh.virtual_device_name = std::move(status_.virtual_device_name);
  fresh.virtual_driver_issue = std::move(status_.virtual_driver_issue);
  fresh.virtual_driver_ready = status_.virtual_driver_ready;
  fresh.input_gain_percent = status_.input_gain_percent;
  fresh.local_playback_enabled = status_.local_playback_enabled;
  fresh.transport_connected = true;
  fresh.streaming = true;
  status_ = std::move(fresh);
  last_telemetry_ms_ = 0;
  return {};
}

std::expected<AudioStatus, std::string> AudioRuntime::send_frame(const OutboundAudioChunk& chunk) {
  if (!active_session_id_) {
    return std::unexpected(std::string(kNoAudioSessionText));
  }
  if (!outbound_) {
    return std::unexpected(std::string(kNoAudioConnectionText));
  }
  if (chunk.payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string(kChunkTooLargeText));
  }
  if (chunk.channels > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(std::string(kTooManyChannelsText));
  }

  AudioFrameHeader header;
  header.channels = static_cast<std::uint8_t>(chunk.channels);
  header.sample_rate = chunk.sample_rate;
  header.sequence = chunk.sequence;
  header.timestamp_ms = chunk.timestamp_ms;
  header.peak_level = chunk.peak_level;
  // One buffer, one write: the frame leaves as a unit, and the buffer's capacity is reused.
  send_buffer_.clear();
  if (auto appended = append_audio_frame(send_buffer_, header, chunk.payload); !appended) {
    return std::unexpected(std::string(kChunkTooLargeText));
  }
  if (auto written = outbound_->write_all(std::span<const std::uint8_t>(send_buffer_)); !written) {
    return std::unexpected(written.error().text());
  }

  status_.transport_connected = true;
  status_.streaming = true;
  status_.frames_sent += 1;
  status_.bytes_sent += chunk.payload.size();
  status_.last_sequence = chunk.sequence;
  status_.last_timestamp_ms = chunk.timestamp_ms;
  status_.last_peak_level = chunk.peak_level;
  maybe_refresh_telemetry(chunk.payload, chunk.sample_rate, chunk.channels, chunk.timestamp_ms);
  status_.sample_rate = chunk.sample_rate;
  status_.channels = chunk.channels;
  status_.last_error.reset();
  return status();
}

std::expected<void, std::string> AudioRuntime::auto_bind_virtual_device() {
  const auto devices = playback::get_output_devices();
  const auto found = std::find_if(devices.begin(), devices.end(), [](const auto& device) {
    return playback::is_virtual_driver_candidate(device.name);
  });
  virtual_engine_.clear();
  if (found == devices.end()) {
    virtual_engine_ = playback::PlaybackEngine{};
    status_.virtual_device_name.reset();
    status_.virtual_driver_ready = false;
    status_.virtual_driver_issue = virtual_driver_missing_issue();
    return std::unexpected(*status_.virtual_driver_issue);
  }
  auto engine = playback::PlaybackEngine::create(found->name, /*bypass=*/false);
  if (engine) {
    virtual_engine_ = std::move(*engine);
  } else {
    virtual_engine_ = playback::PlaybackEngine::with_failure(engine.error());
    status_.last_error = engine.error();
  }
  status_.virtual_device_name = found->name;
  status_.virtual_driver_ready = true;
  status_.virtual_driver_issue.reset();
  return {};
}

void AudioRuntime::set_virtual_output_device(std::optional<std::string> device_name) {
  virtual_engine_.clear();
  auto engine = playback::PlaybackEngine::create(device_name, /*bypass=*/false);
  if (engine) {
    virtual_engine_ = std::move(*engine);
  } else {
    virtual_engine_ = playback::PlaybackEngine::with_failure(engine.error());
    status_.last_error = engine.error();
  }
  if (!device_name) {
    status_.virtual_driver_ready = false;
    status_.virtual_driver_issue = virtual_driver_missing_issue();
  } else if (playback::is_virtual_driver_candidate(*device_name)) {
    status_.virtual_driver_ready = true;
    status_.virtual_driver_issue.reset();
  } else {
    status_.virtual_driver_ready = false;
    status_.virtual_driver_issue = not_virtual_driver_issue(*device_name);
  }
  status_.virtual_device_name = std::move(device_name);
}

AudioStatus AudioRuntime::set_local_playback_enabled(bool enabled) {
  local_engine_.clear();
  if (enabled) {
    auto engine = playback::PlaybackEngine::create(std::nullopt, /*bypass=*/true);
    if (engine) {
      local_engine_ = std::move(*engine);
    } else {
      local_engine_ = playback::PlaybackEngine::with_failure(engine.error());
      status_.last_error = engine.error();
    }
  } else {
    local_engine_ = playback::PlaybackEngine{};
  }
  local_playback_enabled_ = enabled;
  status_.local_playback_enabled = enabled;
  return status();
}

AudioStatus AudioRuntime::set_input_gain_percent(std::uint16_t percent) {
  input_gain_percent_ = clamp_input_gain_percent(percent);
  status_.input_gain_percent = input_gain_percent_;
  return status();
}

}  // namespace voxt::audio
