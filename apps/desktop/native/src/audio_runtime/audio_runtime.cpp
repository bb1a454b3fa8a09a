/*
 * Moves audio both ways for one device and keeps the figures its user interface shows. Incoming
 * audio arrives when step() runs the receiver, which calls back into audio_stream_accepted(),
 * audio_frame() and audio_stream_ended(); frames go on to the virtual output engine and, when
 * enabled, a local monitor engine. Outgoing audio needs install_outbound_stream() first, after
 * which send_frame() hands chunks to a queueing sender. Both directions write the same stored
 * status, and status() combines it with engine snapshots and a spectrum that is worked out only
 * when somebody asks.
 */
#include "voxt_audio_runtime/audio_runtime.hpp"

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <variant>

#include "voxt_audio_runtime/levels.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/pcm16.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::audio {

namespace {

using net::monotonic_ms;

// Both texts are shown to the user: "there is no audio session available yet" and "the audio
// channel count is outside the supported range". send_frame() returns them as its error.
constexpr std::string_view kNoAudioSessionText = "当前还没有可用的音频会话。";
constexpr std::string_view kTooManyChannelsText = "音频通道数超出支持范围。";

// The first frames of a connection and then every hundredth are logged, enough to see a
// stream start without a line per 10 ms of audio.
constexpr std::uint64_t kVerboseFrameCount = 20;
constexpr std::uint64_t kFrameLogInterval = 100;

// A full row of zero bands, so that a stopped stream shows a flat spectrum rather than an empty
// one.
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

AudioRuntime::AudioRuntime() : log_(logging::logger("audio_runtime")) {}

// create() returns the runtime by value inside std::expected, which needs the move constructor.
AudioRuntime::AudioRuntime(AudioRuntime&&) noexcept = default;
AudioRuntime& AudioRuntime::operator=(AudioRuntime&&) noexcept = default;
AudioRuntime::~AudioRuntime() = default;

// A mobile device gets a runtime without a receiver, on which step() does nothing while sending
// still works. For other roles a receiver that cannot open fails the whole creation.
std::expected<AudioRuntime, std::string> AudioRuntime::create(
    const protocol::DeviceInfo& local_device, net::SharedMediaPeerAddress media_peer,
    FrameUse use) {
  AudioRuntime runtime;
  if (local_device.role == protocol::DeviceRole::Mobile) {
    return runtime;  // a phone only sends
  }

  auto receiver = AudioReceiver::open(std::move(media_peer), runtime.log_, use);
  if (!receiver) {
    return std::unexpected(receiver.error());
  }
  runtime.receiver_.emplace(std::move(*receiver));
  return runtime;
}

// The time is read once so that both deadlines are measured from the same instant. The earlier one
// wins: the pending summary of suppressed enqueue warnings, or whatever the receiver waits for.
net::NextDue AudioRuntime::next_due() const {
  const auto now = monotonic_ms();
  net::NextDue due;
  if (const auto summary = enqueue_failures_.summary_due_at()) {
    due = net::due_in(*summary, now);
  }
  if (receiver_) {
    due = net::earliest(due, receiver_->next_due(now));
  }
  return due;
}

AudioStatus AudioRuntime::sync(media::MediaReceiver::Listener listener) {
  step(listener);
  return status();
}

void AudioRuntime::step(media::MediaReceiver::Listener listener) {
  if (receiver_) {
    const std::uint64_t now_ms = monotonic_ms();
    // Collects the count of warnings held back earlier before this pass can add new failures, so
    // the summary covers past frames only.
    if (const auto more = enqueue_failures_.take_suppressed(now_ms); more > 0) {
      log_->warn("{} more audio frame(s) failed to enqueue in the last second", more);
    }
    // Must be set before the receiver runs: audio_frame() is called from inside that step and uses
    // this time to rate-limit its warnings.
    now_ms_ = now_ms;
    // The runtime passes itself as the sink on each call, so its address is given afresh even
    // after it has been moved.
    receiver_->step(*this, now_ms, listener);
  }
}

void AudioRuntime::audio_stream_accepted() {
  // A new stream's figures are its own: nothing of the previous stream's shows in them.
  status_.frames_received = 0;
  status_.bytes_received = 0;
  status_.last_sequence.reset();
  status_.last_timestamp_ms.reset();
  status_.sample_rate = 0;
  status_.channels = 0;
  status_.last_error.reset();
  // Fills the bands with zeros, which the next line then empties: a new stream reports no bands
  // until its first spectrum is ready, whereas a stopped one keeps the flat row.
  clear_levels();
  status_.spectrum_bands.clear();
  virtual_engine_.reset_stream_counters();
  local_engine_.reset_stream_counters();
}

// Playback comes first and its failure does not stop the frame from being counted: a frame that
// neither engine takes still raises the received figures. Both engines share one warning limiter,
// which is consulted only after a failure, so successful frames use up none of its allowance.
void AudioRuntime::audio_frame(const AudioFramePacket& packet) {
  const float gain = playback_gain(input_gain_percent_);
  if (auto queued = virtual_engine_.enqueue_pcm16(packet.payload, packet.sample_rate,
                                                  packet.channels, gain, packet.timestamp_ms);
      !queued && enqueue_failures_.admit(now_ms_)) {
    log_->warn("failed to enqueue virtual playback audio: {}", queued.error());
  }
  if (local_playback_enabled_) {
    if (auto queued =
            local_engine_.enqueue_pcm16(packet.payload, packet.sample_rate, packet.channels, gain);
        !queued && enqueue_failures_.admit(now_ms_)) {
      log_->warn("failed to enqueue local playback audio: {}", queued.error());
    }
  }

  const float peak =
      combined_peak_level(packet.peak_level, measured_peak_level(packet.payload, packet.channels));
  if (status_.frames_received == 0) {
    log_->info(
        "audio runtime received first {} packet from {} sample_rate={} channels={} peak={:.4f}",
        packet.road, packet.peer.to_string(), packet.sample_rate, packet.channels, peak);
  } else if (status_.frames_received < kVerboseFrameCount ||
             status_.frames_received % kFrameLogInterval == 0) {
    // The counter still holds the number of earlier frames here, hence the + 1. The first frame
    // has its own message above, so this one appears for frames 2 to 20 and then 101, 201 and so
    // on.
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
  maybe_refresh_telemetry(packet.payload, packet.sample_rate, packet.channels, packet.timestamp_ms);
  status_.sample_rate = packet.sample_rate;
  status_.channels = packet.channels;
  // A frame that arrives clears an error left by an ended stream or a failed device change. An
  // engine's own error can still show, because status() falls back to it when this field is empty.
  status_.last_error.reset();
}

// An end without an error empties the engines at once. With an error the message is kept for the
// user and the audio already queued is left in place.
void AudioRuntime::audio_stream_ended(std::optional<std::string_view> user_error) {
  status_.transport_connected = false;
  status_.streaming = false;
  if (user_error) {
    status_.last_error = std::string(*user_error);  // the engines keep what they hold
  } else {
    clear_engines();
  }
}

void AudioRuntime::clear_engines() {
  virtual_engine_.clear();
  local_engine_.clear();
}

// Works on a copy, so engine figures never leak into the stored status. For last_error the stored
// one comes first, then that of the reported engine, then that of the local monitor if it is
// enabled.
AudioStatus AudioRuntime::status() const {
  AudioStatus composed = status_;
  settle_spectrum();
  // Until a frame has been analysed the cache is empty and the stored bands stand, either none or
  // the flat row from clear_levels().
  if (!spectrum_bands_.empty()) {
    composed.spectrum_bands = spectrum_bands_;
    composed.dominant_frequency_hz = dominant_frequency_hz_;
  }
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
  composed.low_latency_mode = low_latency_mode_;
  // Taken from the virtual engine even when the local one is reported above, since
  // virtual_engine_options() is where the low latency setting enters and the monitor is created in
  // bypass mode.
  if (low_latency_mode_) {
    composed.target_buffer_ms = virtual_snapshot.target_buffer_ms;
    composed.drift_ppm = virtual_snapshot.drift_ppm;
  }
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

// Ends both directions and forgets the session, so send_frame() refuses chunks until a new stream
// is installed. Frame and byte totals and the last error remain readable afterwards.
AudioStatus AudioRuntime::stop_stream() {
  ++outbound_generation_;
  if (sender_.has_stream()) {
    log_->info("audio runtime stopping current stream");
    sender_.close();
  }
  if (receiver_) {
    receiver_->close_stream();
  }
  active_session_id_.reset();
  clear_engines();

  status_.transport_connected = false;
  status_.streaming = false;
  status_.last_sequence.reset();
  status_.last_timestamp_ms.reset();
  clear_levels();
  return status_;
}

void AudioRuntime::clear_levels() {
  status_.last_peak_level = 0.0F;
  status_.dominant_frequency_hz = 0.0F;
  status_.spectrum_bands = silent_bands();
  reset_spectrum();
  last_telemetry_ms_ = 0;
}

// Keeps a copy of the payload for later analysis instead of analysing here, which keeps the cost
// off the audio path. A newer frame overwrites one that was not yet read, so if three refreshes
// pass between two status() calls, only the third is analysed. Whether a refresh is due is judged
// by the stream's own timestamps, not the local clock.
void AudioRuntime::maybe_refresh_telemetry(std::span<const std::uint8_t> payload,
                                           std::uint32_t sample_rate, std::uint16_t channels,
                                           std::uint64_t timestamp_ms) {
  if (!spectrum_refresh_due(last_telemetry_ms_, timestamp_ms)) {
    return;
  }
  if (!pending_spectrum_) {
    pending_spectrum_.emplace();
  }
  pending_spectrum_->payload.assign(payload.begin(), payload.end());
  pending_spectrum_->sample_rate = sample_rate;
  pending_spectrum_->channels = channels;
  last_telemetry_ms_ = timestamp_ms;
}

// Const so that status() can call it, yet it fills the cached bands and consumes the pending
// payload. Concurrent status() calls therefore need outside locking. With nothing pending the
// previous result stays valid and is reported again.
void AudioRuntime::settle_spectrum() const {
  if (!pending_spectrum_) {
    return;
  }
  const SpectrumResult result = analyzer_.analyze(
      pending_spectrum_->payload, pending_spectrum_->sample_rate, pending_spectrum_->channels);
  spectrum_bands_.assign(result.bands.begin(), result.bands.end());
  dominant_frequency_hz_ = result.dominant_frequency_hz;
  pending_spectrum_.reset();
}

void AudioRuntime::reset_spectrum() {
  pending_spectrum_.reset();
  spectrum_bands_.clear();
  dominant_frequency_hz_ = 0.0F;
}

// Unlike stop_stream(), this leaves the session id and the status alone. A later send_frame()
// therefore passes the session check and is decided by whether the sender has a stream.
void AudioRuntime::shutdown_outbound_stream() {
  ++outbound_generation_;
  sender_.close();
}

std::expected<void, net::NetError> AudioRuntime::install_outbound_stream(net::TcpStream stream,
                                                                         std::string session_id) {
  ++outbound_generation_;
  // A failed install returns before the session id and status are touched, though the generation
  // has already advanced.
  if (auto installed = sender_.install(std::move(stream)); !installed) {
    return installed;
  }
  active_session_id_ = std::move(session_id);

  // A new stream starts from zero; the device binding and the user's settings stay.
  AudioStatus fresh;
  // The strings are moved out of the old status, which is safe only because it is replaced as a
  // whole below. A field not carried over here falls back to its default, so a new lasting setting
  // has to be added to this list.
  fresh.virtual_device_name = std::move(status_.virtual_device_name);
  fresh.virtual_driver_issue = std::move(status_.virtual_driver_issue);
  fresh.virtual_driver_ready = status_.virtual_driver_ready;
  fresh.input_gain_percent = status_.input_gain_percent;
  fresh.local_playback_enabled = status_.local_playback_enabled;
  fresh.transport_connected = true;
  fresh.streaming = true;
  status_ = std::move(fresh);
  reset_spectrum();
  last_telemetry_ms_ = 0;
  return {};
}

// Queues one chunk for the sender. The size and channel checks run before anything is queued or
// counted, so a refused chunk leaves the status unchanged.
std::expected<AudioStatus, std::string> AudioRuntime::send_frame(const OutboundAudioChunk& chunk) {
  if (!active_session_id_) {
    return std::unexpected(std::string(kNoAudioSessionText));
  }
  if (!sender_.has_stream()) {
    return std::unexpected(std::string(kNoAudioConnectionText));
  }
  if (chunk.payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(std::string(kChunkTooLargeText));
  }
  // The header stores the channel count in eight bits. Without this check 256 channels would be
  // narrowed to 0 by the cast below.
  if (chunk.channels > std::numeric_limits<std::uint8_t>::max()) {
    return std::unexpected(std::string(kTooManyChannelsText));
  }

  AudioFrameHeader header;
  header.channels = static_cast<std::uint8_t>(chunk.channels);
  header.sample_rate = chunk.sample_rate;
  header.sequence = chunk.sequence;
  header.timestamp_ms = chunk.timestamp_ms;
  header.peak_level = chunk.peak_level;
  auto queued = sender_.send(header, chunk.payload);
  if (!queued) {
    // Only a lost connection changes the status. If the sender still has its stream, the error
    // concerns this chunk alone and goes back to the caller.
    if (!sender_.has_stream()) {
      // The writer ended the connection (and logged why) since the last send.
      status_.transport_connected = false;
      status_.streaming = false;
      status_.last_error = queued.error();
    }
    return std::unexpected(std::move(queued.error()));
  }
  const std::uint64_t now_ms = monotonic_ms();
  if (const auto more = outbound_drops_.take_suppressed(now_ms); more > 0) {
    log_->warn("{} more audio block(s) dropped from the full send queue in the last second", more);
  }
  if (queued->dropped_oldest && outbound_drops_.admit(now_ms)) {
    log_->warn(
        "audio send queue full ({} blocks): dropped the oldest, {} dropped on this connection",
        kAudioQueueBlocks, sender_.stats().dropped);
  }

  status_.transport_connected = true;
  status_.streaming = true;
  // Counts chunks accepted into the queue, not chunks written to the network: one that is later
  // dropped as the oldest stays in the total.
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

// Binds the first device whose name qualifies. An error is returned only when there is none; if
// the device exists but its engine cannot be created, the call succeeds, the device stays bound
// and the failure appears in last_error.
std::expected<void, std::string> AudioRuntime::auto_bind_virtual_device(
    std::span<const playback::AudioDeviceInfo> devices) {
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
  auto engine = playback::PlaybackEngine::create(found->name, virtual_engine_options());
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

// Records that an output was chosen explicitly, which auto_bind_virtual_device() does not do. A
// device that is not the virtual driver is still used for playback, but is marked not ready with
// the reason. No name also counts as a choice and reports the driver as missing.
void AudioRuntime::set_virtual_output_device(std::optional<std::string> device_name) {
  virtual_output_chosen_ = true;
  virtual_engine_.clear();
  auto engine = playback::PlaybackEngine::create(device_name, virtual_engine_options());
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
  // Moved last because the checks above still read the name.
  status_.virtual_device_name = std::move(device_name);
}

// Enabling again while already on rebuilds the engine from scratch. The monitor is switched on
// even if its engine fails, so that status() can report the engine's error.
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

AudioStatus AudioRuntime::set_low_latency_mode(bool enabled) {
  // Returning early on an unchanged value avoids rebuilding a running engine and losing the audio
  // it holds.
  if (enabled == low_latency_mode_) {
    return status();
  }
  low_latency_mode_ = enabled;
  // Without a worker there is nothing to rebuild: the new mode is picked up through
  // virtual_engine_options() when an engine is next created. That is also why the flag is set
  // before this point.
  if (virtual_engine_.has_worker()) {
    // Named or the default output, as it was chosen; the new engine opens its stream when
    // the next frame comes.
    const std::optional<std::string> device = status_.virtual_device_name;
    // The old engine is destroyed before its successor is created, so the two never hold the same
    // device together.
    virtual_engine_ = playback::PlaybackEngine{};
    auto engine = playback::PlaybackEngine::create(device, virtual_engine_options());
    if (engine) {
      virtual_engine_ = std::move(*engine);
    } else {
      virtual_engine_ = playback::PlaybackEngine::with_failure(engine.error());
      status_.last_error = engine.error();
    }
  }
  return status();
}

playback::EngineOptions AudioRuntime::virtual_engine_options() const {
  return playback::EngineOptions{.bypass = false, .low_latency = low_latency_mode_};
}

AudioStatus AudioRuntime::set_input_gain_percent(std::uint16_t percent) {
  // The clamped value is kept twice: audio_frame() takes the gain from the member, starting with
  // the next frame, while install_outbound_stream() carries over the copy in the status.
  input_gain_percent_ = clamp_input_gain_percent(percent);
  status_.input_gain_percent = input_gain_percent_;
  return status();
}

}  // namespace voxt::audio
