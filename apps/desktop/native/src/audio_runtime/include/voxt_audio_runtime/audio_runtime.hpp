// The audio runtime: one per process, holding the role its device plays.
//   desktop / headless host: an `AudioReceiver` (listener on TCP 38219, one inbound stream
//     from the media peer) whose frames go to the virtual and local playback engines;
//   phone: an `AudioSender`, one outbound connection that carries one frame per send call;
//     the connection's writer thread does the writing, the send call only queues.
// Both roles share the status record the commands report. No call waits for the network: the
// phone's connection is made outside (`connect_audio_stream`, without any lock held) and
// installed here. The owner serialises every call with one mutex; `sync` is meant to be called
// every 5 ms.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_audio_runtime/audio_receiver.hpp"
#include "voxt_audio_runtime/audio_sender.hpp"
#include "voxt_audio_runtime/audio_spectrum.hpp"
#include "voxt_audio_runtime/audio_status.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_playback/playback_engine.hpp"
#include "voxt_protocol/types.hpp"

namespace spdlog {
class logger;
}

namespace voxt::audio {

// The virtual driver's playback device (a null sink) and the microphone that meeting apps list
// (a remap source on the sink's monitor).
inline constexpr std::string_view kVirtualDriverDeviceName = "Voxtrel Virtual Microphone";
inline constexpr std::string_view kVirtualMicrophoneSourceName = "Voxtrel Microphone";

// One phone-side chunk, already decoded from Base64 by the caller.
struct OutboundAudioChunk {
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  float peak_level = 0.0F;
  std::span<const std::uint8_t> payload;
};

// "{device} was not detected. …" with the virtual driver's device name.
std::string virtual_driver_missing_issue();
// "Current output device `{name}` is not {device}. …"
std::string not_virtual_driver_issue(std::string_view device_name);

class AudioRuntime : private AudioReceiverEvents {
 public:
  // Opens the listener unless `local_device` is a phone. Errors are the user texts
  // "无法启动音频服务：…".
  static std::expected<AudioRuntime, std::string> create(const protocol::DeviceInfo& local_device,
                                                         net::SharedMediaPeerAddress media_peer,
                                                         FrameUse use = FrameUse::played);

  AudioRuntime(AudioRuntime&&) noexcept;
  AudioRuntime& operator=(AudioRuntime&&) noexcept;
  ~AudioRuntime();

  // Accept, read, parse and deliver without blocking. Never fails: problems are logged and,
  // for protocol errors, shown as lastError.
  // `listener` quiet: the owner's wait saw no connection waiting (see MediaReceiver).
  void step(media::MediaReceiver::Listener listener = media::MediaReceiver::Listener::may_be_ready);
  // `step`, then `status()`.
  AudioStatus sync(
      media::MediaReceiver::Listener listener = media::MediaReceiver::Listener::may_be_ready);
  // The base record completed from the engines' snapshots.
  AudioStatus status() const;
  // Closes both connections and resets the stream state; returns the base record. The
  // listener stays open and the counters are kept.
  AudioStatus stop_stream();
  // Keeps a block for spectrumBands and dominantFrequencyHz at most once per 80 ms of sender
  // time; the next composed status works the spectrum out.
  void maybe_refresh_telemetry(std::span<const std::uint8_t> payload, std::uint32_t sample_rate,
                               std::uint16_t channels, std::uint64_t timestamp_ms);

  // Phone side. Closes the current outbound connection (what the socket takes at once still
  // goes out); the session id and status stay until a new stream is installed.
  void shutdown_outbound_stream();
  // Phone side: takes a stream connected by `connect_audio_stream`, hands it to a new writer
  // (closing the previous connection), keeps the session id and resets the base status for
  // the new stream. On failure nothing is kept and the base status is untouched.
  std::expected<void, net::NetError> install_outbound_stream(net::TcpStream stream,
                                                             std::string session_id);
  // Phone side: changes whenever the outbound stream is shut down, stopped or replaced. A
  // caller that connects outside the lock reads it before and installs only if it is unchanged,
  // so a stop or a newer start in the meantime wins.
  std::uint64_t outbound_generation() const { return outbound_generation_; }
  // Phone side: encodes one frame and queues it for the writer; never waits. Errors are the
  // user texts of the send path, or the text of the write error that ended the connection
  // since the previous call (reported once; the connection is then closed, transportConnected
  // false, and later calls get "当前没有可用的音频连接。"). frames_sent and bytes_sent count
  // the frames queued; the writer's own counters are in `outbound_stats`.
  std::expected<AudioStatus, std::string> send_frame(const OutboundAudioChunk& chunk);
  // Phone side: blocks written, dropped from the full queue and waiting, for the current (or
  // last) connection.
  AudioWriterStats outbound_stats() const { return sender_.stats(); }

  // Binds the virtual engine to the first virtual driver device of `devices`. The caller
  // lists the devices (`playback::get_output_devices`) before it takes the runtime's lock:
  // that query waits for the audio server, which may hang, while the lock serves sync.
  std::expected<void, std::string> auto_bind_virtual_device(
      std::span<const playback::AudioDeviceInfo> devices);
  // Replaces the virtual engine with one for `device_name` (nullopt: the default output).
  void set_virtual_output_device(std::optional<std::string> device_name);
  // Whether set_virtual_output_device has run: the user's choice, which the start-up binding
  // (it lists the devices first, without the lock) must not overwrite.
  bool virtual_output_chosen() const { return virtual_output_chosen_; }
  // Replaces the local monitor engine (bypass, default output) or empties its slot.
  AudioStatus set_local_playback_enabled(bool enabled);
  // Clamped to 100..200; reaches the engines with the next delivered frame.
  AudioStatus set_input_gain_percent(std::uint16_t percent);
  // The virtual engine's low-latency mode (the monitor keeps playing as it is). Changing it
  // replaces the virtual engine: what it held is dropped, and the next frame opens a stream
  // with the mode's queue.
  AudioStatus set_low_latency_mode(bool enabled);

  bool listener_active() const { return receiver_ && receiver_->port().has_value(); }
  std::uint16_t bound_port() const { return receiver_ ? receiver_->port().value_or(0) : 0; }
  bool has_inbound_stream() const { return receiver_ && receiver_->has_stream(); }
  // What the sync loop waits on between steps: the listener, the inbound stream and the
  // browser phone's inbox, -1 where there is none (a phone has none).
  std::array<int, 3> wait_handles() const {
    return receiver_ ? receiver_->wait_handles() : std::array<int, 3>{-1, -1, -1};
  }
  // Desktop: a browser phone's frames come through `inbox`, each handled as a frame of the TCP
  // stream; a new connection's first frame starts a stream, its end item ends it. Ignored on a
  // phone.
  void set_media_inbox(std::shared_ptr<message_peer::MediaInbox> inbox) {
    if (receiver_) {
      receiver_->set_inbox(std::move(inbox));
    }
  }
  // When the next step is due without a socket becoming ready (a log summary); nullopt when
  // only the sockets can bring work.
  net::NextDue next_due() const;
  bool has_outbound_stream() const { return sender_.has_stream(); }
  std::size_t buffered_bytes() const { return receiver_ ? receiver_->buffered_bytes() : 0; }
  const std::optional<std::string>& active_audio_session_id() const { return active_session_id_; }
  const AudioStatus& base_status() const { return status_; }
  const playback::PlaybackEngine& virtual_engine() const { return virtual_engine_; }
  const playback::PlaybackEngine& local_engine() const { return local_engine_; }

 private:
  AudioRuntime();

  void audio_stream_accepted() override;
  void audio_frame(const AudioFramePacket& packet) override;
  void audio_stream_ended(std::optional<std::string_view> user_error) override;
  void clear_engines();
  // The levels of what sounds now (peak, spectrum, dominant frequency) back to silence.
  void clear_levels();

  AudioStatus status_;
  std::optional<std::string> active_session_id_;
  playback::PlaybackEngine virtual_engine_;
  bool virtual_output_chosen_ = false;  // see virtual_output_chosen()
  playback::PlaybackEngine local_engine_;
  std::uint64_t last_telemetry_ms_ = 0;
  std::uint64_t now_ms_ = 0;               // the monotonic time of the current sync step
  std::optional<AudioReceiver> receiver_;  // desktop role
  AudioSender sender_;                     // phone role
  std::uint64_t outbound_generation_ = 0;  // see outbound_generation()
  std::uint16_t input_gain_percent_ = kDefaultInputGainPercent;
  bool low_latency_mode_ = false;
  playback::EngineOptions virtual_engine_options() const;
  bool local_playback_enabled_ = false;

  // The spectrum is worked out when a status is composed, from the newest block due for one:
  // while nobody looks (no page open), none is computed.
  struct PendingSpectrum {
    std::vector<std::uint8_t> payload;
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
  };
  void settle_spectrum() const;
  void reset_spectrum();
  mutable std::optional<PendingSpectrum> pending_spectrum_;
  mutable SpectrumAnalyzer analyzer_;
  mutable std::vector<float> spectrum_bands_;  // the last worked out; empty before any
  mutable float dominant_frequency_hz_ = 0.0F;
  logging::LogRateLimiter enqueue_failures_;
  logging::LogRateLimiter outbound_drops_;  // blocks dropped from the phone's full send queue
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace voxt::audio
