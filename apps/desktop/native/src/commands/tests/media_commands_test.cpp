// Media commands of a real phone-role state. Audio targets are raw listeners on chosen
// loopback addresses (127.0.0.2 is loopback too), so a test sees which host and port the
// phone picked; the real desktop's audio runtime shows frames arriving; a scripted desktop
// shows the control lines. A listener whose accept queue is full stands for a desktop that
// is slow to answer: the kernel drops the connection's SYNs until the queue has room.
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <thread>

#include "command_fixture.hpp"
#include "voxt_commands/base64.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The 960-byte PCM buffers in these tests match this configuration: 480 samples of 16 bits on one
// channel, which is 10 ms at 48000 Hz.
const StartAudioStreamPayload kStart{48000, 1, 480};

// An audio endpoint: accepts connections and reads raw bytes.
class RawAudioSink {
 public:
  // Port 0 lets the kernel pick a free port, which port() then reports. The bind result is
  // dereferenced unchecked, so the address has to be available on the machine.
  explicit RawAudioSink(net::IpAddress ip, std::uint16_t port = 0)
      : listener_(*net::TcpListener::bind(net::SocketAddress(ip, port))) {}
  std::uint16_t port() const { return *listener_.port(); }

  // A small receive buffer for the connections still to come, so that a reader that stops
  // reading fills the phone's socket after a few frames.
  void shrink_receive_buffer() {
    // Accepted sockets inherit the buffer size from the listener, so this has to be called before
    // the phone connects. A connection that already exists keeps its own size.
    const int bytes = 4096;
    ASSERT_EQ(::setsockopt(listener_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes),
              0);
  }

  // The next accepted connection (the listener's queue holds it once the phone connected).
  net::TcpStream accept() {
    auto accepted = listener_.accept();
    EXPECT_TRUE(accepted);
    (void)accepted->stream.set_read_timeout(5000ms);
    // The timeout turns a missing frame into a short read after five seconds, so a broken test
    // fails instead of hanging.
    return std::move(accepted->stream);
  }

 private:
  net::TcpListener listener_;
};

// Collects `count` bytes over as many reads as it takes, since TCP may deliver a frame in pieces.
// At the end of the stream, on an error or on a timeout it returns just the bytes received so far,
// so callers have to compare the size.
std::vector<std::uint8_t> read_exactly(net::TcpStream& stream, std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  std::size_t got = 0;
  while (got < count) {
    auto n = stream.read(std::span(bytes).subspan(got));
    if (!n || *n == 0) {
      bytes.resize(got);
      break;
    }
    got += *n;
  }
  return bytes;
}

// One 10 ms block of silence except for its first sample, which is 1 in little-endian order. The
// 960 bytes become 1280 base64 characters without padding.
std::string pcm_base64() {
  std::array<std::uint8_t, 960> pcm{};
  pcm[0] = 0x01;
  return encode_base64(pcm);
}

// Builds a valid frame that is recognised by its sequence number. Timestamps advance by 10 ms per
// frame, as the block length asks for, and the text is encoded only once for all calls.
SendAudioChunkPayload chunk(std::uint64_t sequence) {
  static const std::string kPcm = pcm_base64();
  return SendAudioChunkPayload{sequence, sequence * 10, 48000, 1, 0.1F, kPcm};
}

// The sequences of the frames `stream` delivers until one carries `last` or it ends.
std::vector<std::uint64_t> read_sequences(net::TcpStream& stream, std::uint64_t last) {
  std::vector<std::uint64_t> sequences;
  std::vector<std::uint8_t> bytes;
  // When `last` never arrives, the loop still ends, because read_exactly comes back short at the
  // end of the stream or after the read timeout.
  while (sequences.empty() || sequences.back() != last) {
    const auto parsed = audio::parse_audio_frame(bytes);
    if (const auto* frame = std::get_if<audio::ParsedAudioFrame>(&parsed)) {
      sequences.push_back(frame->header.sequence);
      bytes.clear();  // read_exactly never reads past a frame
      continue;
    }
    // Anything that is neither a whole frame nor a request for more bytes means the reader has
    // lost the frame boundaries, and no later sequence number could be relied on.
    const auto* need = std::get_if<audio::AudioFrameNeedMore>(&parsed);
    if (need == nullptr) {
      ADD_FAILURE() << "misaligned audio stream";
      break;
    }
    // `needed` counts from the start of the frame, so the bytes already held are subtracted.
    // Asking for exactly the rest keeps the next frame's bytes in the socket, which is why the
    // buffer can simply be cleared after each frame.
    const auto more = read_exactly(stream, need->needed - bytes.size());
    if (more.size() != need->needed - bytes.size()) {
      break;  // the stream ended
    }
    bytes.insert(bytes.end(), more.begin(), more.end());
  }
  return sequences;
}

// Closes `stream` with a reset instead of a FIN.
void reset(net::TcpStream& stream) {
  // Lingering switched on with a time of zero makes close() drop unsent data and send a reset.
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(stream.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  // Assigning a stream without a socket closes the old descriptor here, while the caller's
  // variable stays usable.
  stream = net::TcpStream(net::Fd(-1));
}

// A phone session that is connected without a selected candidate and without a peer.
void force_connected_without_peer(AppState& phone) {
  auto manager = phone.connection.lock();
  // The steps are applied directly to the manager and no candidate is ever connected, so the
  // session reaches Connected while the phone has no control peer. The manager stays locked until
  // the function returns, so callers can use commands that lock it afterwards.
  manager->start_discovery(net::wall_clock_ms());
  ASSERT_TRUE(manager->apply_pairing_decision(true, "session-7", std::nullopt));
  ASSERT_TRUE(manager->apply_peer_message(
      protocol::ConnectionStateChanged{"session-7", SessionState::Connected, std::nullopt}));
}

// Adds nothing to the shared fixture. It gives these tests their own suite name.
class MediaCommands : public CommandTest {};

// Connecting to a candidate only gets as far as Pairing while the desktop has not yet agreed, and
// that is not enough to start audio. A new phone that has not connected to anything gets the same
// message.
TEST_F(MediaCommands, StartRefusedBeforeTheSessionIsEstablished) {
  start_desk();
  const auto key =
      announce(phone(), "desk-1", "127.0.0.1",
               protocol::ServicePorts{desk_->control_port(), desk_->audio_port(), std::nullopt});
  ASSERT_TRUE(connect_to_candidate(phone(), key, std::nullopt));
  ASSERT_EQ(phone_state(), SessionState::Pairing);
  auto result = start_audio_stream(phone(), kStart);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前会话尚未建立，暂时不能启动音频流。");

  // Replaces the pairing phone by a new one without a session, for the second half of the test.
  phone_ = make_phone();
  EXPECT_EQ(start_audio_stream(phone(), kStart).error(), "当前会话尚未建立，暂时不能启动音频流。");
}

TEST_F(MediaCommands, StreamsToTheRealDesktopAndAnnouncesTheStream) {
  pair_with_desk();
  // Capturing starts after the pairing, so the counts below see only what the audio commands log.
  LogCapture logs;
  auto started = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->transport_connected);
  EXPECT_TRUE(started->streaming);
  EXPECT_EQ(started->frames_sent, 0U);
  // The real desktop chooses the session id, so the expected log lines are built from the phone's
  // snapshot.
  const auto session = *phone_snapshot().session.session_id;
  EXPECT_EQ(logs.count("start_audio_stream connecting session `" + session + "` to 127.0.0.1:" +
                       std::to_string(desk_->audio_port()) + " via `Test Desk`"),
            1U)
      << logs.text();
  EXPECT_EQ(logs.count("audio runtime connected to `Test Desk` at 127.0.0.1:" +
                       std::to_string(desk_->audio_port()) + " for session `" + session + "`"),
            1U);
  EXPECT_EQ(logs.count("start_audio_stream transport ready for session `" + session + "`"), 1U);

  std::array<std::uint8_t, 960> pcm{};
  pcm[0] = 0xFF;
  pcm[1] = 0x3F;  // one sample of 16383: peak 0.5
  // The counters grow with each send, and bytes_sent counts PCM without the frame headers: 960,
  // 1920, 2880.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    auto sent = send_audio_chunk(
        phone(),
        SendAudioChunkPayload{sequence, 1000 + sequence * 10, 48000, 1, 0.5F, encode_base64(pcm)});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->frames_sent, sequence);
    EXPECT_EQ(sent->bytes_sent, sequence * 960);
    EXPECT_EQ(sent->last_sequence, sequence);
  }
  // The desktop makes progress only when it is pumped, so the wait pumps it between checks. A send
  // returns before its frame has arrived, which is why the count cannot be checked directly.
  ASSERT_TRUE(eventually([&] { return desk_->audio_status().frames_received == 3; }, 5s,
                         [&] { desk_->pump(); }));
  EXPECT_EQ(desk_->audio_status().last_sequence, 3U);
  EXPECT_EQ(desk_->audio_status().sample_rate, 48000U);
}

// Muted is a state of an established session, so audio may start in it just as in Connected.
TEST_F(MediaCommands, StartInMutedStateProceeds) {
  pair_with_desk();
  ASSERT_TRUE(toggle_mute(phone()));
  ASSERT_EQ(phone_state(), SessionState::Muted);
  auto started = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(started->transport_connected);
}

TEST_F(MediaCommands, CandidateWithoutIpv4IsReachedAtTheControlPeer) {
  // Paired through 127.0.0.2; the audio sink listens there only, so a connection to
  // 127.0.0.1 would be refused.
  const auto key = pair_with_desk("127.0.0.2");
  RawAudioSink sink(net::IpAddress::v4(127, 0, 0, 2));
  // The same registry key, now without an address (an id holding '@' is its own key).
  auto without_ip = protocol::desktop_device(key, "Test Desk", protocol::DevicePlatform::Linux);
  // Getting the same key back shows that the announcement updated the selected candidate. A second
  // entry would leave the old one with its address in place, and the fallback would not be
  // reached.
  ASSERT_EQ(announce(phone(), key, std::nullopt,
                     protocol::ServicePorts{desk_->control_port(), sink.port(), std::nullopt}, "",
                     without_ip),
            key);
  auto started = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(started) << started.error();
  auto stream = sink.accept();
  // "AAAA" decodes to three zero bytes, hence the three bytes after the header in the next check.
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"}));
  EXPECT_EQ(read_exactly(stream, audio::kAudioFrameHeaderSize + 3).size(),
            audio::kAudioFrameHeaderSize + 3);
}

TEST_F(MediaCommands, AudioPortZeroMeansThePreferredPort) {
  const auto key = pair_with_desk();
  // The fallback goes to this fixed port, so the test can only work if the desktop really got it.
  // On a machine where the port is taken, it stops here with a clear message.
  ASSERT_EQ(desk_->audio_port(), 38219);
  announce(phone(), "desk-1", "127.0.0.1",
           protocol::ServicePorts{desk_->control_port(), 0, std::nullopt});
  LogCapture logs;
  auto started = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(logs.count("to 127.0.0.1:38219 via `Test Desk`"), 1U) << logs.text();
  // An empty payload still makes a frame, and the unusual sequence number 9 identifies it on the
  // desktop.
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{9, 1, 48000, 1, 0, ""}));
  ASSERT_TRUE(eventually([&] { return desk_->audio_status().frames_received == 1; }, 5s,
                         [&] { desk_->pump(); }));
  EXPECT_EQ(desk_->audio_status().last_sequence, 9U);
}

TEST_F(MediaCommands, WithoutCandidateTheControlPeerIsUsed) {
  pair_with_desk();
  {
    // The candidate goes stale (allowed once the session is not under way), then the same
    // session comes back: connected, with a control peer, and nothing in the registry.
    auto manager = phone().connection.lock();
    // The id is kept before the session fails, so that the session can come back under the same
    // one. The block also limits the manager's lock, which start_audio_stream needs for itself
    // later.
    const auto session = *manager->session().session_id;
    manager->fail_with_error(protocol::ErrorPayload{});
    // The time passed in lies 60 seconds ahead and the limit is 8 seconds, so the desktop just
    // announced counts as stale.
    manager->prune_stale_candidates(net::wall_clock_ms() + 60'000, 8000);
    ASSERT_TRUE(manager->discovery().candidates().empty());
    manager->start_discovery(net::wall_clock_ms());
    ASSERT_TRUE(manager->apply_pairing_decision(true, session, std::nullopt));
    ASSERT_TRUE(manager->apply_peer_message(
        protocol::ConnectionStateChanged{session, SessionState::Connected, std::nullopt}));
  }
  // Only the manager was changed above, so the control connection made by the pairing is still
  // there. It supplies the address used below.
  ASSERT_TRUE(phone_has_peer());
  LogCapture logs;
  auto started = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(
      logs.count("start_audio_stream missing discovery candidate; falling back to control peer "
                 "127.0.0.1"),
      1U)
      << logs.text();
  // The control peer provides an address but no audio port and no name from the registry, so the
  // preferred port and a fixed label stand in for them.
  EXPECT_EQ(logs.count("to 127.0.0.1:38219 via `control-peer`"), 1U);
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, ""}));
  ASSERT_TRUE(eventually([&] { return desk_->audio_status().frames_received == 1; }, 5s,
                         [&] { desk_->pump(); }));
}

// The session state alone would allow the start. It is refused because neither the registry nor a
// control connection can supply an address, and the log line tells which of these were looked at.
TEST_F(MediaCommands, WithoutCandidateOrPeerThereIsNoTarget) {
  force_connected_without_peer(phone());
  LogCapture logs;
  auto result = start_audio_stream(phone(), kStart);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前没有可用于音频传输的工作站信息。");
  EXPECT_EQ(logs.count("start_audio_stream missing audio candidate; selected=None candidates=0"),
            1U)
      << logs.text();
}

TEST_F(MediaCommands, ConnectFailureNamesAddressAndPort) {
  ScriptedDesktop script;
  pair_with_script(script, 1);  // nothing listens on port 1
  auto result = start_audio_stream(phone(), kStart);
  ASSERT_FALSE(result);
  // The system's own error text stands between the two checked parts and is left open, since its
  // wording depends on the platform.
  EXPECT_TRUE(result.error().starts_with("音频 TCP 连接 127.0.0.1:1 失败: ")) << result.error();
  EXPECT_TRUE(result.error().ends_with("（请确认电脑端已打开且防火墙放行 1）")) << result.error();
  // A failed connect leaves no half-open transport behind in the status.
  EXPECT_FALSE(phone().audio->lock()->base_status().transport_connected);
}

// What a desktop names itself and its session reaches the phone's log only escaped: no line
// feed starts a forged line, no escape sequence reaches a terminal.
TEST_F(MediaCommands, TheDesktopsTextsAreEscapedInThePhonesLog) {
  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  // The line feed would start a second line that looks like a genuine warning, and the escape
  // sequence would clear a terminal. The session id below tries the same with a carriage return
  // and a window title sequence.
  const std::string name = "Desk\n2026-01-01T00:00:00Z  WARN forged\x1b[2J";
  const std::string session = "s-1\r\n\x1b]0;title\x07";
  const auto key = announce(phone(), "script-1", "127.0.0.1",
                            protocol::ServicePorts{script.port(), sink.port(), std::nullopt}, name);
  // Capturing starts before the connection here, so the lines logged during pairing go through the
  // final check as well.
  LogCapture logs;
  ASSERT_TRUE(connect_to_candidate(phone(), key, std::nullopt));
  ASSERT_TRUE(script.accept());
  // The script has to take the pairing request off the connection before it answers with its own
  // session id.
  ASSERT_NE(body_as<protocol::PairingRequest>(script.read()), nullptr);
  script.send(protocol::PairingDecision{true, session, std::nullopt});
  script.send(protocol::ConnectionStateChanged{session, SessionState::Connected, std::nullopt});
  ASSERT_TRUE(settle(SessionState::Connected));
  ASSERT_TRUE(start_audio_stream(phone(), kStart));

  // Raw string literals: the backslashes are real characters, just as they should appear in the
  // log.
  const std::string shown_name = R"(Desk\n2026-01-01T00:00:00Z  WARN forged\x1b[2J)";
  const std::string shown_session = R"(s-1\r\n\x1b]0;title\x07)";
  EXPECT_EQ(
      logs.count("start_audio_stream connecting session `" + shown_session +
                 "` to 127.0.0.1:" + std::to_string(sink.port()) + " via `" + shown_name + "`"),
      1U)
      << logs.text();
  EXPECT_EQ(logs.count("audio runtime connected to `" + shown_name + "`"), 1U) << logs.text();
  EXPECT_EQ(logs.count("start_audio_stream transport ready for session `" + shown_session + "`"),
            1U)
      << logs.text();
  // Checks every captured line, not just the three compared above, for raw line breaks, escape and
  // bell characters.
  for (const auto& line : logs.lines()) {
    EXPECT_EQ(line.formatted.find_first_of("\n\r\x1b\x07"), std::string::npos) << line.formatted;
  }
}

TEST_F(MediaCommands, SecondStartReplacesTheFirstConnection) {
  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  pair_with_script(script, sink.port());
  // The listener's queue completes the connection, so the start succeeds before accept() is
  // called.
  ASSERT_TRUE(start_audio_stream(phone(), kStart));
  auto first = sink.accept();
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"}));
  EXPECT_EQ(phone().audio->lock()->base_status().frames_sent, 1U);

  auto second_start = start_audio_stream(phone(), kStart);
  ASSERT_TRUE(second_start) << second_start.error();
  // The counters belong to one connection. The second start begins again at zero, although the
  // first had already sent a frame.
  EXPECT_EQ(second_start->frames_sent, 0U);
  EXPECT_EQ(second_start->bytes_sent, 0U);
  EXPECT_EQ(second_start->last_sequence, std::nullopt);
  // The first connection carried its frame and then ended.
  EXPECT_EQ(read_exactly(first, audio::kAudioFrameHeaderSize + 3).size(),
            audio::kAudioFrameHeaderSize + 3);
  std::uint8_t byte = 0;
  // A read of 0 bytes is an orderly end of the stream. A timeout or a reset would be an error and
  // fail the ASSERT, so this shows that the phone itself closed the first connection.
  auto after = first.read(std::span(&byte, 1));
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, 0U);
  auto second = sink.accept();
  ASSERT_TRUE(send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"}));
  EXPECT_EQ(read_exactly(second, audio::kAudioFrameHeaderSize + 3).size(),
            audio::kAudioFrameHeaderSize + 3);

  // Both starts were announced on the control channel.
  for (int i = 0; i < 2; ++i) {
    // The line is kept in a variable because the pointer from body_as refers to its content.
    const auto line = script.read();
    const auto* start = body_as<protocol::AudioStreamStart>(line);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->session_id, "session-42");
    EXPECT_EQ(start->audio,
              (protocol::AudioStreamConfig{protocol::AudioCodec::Pcm16le, 48000, 1, 480}));
  }
}

// The connect is made to wait, and during that time another thread has to be able to take the
// locks. Otherwise an unreachable desktop would block every other command until the timeout.
TEST_F(MediaCommands, StartHoldsNoLockWhileItConnects) {
  ScriptedDesktop script;
  FullListener slow;
  pair_with_script(script, slow.port());
  LogCapture logs;
  // Read while the starter thread may be writing it, so it is atomic. `result` needs no such care,
  // as it is read only after join().
  std::atomic<bool> returned{false};
  std::expected<audio::AudioStatus, std::string> result;
  std::thread starter([&] {
    result = start_audio_stream(phone(), kStart);
    returned = true;
  });
  // The command logs this line just before it connects, so its appearance tells that the connect
  // is about to wait.
  ASSERT_TRUE(eventually([&] { return logs.contains("start_audio_stream connecting session"); }));
  {
    // Every lock the command takes is free while its connect waits (2 s here, as nobody
    // answers).
    auto manager = phone().connection.lock();
    auto control = phone().control.lock();
    auto audio = phone().audio->lock();
    // If the command held one of the locks, the block above would wait for it and get through only
    // after the command had returned. The flag tells that case apart from locks that were free.
    EXPECT_FALSE(returned) << "the locks were taken only after the command had returned";
  }
  // The lock guards are gone by now, so the starter can take the locks again after its connect and
  // finish. Joining inside the block could wait forever.
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("音频 TCP 连接 " + slow.address().to_string() + " 失败: "))
      << result.error();
  EXPECT_FALSE(phone().audio->lock()->has_outbound_stream());
}

// One event that can happen while the connect waits, and the message the start then has to return.
// `happens` is a plain function pointer, so its lambda cannot capture anything, and `name` becomes
// part of the test's name, where only letters, digits and underscores are allowed.
struct WhileConnectingCase {
  const char* name;
  void (*happens)(AppState& phone);
  const char* error;
};

class MediaCommandsWhileConnecting : public CommandTest,
                                     public ::testing::WithParamInterface<WhileConnectingCase> {};

// A start checks its conditions again after the connect, because the session or the audio state
// may have changed while no lock was held. The event is placed after the log line and before the
// listener has room, so it falls into the waiting time.
TEST_P(MediaCommandsWhileConnecting, TheConnectionIsDroppedAndTheStartRefused) {
  const WhileConnectingCase& c = GetParam();
  ScriptedDesktop script;
  FullListener slow;
  pair_with_script(script, slow.port());
  LogCapture logs;
  std::expected<audio::AudioStatus, std::string> result;
  std::thread starter([&] { result = start_audio_stream(phone(), kStart); });
  ASSERT_TRUE(eventually([&] { return logs.contains("start_audio_stream connecting session"); }));
  // Runs on the test's thread while the starter waits. It can take the locks it needs because the
  // start holds none of them.
  c.happens(phone());
  slow.make_room();  // the connect's next SYN, a second after the first, is answered
  starter.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), c.error);
  // The connection was made and then closed unused.
  auto made = slow.accept();
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(made->set_read_timeout(3s).has_value());
  std::uint8_t byte = 0;
  const auto read = made->read(std::span(&byte, 1));
  ASSERT_TRUE(read.has_value()) << read.error().text();
  // The end of the stream comes before any byte, so nothing was sent over the connection that was
  // given up.
  EXPECT_EQ(*read, 0U);
  EXPECT_FALSE(phone().audio->lock()->has_outbound_stream());
  EXPECT_FALSE(phone().audio->lock()->base_status().transport_connected);
}

// The first case ends the session and gets the same message as a start without a session. In the
// second the session stays connected and only the audio is stopped, so a check of the session
// state alone would miss it, and the start has a message of its own for it.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaCommandsWhileConnecting,
    ::testing::Values(WhileConnectingCase{"session_ends",
                                          [](AppState& phone) {
                                            phone.connection.lock()->fail_with_error(
                                                protocol::ErrorPayload{});
                                          },
                                          "当前会话尚未建立，暂时不能启动音频流。"},
                      WhileConnectingCase{
                          "audio_stopped",
                          [](AppState& phone) { (void)stop_audio_stream(phone, std::nullopt); },
                          "音频流在连接期间已被停止或重新启动。"}),
    [](const ::testing::TestParamInfo<WhileConnectingCase>& param) { return param.param.name; });

TEST_F(MediaCommands, SendsOnlyQueueSoADesktopThatStopsReadingLosesTheOldestFrames) {
  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  // Has to come before the start, as only later connections take over the small buffer.
  sink.shrink_receive_buffer();
  pair_with_script(script, sink.port());
  ASSERT_TRUE(start_audio_stream(phone(), kStart));
  auto desktop = sink.accept();  // and does not read for now
  // Locks the audio runtime for a single reading, so the writer and the sends are not held up
  // between readings.
  const auto stats = [&] { return phone().audio->lock()->outbound_stats(); };

  // One frame at a time, each written before the next, until the socket takes no more (the
  // writer then holds a frame it cannot finish).
  std::uint64_t stuck = 0;
  do {
    // Waiting for each frame before sending the next keeps the queue empty. When the loop ends,
    // the writer holds frame `stuck`, and all frames before it have been handed to the socket.
    ASSERT_TRUE(send_audio_chunk(phone(), chunk(++stuck)));
    ASSERT_TRUE(eventually([&] {
      const auto now = stats();
      return now.written == stuck || now.waiting_for_socket;
    }));
  } while (!stats().waiting_for_socket);

  // The socket is full: each send still returns at once, well before the writer's timeout,
  // and once the queue is full the oldest queued frame makes room.
  constexpr std::uint64_t kMore = audio::kAudioQueueBlocks + 24;
  auto slowest = Clock::duration::zero();
  for (std::uint64_t sequence = stuck + 1; sequence <= stuck + kMore; ++sequence) {
    const auto before = Clock::now();
    const auto sent = send_audio_chunk(phone(), chunk(sequence));
    slowest = std::max(slowest, Clock::now() - before);
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->last_sequence, sequence);
  }
  // A send that waited for the socket would take as long as the writer's timeout. The slowest one
  // is compared, so a single blocking send is enough to fail.
  EXPECT_LT(slowest, audio::kAudioWriteTimeout);
  EXPECT_EQ(stats().dropped, 24U);

  // The desktop reads again: every frame up to the stuck one, then the newest ones.
  const std::uint64_t last = stuck + kMore;
  std::vector<std::uint64_t> expected;
  for (std::uint64_t sequence = 1; sequence <= stuck; ++sequence) {
    expected.push_back(sequence);
  }
  // Starts at last - kAudioQueueBlocks + 1, which is stuck + 25, the first frame after the 24
  // dropped ones. The frame held by the writer had already left the queue, so it is still
  // delivered.
  for (std::uint64_t sequence = last - audio::kAudioQueueBlocks + 1; sequence <= last; ++sequence) {
    expected.push_back(sequence);
  }
  EXPECT_EQ(read_sequences(desktop, last), expected);
  // frames_sent counts the frames the command accepted, including the 24 that were dropped from
  // the queue afterwards.
  EXPECT_EQ(phone().audio->lock()->base_status().frames_sent, last);
}

TEST_F(MediaCommands, AResetConnectionIsTheNextSendsError) {
  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  pair_with_script(script, sink.port());
  ASSERT_TRUE(start_audio_stream(phone(), kStart));
  auto desktop = sink.accept();
  ASSERT_TRUE(send_audio_chunk(phone(), chunk(1)));
  // Frame 1 is read completely before the reset, so the failure belongs to a later frame.
  ASSERT_EQ(read_sequences(desktop, 1), std::vector<std::uint64_t>{1});
  reset(desktop);

  // The writer meets the reset on the frame after it; the send after that reports it.
  std::uint64_t sequence = 1;
  std::optional<std::string> error;
  // A send only queues its frame and the writer finds the error later, so it is not fixed which
  // send reports it. The loop keeps sending new frames until one does.
  ASSERT_TRUE(eventually([&] {
    auto sent = send_audio_chunk(phone(), chunk(++sequence));
    if (!sent) {
      error = sent.error();
    }
    return error.has_value();
  }));
  // Which of the two errors the writer meets depends on whether the reset is reported directly or
  // the socket is already marked as closed for writing.
  EXPECT_TRUE(*error == net::NetError::from_errno(ECONNRESET).text() ||
              *error == net::NetError::from_errno(EPIPE).text())
      << *error;
  const auto status = phone().audio->lock()->base_status();
  EXPECT_FALSE(status.transport_connected);
  EXPECT_EQ(status.last_error, error);
  // The error is reported by one send. That send also gives up the connection, so the next one
  // finds none and says so, instead of repeating the socket's error.
  const auto next = send_audio_chunk(phone(), chunk(++sequence));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error(), "当前没有可用的音频连接。");
}

TEST_F(MediaCommands, SendChunkDecodesBase64OrFails) {
  // Before any start there is no audio session at all, which has a different message from a
  // connection that was lost.
  auto no_stream = send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAAA"});
  ASSERT_FALSE(no_stream);
  EXPECT_EQ(no_stream.error(), "当前还没有可用的音频会话。");

  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  pair_with_script(script, sink.port());
  ASSERT_TRUE(start_audio_stream(phone(), kStart));
  auto stream = sink.accept();

  // Three characters are not a complete base64 group. The text is decoded before anything is
  // counted or queued, so frames_sent stays 0.
  auto bad = send_audio_chunk(phone(), SendAudioChunkPayload{1, 1, 48000, 1, 0, "AAA"});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("padding"), std::string::npos) << bad.error();
  EXPECT_EQ(phone().audio->lock()->base_status().frames_sent, 0U);

  auto empty = send_audio_chunk(phone(), SendAudioChunkPayload{7, 1234, 48000, 1, 0.25F, ""});
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ(empty->frames_sent, 1U);
  EXPECT_EQ(empty->bytes_sent, 0U);
  // The first bytes on the connection belong to sequence 7, which also shows that the rejected
  // chunk sent nothing. With an empty payload the header alone is a complete frame.
  const auto header = read_exactly(stream, audio::kAudioFrameHeaderSize);
  ASSERT_EQ(header.size(), audio::kAudioFrameHeaderSize);
  const auto parsed = audio::parse_audio_frame(header);
  const auto* frame = std::get_if<audio::ParsedAudioFrame>(&parsed);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(frame->header.sequence, 7U);
  EXPECT_EQ(frame->header.timestamp_ms, 1234U);
  EXPECT_EQ(frame->header.sample_rate, 48000U);
  EXPECT_EQ(frame->header.channels, 1);
  EXPECT_EQ(frame->header.peak_level, 0.25F);
  EXPECT_EQ(frame->header.payload_length, 0U);

  // 256 is the first channel count that does not fit in eight bits. It is refused with an error
  // instead of being cut down to 0.
  auto too_many = send_audio_chunk(phone(), SendAudioChunkPayload{8, 1, 48000, 256, 0, ""});
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "音频通道数超出支持范围。");
}

TEST_F(MediaCommands, FrameMetaReportsTheBase64Length) {
  auto no_session = report_audio_frame_meta(phone(), SendAudioChunkPayload{});
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), "当前缺少有效的会话 ID。");

  ScriptedDesktop script;
  pair_with_script(script);
  // No audio stream is needed for this, as the message goes over the control connection. The
  // reported length is that of the base64 text, 12 characters here, not of the 9 bytes it decodes
  // to.
  ASSERT_TRUE(report_audio_frame_meta(
      phone(), SendAudioChunkPayload{5, 777, 48000, 1, 0.5F, "AAAABBBBCCCC"}));
  const auto line = script.read();
  const auto* meta = body_as<protocol::AudioFrameMetaMessage>(line);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->meta,
            (protocol::AudioFrameMeta{"session-42", 5, 777, 12, protocol::AudioCodec::Pcm16le}));

  // The desktop goes away: the next poll drops the peer.
  script.close();
  // The phone notices the closed connection only while it polls, so each round of the wait polls
  // once.
  ASSERT_TRUE(eventually([&] { return !phone_has_peer(); }, 5s,
                         [&] { (void)poll_core_snapshot(phone()); }));
  // The session id is still known after the peer is gone, so the error now names the missing
  // control connection and not the session.
  auto no_peer = report_audio_frame_meta(phone(), SendAudioChunkPayload{6, 1, 1, 1, 0, "AAAA"});
  ASSERT_FALSE(no_peer);
  EXPECT_EQ(no_peer.error(), "当前没有可用的控制连接。");
}

TEST_F(MediaCommands, StopWithAndWithoutReason) {
  ScriptedDesktop script;
  RawAudioSink sink(net::IpAddress::loopback_v4());
  pair_with_script(script, sink.port());
  ASSERT_TRUE(start_audio_stream(phone(), kStart));
  // Takes the start message off the control channel, so that the next line read is the stop.
  ASSERT_NE(body_as<protocol::AudioStreamStart>(script.read()), nullptr);

  // The first of three ways to stop: no payload at all, a payload without a reason, and one with a
  // reason. The first two look the same to the desktop.
  auto stopped = stop_audio_stream(phone(), std::nullopt);
  EXPECT_FALSE(stopped.transport_connected);
  const auto plain = script.read();
  const auto* stop = body_as<protocol::AudioStreamStop>(plain);
  ASSERT_NE(stop, nullptr);
  EXPECT_EQ(stop->session_id, "session-42");
  EXPECT_EQ(stop->reason, std::nullopt);

  (void)stop_audio_stream(phone(), StopAudioStreamPayload{std::nullopt});
  EXPECT_EQ(body_as<protocol::AudioStreamStop>(script.read())->reason, std::nullopt);
  (void)stop_audio_stream(phone(), StopAudioStreamPayload{"foreground_recover"});
  // The stream had already ended with the first stop, yet every further stop is still announced.
  EXPECT_EQ(body_as<protocol::AudioStreamStop>(script.read())->reason, "foreground_recover");

  // Without a peer it still stops and returns the status.
  script.close();
  ASSERT_TRUE(eventually([&] { return !phone_has_peer(); }, 5s,
                         [&] { (void)poll_core_snapshot(phone()); }));
  // Unlike a start or a mute, a stop has no error to return. Without a peer it merely cannot tell
  // the desktop.
  auto without_peer = stop_audio_stream(phone(), StopAudioStreamPayload{"manual_disconnect"});
  EXPECT_FALSE(without_peer.streaming);
}

// Each toggle flips the phone's state and sends the new value, not just a request to flip, so the
// desktop can take it over as it is.
TEST_F(MediaCommands, ToggleMuteTellsTheDesktop) {
  ScriptedDesktop script;
  pair_with_script(script);
  auto muted = toggle_mute(phone());
  ASSERT_TRUE(muted) << muted.error();
  EXPECT_EQ(muted->session.state, SessionState::Muted);
  EXPECT_TRUE(muted->session.muted);
  EXPECT_EQ(body_as<protocol::MuteChanged>(script.read())->muted, true);
  auto unmuted = toggle_mute(phone());
  ASSERT_TRUE(unmuted);
  EXPECT_EQ(unmuted->session.state, SessionState::Connected);
  EXPECT_EQ(body_as<protocol::MuteChanged>(script.read())->muted, false);
}

// The phone has changed its own state but cannot tell the desktop, so the two sides would disagree
// about the mute. The session therefore moves to Error with a retryable error whose detail is the
// same text the command returns.
TEST_F(MediaCommands, ToggleMuteWithoutPeerEndsInError) {
  force_connected_without_peer(phone());
  auto result = toggle_mute(phone());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "当前没有可用的控制连接。");
  const auto snapshot = phone_snapshot();
  EXPECT_EQ(snapshot.session.state, SessionState::Error);
  ASSERT_TRUE(snapshot.session.last_error);
  EXPECT_EQ(snapshot.session.last_error->code, protocol::ErrorCode::Internal);
  EXPECT_EQ(snapshot.session.last_error->message, "静音状态没有成功同步到对端，请重新连接。");
  EXPECT_EQ(snapshot.session.last_error->detail, "当前没有可用的控制连接。");
  EXPECT_TRUE(snapshot.session.last_error->retryable);
}

// The manager refuses the change before anything is sent. The session stays Idle, in contrast to a
// failed transmission, which puts it into Error.
TEST_F(MediaCommands, ToggleMuteOutsideASessionIsTheManagersError) {
  auto result = toggle_mute(phone());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "invalid state transition from `Idle` to `set_muted`");
  EXPECT_EQ(phone_state(), SessionState::Idle);
}

}  // namespace
}  // namespace voxt::commands::testing
