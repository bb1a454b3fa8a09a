/*
 * Starting audio runs in two locked phases around an unlocked connect: the first produces a plan
 * with the session id, target and outbound generation, and the second compares session and
 * generation with that plan before it installs the stream. The other commands are single passes
 * over the same runtimes. Where several locks are held together, they are taken in the order
 * connection, control, audio, and new code here must keep it. Notices to the desktop go through
 * the control peer; a lost one is tolerated when starting or stopping, is returned when reporting
 * frame metadata, and fails the session when muting.
 */
#include "voxt_commands/media_commands.hpp"

#include <algorithm>

#include "command_texts.hpp"
#include "voxt_commands/base64.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/qr_uri.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands {

namespace {

using protocol::SessionState;

constexpr std::string_view kSessionNotReadyText = "当前会话尚未建立，暂时不能启动音频流。";
constexpr std::string_view kNoAudioTargetText = "当前没有可用于音频传输的工作站信息。";
constexpr std::string_view kAudioStartOvertakenText = "音频流在连接期间已被停止或重新启动。";
constexpr std::string_view kMuteNotSyncedText = "静音状态没有成功同步到对端，请重新连接。";
// Reached only when the selected desktop is a known candidate without an IPv4 address and no
// control peer exists to supply one.
constexpr std::string_view kFallbackHost = "127.0.0.1";
constexpr std::string_view kControlPeerLabel = "control-peer";

// The function-local static creates the logger on first use, once even with several threads,
// rather than during static initialisation.
const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}
const std::shared_ptr<spdlog::logger>& audio_log() {
  static const auto logger = logging::logger("audio_runtime");
  return logger;
}

// The port keeps its default unless the candidate announces another. The label serves log lines
// only; the connection depends on host and port.
struct AudioTarget {
  std::string host;
  std::uint16_t port = kDefaultAudioPort;
  std::string label;
};

// Prefers the selected discovery candidate and falls back to the control peer. A candidate without
// IPv4 but with audio port 40000 gives the peer's IP and port 40000; with no matching candidate,
// the same peer gives its IP and the default port, because only a candidate carries an announced
// one.
std::expected<AudioTarget, std::string> choose_audio_target(const core::CoreSnapshot& snapshot,
                                                            control::ControlRuntime& control) {
  const auto* peer = control.peer();
  const auto& selected = snapshot.session.selected_device_id;
  const auto& candidates = snapshot.discovery.candidates;
  // With nothing selected this is the end iterator, the same result as a failed search, so one
  // test below covers both cases.
  const auto candidate =
      selected ? std::ranges::find_if(
                     candidates, [&](const auto& c) { return c.device.device_id == *selected; })
               : candidates.end();

  if (candidate != candidates.end()) {
    AudioTarget target;
    const auto& ipv4 = candidate->network.ipv4;
    if (ipv4 && !ipv4->empty()) {
      target.host = *ipv4;
    } else if (peer != nullptr) {
      target.host = peer->address().ip().to_string();
    } else {
      target.host = kFallbackHost;
    }
    // An announced port of 0 counts as not given and leaves the default in place.
    if (candidate->services && candidate->services->audio_port != 0) {
      target.port = candidate->services->audio_port;
    }
    target.label = candidate->device.device_name;
    return target;
  }
  if (peer != nullptr) {
    const auto ip = peer->address().ip().to_string();
    log()->warn("start_audio_stream missing discovery candidate; falling back to control peer {}",
                ip);
    return AudioTarget{ip, kDefaultAudioPort, std::string(kControlPeerLabel)};
  }
  log()->warn("start_audio_stream missing audio candidate; selected={} candidates={}",
              logging::optional_text(selected), candidates.size());
  return std::unexpected(std::string(kNoAudioTargetText));
}

// The caller must hold the control lock for the whole call, since the peer pointer is taken from
// the runtime and used here. A missing peer is an ordinary error, which each caller weighs for
// itself.
std::expected<void, std::string> send_to_peer(control::ControlRuntime& control,
                                              protocol::PeerMessage message) {
  auto* peer = control.peer();
  if (peer == nullptr) {
    return std::unexpected(std::string(kNoControlPeerText));
  }
  return peer->send(protocol::Envelope::make(net::wall_clock_ms(), std::move(message)));
}

// The session audio may start for, or the text the command answers when there is none.
std::expected<std::string, std::string> live_session_id(const core::CoreSnapshot& snapshot) {
  // Muted counts as live, so a stream can be opened, or finish connecting, while the session is
  // muted.
  if (snapshot.session.state != SessionState::Connected &&
      snapshot.session.state != SessionState::Muted) {
    return std::unexpected(std::string(kSessionNotReadyText));
  }
  if (!snapshot.session.session_id) {
    return std::unexpected(std::string(kNoSessionIdText));
  }
  return *snapshot.session.session_id;
}

// What start_audio_stream settles under the locks before it connects without them.
struct AudioConnectPlan {
  std::string session_id;
  AudioTarget target;
  net::SocketAddress address;
  std::uint64_t generation = 0;  // the audio runtime's outbound generation after the shutdown
};

// Serves both a failed connect and a failed install; the port in the firewall hint is the one
// actually tried.
std::string connect_failure_text(const AudioConnectPlan& plan, const net::NetError& error) {
  return "音频 TCP 连接 " + plan.address.to_string() + " 失败: " + error.text() +
         "（请确认电脑端已打开且防火墙放行 " + std::to_string(plan.target.port) + "）";
}

// Under connection, control and audio: checks the session, picks the target and closes the
// current outbound stream.
std::expected<AudioConnectPlan, std::string> plan_audio_connect(AppState& state) {
  auto manager = state.connection.lock();
  auto control = state.control.lock();
  const auto snapshot = manager->snapshot();
  auto session_id = live_session_id(snapshot);
  if (!session_id) {
    return std::unexpected(session_id.error());
  }
  auto target = choose_audio_target(snapshot, *control);
  if (!target) {
    return std::unexpected(target.error());
  }
  log()->info("start_audio_stream connecting session `{}` to {}:{} via `{}`",
              logging::escaped(*session_id), logging::escaped(target->host), target->port,
              logging::escaped(target->label));
  auto address = net::SocketAddress::parse(target->host + ":" + std::to_string(target->port));
  if (!address) {
    return std::unexpected(address.error().text());
  }
  // Each check that can refuse the start comes before this point, so a refusal leaves the running
  // stream untouched. From here on the old stream is closed, even if the new connect then fails.
  auto audio = state.audio->lock();
  audio->shutdown_outbound_stream();
  // Read after the shutdown and under the same audio lock, so this start's own shutdown is not
  // mistaken for an interruption. If 5 is recorded here and a stop moves the generation to 6
  // during the connect, the later comparison fails.
  return AudioConnectPlan{std::move(*session_id), std::move(*target), *address,
                          audio->outbound_generation()};
}

}  // namespace

// The payload's sample rate, channels and frame size play no part in connecting; they reach the
// desktop only in the AudioStreamStart message.
std::expected<audio::AudioStatus, std::string> start_audio_stream(
    AppState& state, const StartAudioStreamPayload& payload) {
  auto plan = plan_audio_connect(state);
  if (!plan) {
    return std::unexpected(plan.error());
  }
  // Up to 2 s with no lock held: the sync loops, polls, sends and stops go on meanwhile.
  auto stream = audio::connect_audio_stream(plan->address);
  if (!stream) {
    return std::unexpected(connect_failure_text(*plan, stream.error()));
  }

  // All three locks stay held until the return, so no stop or disconnect can slip in between the
  // checks below and the install.
  auto manager = state.connection.lock();
  auto control = state.control.lock();
  auto audio = state.audio->lock();
  // The new connection serves only the session it was made for, and only if no stop or newer
  // start came while it was being made; otherwise it is closed unused.
  const auto snapshot = manager->snapshot();
  auto session_id = live_session_id(snapshot);
  if (!session_id || *session_id != plan->session_id) {
    log()->info("start_audio_stream: session `{}` ended while connecting; connection dropped",
                logging::escaped(plan->session_id));
    // A live session with a different id gets the not-ready text; with no live session, the reason
    // found by live_session_id is returned.
    return std::unexpected(session_id ? std::string(kSessionNotReadyText) : session_id.error());
  }
  if (audio->outbound_generation() != plan->generation) {
    log()->info("start_audio_stream: stopped or restarted while connecting; connection dropped");
    return std::unexpected(std::string(kAudioStartOvertakenText));
  }
  if (auto installed = audio->install_outbound_stream(std::move(*stream), *session_id);
      !installed) {
    return std::unexpected(connect_failure_text(*plan, installed.error()));
  }
  audio_log()->info("audio runtime connected to `{}` at {} for session `{}`",
                    logging::escaped(plan->target.label), plan->address.to_string(),
                    logging::escaped(*session_id));

  const protocol::AudioStreamConfig config{protocol::AudioCodec::Pcm16le, payload.sample_rate,
                                           payload.channels, payload.frame_size};
  // Sent only once the stream is installed. A failure is logged and the command still succeeds,
  // because the audio connection itself is up.
  if (auto sent = send_to_peer(*control, protocol::AudioStreamStart{*session_id, config}); !sent) {
    log()->warn("AudioStreamStart control notify failed: {}", sent.error());
  }
  log()->info("start_audio_stream transport ready for session `{}`", logging::escaped(*session_id));
  return audio->status();
}

audio::AudioStatus stop_audio_stream(AppState& state,
                                     const std::optional<StopAudioStreamPayload>& payload) {
  // The connection lock is a temporary released at the end of this statement; the copied id is
  // used afterwards without it.
  const auto session_id = state.connection.lock()->session().session_id;
  auto control = state.control.lock();
  auto audio = state.audio->lock();
  // The stream stops first and its status is kept as the result, so neither a missing session id
  // nor a failed notice changes what the caller gets.
  auto stopped = audio->stop_stream();
  if (session_id) {
    std::optional<std::string> reason = payload ? payload->reason : std::nullopt;
    (void)send_to_peer(*control, protocol::AudioStreamStop{*session_id, std::move(reason)});
  }
  return stopped;
}

std::expected<audio::AudioStatus, std::string> send_audio_chunk(
    AppState& state, const SendAudioChunkPayload& payload) {
  // Decoding happens before the audio lock is taken, so a large chunk does not hold up other audio
  // calls and malformed Base64 never reaches the runtime.
  auto bytes = decode_base64(payload.payload_base64);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  const audio::OutboundAudioChunk chunk{payload.sequence, payload.timestamp_ms, payload.sample_rate,
                                        payload.channels, payload.peak_level,   *bytes};
  return state.audio->lock()->send_frame(chunk);
}

std::expected<void, std::string> report_audio_frame_meta(AppState& state,
                                                         const SendAudioChunkPayload& payload) {
  // Only a session id is required here; neither the session state nor an open audio stream is
  // checked.
  const auto session_id = state.connection.lock()->session().session_id;
  if (!session_id) {
    return std::unexpected(std::string(kNoSessionIdText));
  }
  auto control = state.control.lock();
  // The size counts Base64 characters, not audio bytes: 1920 bytes of PCM are reported as 2560.
  const protocol::AudioFrameMeta meta{*session_id, payload.sequence, payload.timestamp_ms,
                                      payload.payload_base64.size(), protocol::AudioCodec::Pcm16le};
  return send_to_peer(*control, protocol::AudioFrameMetaMessage{meta});
}

std::expected<core::CoreSnapshot, std::string> toggle_mute(AppState& state) {
  auto manager = state.connection.lock();
  auto control = state.control.lock();
  // The flag is read and inverted under one lock, so two quick calls toggle twice instead of both
  // setting the same value. The envelope returned is what the desktop must receive to match.
  auto envelope = manager->set_muted(net::wall_clock_ms(), !manager->session().muted);
  if (!envelope) {
    return std::unexpected(envelope.error().text());
  }
  auto* peer = control->peer();
  auto sent =
      peer != nullptr
          ? peer->send(*envelope)
          : std::expected<void, std::string>(std::unexpected(std::string(kNoControlPeerText)));
  // The local flag has already changed by now, so an undelivered message would leave the two sides
  // disagreeing; the session is failed instead. It records the fixed user text with the send error
  // as detail, while the caller receives the send error alone.
  if (!sent) {
    manager->fail_with_error(protocol::ErrorPayload{
        protocol::ErrorCode::Internal, std::string(kMuteNotSyncedText), true, sent.error()});
    return std::unexpected(sent.error());
  }
  return manager->snapshot();
}

}  // namespace voxt::commands
