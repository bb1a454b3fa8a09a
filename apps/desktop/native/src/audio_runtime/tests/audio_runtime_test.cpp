// The runtime over real loopback sockets: a desktop-role runtime with its listener, and test
// clients (plain TcpStreams, or a phone-role runtime) writing frames to it. The engine slots
// stay empty here; playback through a sound server is covered by audio_runtime_pulse_test.
#include "voxt_audio_runtime/audio_runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "audio_test_support.hpp"
#include "voxt_audio_runtime/audio_spectrum.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_net/readiness.hpp"

namespace voxt::audio {
namespace {

using test::append;
using test::frame_bytes;
using test::FrameFields;
using test::sync_until;
using test::tone;

// Both texts are compared word for word with AudioStatus::last_error, so rewording them in the
// runtime means changing them here too. The first belongs to a frame with a wrong magic, the
// second to a payload above kMaxAudioPayloadBytes; either one ends the connection.
constexpr const char* kBadMagicText = "音频帧格式无效，连接已关闭。";
constexpr const char* kPayloadTooLargeText = "音频帧负载超过允许大小，连接已关闭。";

// Names each parameterised test after its case's `name` field. GoogleTest accepts only letters,
// digits and underscores in such names and wants them unique within one instantiation, so keep
// spaces and dashes out of the case tables.
template <class Case>
std::string case_name(const testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

// Holds one desktop-role runtime with a real listener. The runtime makes progress when a test
// drives it with sync() or step(), so the helpers poll through sync_until instead of sleeping, and
// whatever a client writes in between waits in the kernel.
class AudioRuntimeTest : public testing::Test {
 protected:
  // The media peer is set to loopback because the listener takes connections from that address
  // alone; AudioRuntimeReject changes it afterwards to provoke refusals. When an assertion here
  // fails, GoogleTest skips the test body, which is why tests dereference runtime_ without
  // checking it.
  void SetUp() override {
    media_peer_ = net::make_media_peer_address();
    media_peer_->set(net::IpAddress::loopback_v4());
    auto created = AudioRuntime::create(test::desktop(), media_peer_);
    ASSERT_TRUE(created.has_value()) << created.error();
    runtime_.emplace(std::move(*created));
    ASSERT_TRUE(runtime_->listener_active());
    ASSERT_NE(runtime_->bound_port(), 0);
  }

  net::SocketAddress listener_address() const {
    return net::SocketAddress(net::IpAddress::loopback_v4(), runtime_->bound_port());
  }

  // Returns once the kernel has completed the handshake, which needs no accept from the runtime.
  // The connection may therefore still be waiting in the listen queue, or be refused on the next
  // pass.
  net::TcpStream connect_raw() {
    auto stream = net::TcpStream::connect(listener_address());
    EXPECT_TRUE(stream.has_value()) << stream.error().text();
    return std::move(*stream);
  }

  // A client the runtime has accepted.
  net::TcpStream connect() {
    // The condition asks for an inbound stream, not for this client's. Call it only when no
    // earlier stream is still held, or it is true at once and says nothing about the new
    // connection.
    net::TcpStream client = connect_raw();
    EXPECT_TRUE(sync_until(*runtime_, [&] { return runtime_->has_inbound_stream(); }));
    return client;
  }

  // Blocks until the kernel has taken all the bytes. The runtime does not read in the meantime, so
  // frames near the payload limit are written from a separate thread instead. A failed assertion
  // here marks the test as failed but returns to the caller.
  void send(net::TcpStream& client, const std::vector<std::uint8_t>& bytes) {
    ASSERT_TRUE(client.write_all(std::span<const std::uint8_t>(bytes)).has_value());
  }

  // Counts delivered frames of the current stream: stale and undecodable ones do not add to it,
  // and the count restarts with each accepted connection. One pass may deliver several frames,
  // hence >=; tests that need the exact number compare it afterwards.
  bool wait_frames(std::uint64_t frames) {
    return sync_until(*runtime_, [&] { return runtime_->status().frames_received >= frames; });
  }

  // Also true when no stream was ever accepted, so it proves a close only after connect() or an
  // equivalent wait.
  bool wait_closed() {
    return sync_until(*runtime_, [&] { return !runtime_->has_inbound_stream(); });
  }

  // True when the peer closed the connection (end of stream or reset).
  static bool closed_by_peer(net::TcpStream& client) {
    // The timeout keeps a connection that stays open from hanging the test. It surfaces as a
    // would-block error and gives false, while a zero-byte read (end of stream) or another error
    // such as a reset gives true. A peer that sends data gives false as well.
    EXPECT_TRUE(client.set_read_timeout(std::chrono::milliseconds(3000)).has_value());
    std::array<std::uint8_t, 16> scratch{};
    const auto read = client.read(std::span(scratch));
    return (read && *read == 0) || (!read && !read.error().would_block());
  }

  // Declared before the runtime and so destroyed after it: members go in reverse order, and the
  // capture is still there while the runtime shuts down.
  test::LogCapture logs_;
  // Shared with the runtime, so a change made through this pointer after creation affects the
  // connections accepted from then on.
  net::SharedMediaPeerAddress media_peer_;
  std::optional<AudioRuntime> runtime_;
};

TEST_F(AudioRuntimeTest, InitialStatusBeforeAnyConnection) {
  const AudioStatus status = runtime_->sync();
  // The comparison covers the whole struct, so a new field with another starting value fails here.
  // The spectrum bands are still an empty vector at this point; the 28 zeros appear only after a
  // frame or a stop.
  EXPECT_EQ(status, AudioStatus{});
  EXPECT_EQ(to_json(status).size(), 32U);
  EXPECT_TRUE(
      logs_.contains("audio listener bound to TCP " + std::to_string(runtime_->bound_port())));
}

// The sync loop sleeps on these handles between passes: a connection and then a frame must
// each wake it, and nothing else may.
TEST_F(AudioRuntimeTest, WaitHandlesWakeOnAConnectionAndOnEachFrame) {
  // Slot 0 is the listener, slot 1 the inbound connection and slot 2 the media inbox. A slot with
  // nothing to wait for holds -1, which wait_readable skips.
  const auto idle = runtime_->wait_handles();
  EXPECT_GE(idle[0], 0);
  EXPECT_EQ(idle[1], -1);
  EXPECT_FALSE(net::wait_readable(idle, std::chrono::milliseconds(0)));

  net::TcpStream client = connect_raw();
  EXPECT_TRUE(net::wait_readable(idle, std::chrono::seconds(5)));
  ASSERT_TRUE(sync_until(*runtime_, [&] { return runtime_->has_inbound_stream(); }));

  const auto streaming = runtime_->wait_handles();
  EXPECT_EQ(streaming[0], idle[0]);
  EXPECT_GE(streaming[1], 0);
  // Accepting must have used up the listener's readiness. With a zero timeout this is a plain
  // poll: a handle that stayed readable with nothing to do would make the sync loop spin.
  EXPECT_FALSE(net::wait_readable(streaming, std::chrono::milliseconds(0)));
  send(client, frame_bytes({.sequence = 1, .payload = {1, 0, 2, 0}}));
  EXPECT_TRUE(net::wait_readable(streaming, std::chrono::seconds(5)));
  runtime_->step();
  EXPECT_EQ(runtime_->status().frames_received, 1U);
  // One step has to consume everything that arrived, or the loop would be woken again for the same
  // frame.
  EXPECT_FALSE(net::wait_readable(streaming, std::chrono::milliseconds(0)));

  // The peer's close wakes the loop too, which then ends the stream.
  ASSERT_TRUE(client.shutdown(net::Shutdown::Both).has_value());
  // A closed peer leaves the socket readable for good, because end of stream can be read again and
  // again. Only when the runtime drops the connection does slot 1 return to -1 and the wake-up
  // stop.
  EXPECT_TRUE(net::wait_readable(streaming, std::chrono::seconds(5)));
  EXPECT_TRUE(wait_closed());
  EXPECT_EQ(runtime_->wait_handles()[1], -1);
}

TEST_F(AudioRuntimeTest, FrameSplitAcrossManyReadsIsDeliveredWithItsLastByte) {
  net::TcpStream client = connect();
  const auto bytes = frame_bytes({.sequence = 9, .payload = tone(440, 48'000, 240, 0.5)});
  constexpr std::size_t kChunk = 7;
  for (std::size_t sent = 0; sent < bytes.size(); sent += kChunk) {
    const std::size_t length = std::min(kChunk, bytes.size() - sent);
    ASSERT_TRUE(client.write_all(std::span(bytes).subspan(sent, length)).has_value());
    const std::size_t total = sent + length;
    // The last piece is left out because it completes the frame: delivery empties the buffer, so
    // buffered_bytes() would go to 0 and never equal `total`.
    if (total < bytes.size()) {
      // Each piece is its own read, and nothing is delivered before the frame is whole.
      ASSERT_TRUE(sync_until(*runtime_, [&] { return runtime_->buffered_bytes() == total; }));
      ASSERT_EQ(runtime_->status().frames_received, 0U);
    }
  }
  ASSERT_TRUE(wait_frames(1));
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.last_sequence, 9U);
  // Only payload bytes are counted, not the header: 240 samples of 2 bytes make 480.
  EXPECT_EQ(status.bytes_received, 480U);
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
  EXPECT_TRUE(status.transport_connected);
  EXPECT_TRUE(status.streaming);
}

TEST_F(AudioRuntimeTest, SeveralFramesInOneReadAreDeliveredInOrder) {
  net::TcpStream client = connect();
  std::vector<std::uint8_t> bytes;
  // Increasing sequences: delivering them out of order would drop the earlier ones.
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    // The payloads are 4, 8 and 12 bytes long, so the total of 24 is reached only if each frame is
    // cut by its own length field.
    append(bytes, frame_bytes({.sequence = sequence,
                               .timestamp_ms = 1000 + sequence,
                               .payload = std::vector<std::uint8_t>(sequence * 4, 0)}));
  }
  send(client, bytes);
  ASSERT_TRUE(wait_frames(3));
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.frames_received, 3U);
  EXPECT_EQ(status.bytes_received, 4U + 8U + 12U);
  EXPECT_EQ(status.last_sequence, 3U);
  EXPECT_EQ(status.last_timestamp_ms, 1003U);
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
}

TEST_F(AudioRuntimeTest, PartialFrameAfterCompleteOnesStaysBuffered) {
  net::TcpStream client = connect();
  auto bytes = frame_bytes({.sequence = 1, .payload = {1, 0}});
  const auto second = frame_bytes({.sequence = 2, .payload = {2, 0, 3, 0}});
  // The second frame is cut after 20 bytes. Delivering the first must remove exactly its own bytes
  // and keep these 20 at the front of the buffer, where the rest is appended. Together the
  // payloads then count 2 + 4 = 6 bytes.
  append(bytes, std::vector<std::uint8_t>(second.begin(), second.begin() + 20));
  send(client, bytes);
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(runtime_->buffered_bytes(), 20U);
  send(client, std::vector<std::uint8_t>(second.begin() + 20, second.end()));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
  EXPECT_EQ(runtime_->status().bytes_received, 6U);
}

struct LengthLimitCase {
  const char* name;
  std::uint32_t payload_bytes;
  bool accepted;
};

class AudioRuntimeLengthLimit : public AudioRuntimeTest,
                                public testing::WithParamInterface<LengthLimitCase> {};

TEST_P(AudioRuntimeLengthLimit, PayloadAboveOneMebibyteClosesTheConnection) {
  const LengthLimitCase c = GetParam();
  net::TcpStream client = connect();
  // The sender writes the whole frame, as a phone may; a thread, because the kernel cannot
  // hold a mebibyte while the runtime is not reading.
  const auto bytes = frame_bytes({.sequence = 1,
                                  .payload = std::vector<std::uint8_t>(c.payload_bytes, 0x01),
                                  .peak_level = 0.1F});
  // The write result is ignored because in the refused case the runtime closes the connection
  // while the thread may still be writing. A jthread also joins when a failed assertion leaves the
  // test early, where destroying a joinable std::thread would end the process.
  std::jthread writer(
      [&client, &bytes] { (void)client.write_all(std::span<const std::uint8_t>(bytes)); });
  if (c.accepted) {
    ASSERT_TRUE(wait_frames(1));
    const AudioStatus status = runtime_->status();
    EXPECT_EQ(status.bytes_received, c.payload_bytes);
    EXPECT_TRUE(runtime_->has_inbound_stream());
    EXPECT_EQ(status.last_error, std::nullopt);
  } else {
    ASSERT_TRUE(wait_closed());
    const AudioStatus status = runtime_->status();
    EXPECT_EQ(status.frames_received, 0U);
    EXPECT_EQ(status.last_error, kPayloadTooLargeText);
    EXPECT_FALSE(status.transport_connected);
    EXPECT_EQ(runtime_->buffered_bytes(), 0U);
    EXPECT_TRUE(logs_.contains("Audio frame payload exceeded the configured limit"));
  }
  writer.join();
}

// The limit is inclusive: a payload of 1,048,576 bytes is delivered, one of 1,048,577 closes the
// connection.
INSTANTIATE_TEST_SUITE_P(
    Limits, AudioRuntimeLengthLimit,
    testing::Values(LengthLimitCase{"exactly_1MiB", kMaxAudioPayloadBytes, true},
                    LengthLimitCase{"one_byte_more", kMaxAudioPayloadBytes + 1, false}),
    case_name<LengthLimitCase>);

TEST_F(AudioRuntimeTest, MaximalFrameFollowedByTheNextFrameInOneReadIsDelivered) {
  net::TcpStream client = connect();
  const auto bytes =
      frame_bytes({.sequence = 1, .payload = std::vector<std::uint8_t>(kMaxAudioPayloadBytes, 0)});
  // Pins the receive limit to exactly one header plus the largest payload. There is no room to
  // spare, which is what makes the tail sent further down a boundary case.
  ASSERT_EQ(bytes.size(), kMaxAudioReceiveBufferBytes);
  // Everything but the last byte, so the runtime is left holding one byte less than its limit and
  // cannot deliver the frame yet.
  std::jthread writer(
      [&client, &bytes] { (void)client.write_all(std::span(bytes).first(bytes.size() - 1)); });
  ASSERT_TRUE(
      sync_until(*runtime_, [&] { return runtime_->buffered_bytes() == bytes.size() - 1; }));
  // The runtime has already read all that the thread wrote, so this returns promptly. It comes
  // before the next send so that two threads never write to `client` at the same time.
  writer.join();
  // The frame's last byte and a whole next frame arrive together: the buffer would exceed one
  // maximal frame if the bytes were not parsed as they come.
  std::vector<std::uint8_t> rest = {bytes.back()};
  append(rest, frame_bytes({.sequence = 2, .payload = {5, 0}}));
  send(client, rest);
  ASSERT_TRUE(wait_frames(2));
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.bytes_received, kMaxAudioPayloadBytes + 2U);
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_TRUE(runtime_->has_inbound_stream());
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
}

// A frame the decoder refuses although its magic and length are good. The end of such a frame is
// known, so the runtime can step over it and keep the connection; a wrong magic or an excessive
// length closes it instead.
struct UndecodableCase {
  const char* name;
  FrameFields frame;
  const char* reason;
};

class AudioRuntimeUndecodable : public AudioRuntimeTest,
                                public testing::WithParamInterface<UndecodableCase> {};

TEST_P(AudioRuntimeUndecodable, FrameIsSkippedAndTheNextOneDelivered) {
  const UndecodableCase& c = GetParam();
  net::TcpStream client = connect();
  auto bytes = frame_bytes(c.frame);
  append(bytes, frame_bytes({.sequence = 2, .payload = {4, 0}}));
  send(client, bytes);
  ASSERT_TRUE(wait_frames(1));
  const AudioStatus status = runtime_->status();
  // The skipped frame leaves no trace in the status: one frame, sequence 2 and 2 payload bytes all
  // come from the good frame behind it, and last_error stays empty. Only the log tells of the
  // skip.
  EXPECT_EQ(status.frames_received, 1U);
  EXPECT_EQ(status.last_sequence, 2U);
  EXPECT_EQ(status.bytes_received, 2U);
  EXPECT_TRUE(runtime_->has_inbound_stream());
  EXPECT_EQ(status.last_error, std::nullopt);
  EXPECT_TRUE(logs_.contains(std::string("failed to decode audio frame: ") + c.reason));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioRuntimeUndecodable,
    testing::Values(UndecodableCase{"zero_channels",
                                    {.sequence = 1, .payload = {1, 0}, .channels = 0},
                                    "discarding audio frame with zero channels"},
                    UndecodableCase{"version_2",
                                    {.sequence = 1, .payload = {1, 0}, .version = 2},
                                    "unsupported audio frame version: 2"},
                    UndecodableCase{"codec_2",
                                    {.sequence = 1, .payload = {1, 0}, .codec = 2},
                                    "unsupported audio codec in frame: 2"}),
    case_name<UndecodableCase>);

struct BadMagicCase {
  const char* name;
  bool good_frame_first;
};

class AudioRuntimeBadMagic : public AudioRuntimeTest,
                             public testing::WithParamInterface<BadMagicCase> {};

TEST_P(AudioRuntimeBadMagic, ConnectionIsClosedAndTheBufferEmptied) {
  const BadMagicCase c = GetParam();
  net::TcpStream client = connect();
  std::vector<std::uint8_t> bytes;
  // With a good frame in front, the same bytes show that frames are delivered as the parser
  // reaches them: the later protocol error does not take back what came before it.
  if (c.good_frame_first) {
    append(bytes, frame_bytes({.sequence = 1, .payload = {1, 0}}));
  }
  auto bad = frame_bytes({.sequence = 2, .payload = {2, 0}});
  // Byte 3 is part of the magic. The rest of the frame is left valid, so the magic alone must
  // cause the close.
  bad[3] = 'X';
  append(bytes, bad);
  // If the runtime searched on for the next valid header instead of closing, this frame would
  // raise frames_received above the count expected below.
  append(bytes, frame_bytes({.sequence = 3, .payload = {3, 0}}));  // never looked at
  send(client, bytes);

  ASSERT_TRUE(wait_closed());
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
  EXPECT_EQ(status.last_error, kBadMagicText);
  EXPECT_FALSE(status.transport_connected);
  EXPECT_FALSE(status.streaming);
  // A complete good frame before the bad one was already delivered.
  EXPECT_EQ(status.frames_received, c.good_frame_first ? 1U : 0U);
  EXPECT_TRUE(logs_.contains("Invalid audio frame magic, dropping connection"));
  EXPECT_TRUE(closed_by_peer(client));

  // The runtime carries on: a new connection is served.
  net::TcpStream again = connect();
  send(again, frame_bytes({.sequence = 1, .payload = {1, 0}}));
  ASSERT_TRUE(wait_frames(1));
  // The error text of the failed connection must not outlive it: the status of the next stream
  // starts without one.
  EXPECT_EQ(runtime_->status().last_error, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioRuntimeBadMagic,
                         testing::Values(BadMagicCase{"first_frame", false},
                                         BadMagicCase{"after_a_good_frame", true}),
                         case_name<BadMagicCase>);

TEST_F(AudioRuntimeTest, StaleSequencesAreDroppedSilently) {
  net::TcpStream client = connect();
  std::vector<std::uint8_t> bytes;
  // Only a sequence above the last delivered one passes. 5 is taken; the second 5, 4 and 0 are
  // dropped; 6 is taken. That leaves two frames of 2 bytes each, with the timestamp 2006 of the
  // last.
  for (const std::uint64_t sequence : {5, 5, 4, 0, 6}) {
    append(bytes, frame_bytes({.sequence = sequence,
                               .timestamp_ms = 2000 + sequence,
                               .payload = {static_cast<std::uint8_t>(sequence), 0}}));
  }
  // Sequence 6 again, with other bytes and another timestamp. The sequence alone decides, so the
  // different content does not save the frame, and last_timestamp_ms stays at 2006.
  append(bytes, frame_bytes({.sequence = 6, .payload = {9, 9}}));
  send(client, bytes);
  ASSERT_TRUE(wait_frames(2));
  // Drain whatever else might still be delivered.
  for (int i = 0; i < 20; ++i) {
    // Two frames are already in, so wait_frames cannot tell whether a third would follow. Further
    // passes give a wrongly accepted late frame the chance to show up before the exact counts are
    // checked.
    runtime_->sync();
  }
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.frames_received, 2U);
  EXPECT_EQ(status.bytes_received, 4U);
  EXPECT_EQ(status.last_sequence, 6U);
  EXPECT_EQ(status.last_timestamp_ms, 2006U);
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
  // The first delivered frame of a stream gets a line of its own, later ones the numbered line.
  // Dropped frames get neither, so each text appears once.
  EXPECT_EQ(logs_.count("audio runtime received first TCP packet"), 1U);
  EXPECT_EQ(logs_.count("audio runtime frame #"), 1U);  // only the frame with sequence 6
}

TEST_F(AudioRuntimeTest, NewConnectionStartsSequencesAndCountersAfresh) {
  {
    net::TcpStream first = connect();
    // A high sequence, a second channel and another rate, so that each value left over from this
    // stream would be visible in the next one. The 882 samples over two channels are 441 frames,
    // 10 ms at 44.1 kHz.
    send(first, frame_bytes({.sequence = 50,
                             .timestamp_ms = 7000,
                             .payload = tone(1000.0, 44'100, 441 * 2, 0.5),
                             .channels = 2,
                             .sample_rate = 44'100}));
    ASSERT_TRUE(wait_frames(1));
    ASSERT_NEAR(runtime_->status().last_peak_level, 0.5F, 0.01F);
  }  // closed by the client
  ASSERT_TRUE(wait_closed());
  EXPECT_TRUE(logs_.contains("Audio stream disconnected"));
  AudioStatus status = runtime_->status();
  EXPECT_FALSE(status.transport_connected);
  EXPECT_FALSE(status.streaming);
  EXPECT_EQ(status.frames_received, 1U);  // kept until the next accept
  EXPECT_NEAR(status.last_peak_level, 0.5F, 0.01F);

  // The next stream's status shows nothing of the previous one, before its first frame too.
  net::TcpStream second = connect();
  status = runtime_->status();
  EXPECT_EQ(status.frames_received, 0U);
  EXPECT_EQ(status.bytes_received, 0U);
  EXPECT_EQ(status.last_sequence, std::nullopt);
  EXPECT_EQ(status.last_timestamp_ms, std::nullopt);
  EXPECT_EQ(status.last_peak_level, 0.0F);
  EXPECT_EQ(status.sample_rate, 0U);
  EXPECT_EQ(status.channels, 0U);
  EXPECT_EQ(status.dominant_frequency_hz, 0.0F);
  // all_of is also true for an empty range, so this holds whether the bands are reset to zeros or
  // removed.
  EXPECT_TRUE(std::ranges::all_of(status.spectrum_bands, [](float band) { return band == 0.0F; }));
  // Far below the previous stream's 50. Had the last sequence survived the new accept, this frame
  // would be dropped as stale and the wait below would fail.
  send(second, frame_bytes({.sequence = 1, .payload = {7, 0}}));
  ASSERT_TRUE(wait_frames(1));
  status = runtime_->status();
  EXPECT_EQ(status.last_sequence, 1U);
  EXPECT_EQ(status.bytes_received, 2U);
  EXPECT_TRUE(status.transport_connected);
  EXPECT_EQ(logs_.count("audio runtime received first TCP packet"), 2U);
}

TEST_F(AudioRuntimeTest, FrameFollowedByEndOfStreamIsCountedThenTheStreamEnds) {
  {
    net::TcpStream client = connect();
    send(client, frame_bytes({.sequence = 1, .payload = {1, 0}}));
    // Closes only the sending direction, so the end of stream follows directly behind the frame
    // and the runtime may find both in one pass. It must deliver the frame before it ends the
    // stream; the count is readable afterwards because counters are kept until the next accept.
    ASSERT_TRUE(client.shutdown(net::Shutdown::Write).has_value());
  }
  ASSERT_TRUE(wait_closed());
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.frames_received, 1U);
  EXPECT_FALSE(status.transport_connected);
  EXPECT_FALSE(status.streaming);
}

struct RejectCase {
  const char* name;
  // nullopt clears the shared address, which means that nobody may connect, not that everybody
  // may.
  std::optional<net::IpAddress> media_peer;
};

class AudioRuntimeReject : public AudioRuntimeTest,
                           public testing::WithParamInterface<RejectCase> {};

TEST_P(AudioRuntimeReject, ConnectionFromAnotherAddressIsRefused) {
  const RejectCase& c = GetParam();
  if (c.media_peer) {
    media_peer_->set(*c.media_peer);
  } else {
    media_peer_->clear();
  }
  net::TcpStream client = connect_raw();
  const std::string local = client.local_address()->to_string();
  // Waits for the log line because has_inbound_stream() is false from the start and could not show
  // that the runtime has looked at the connection at all.
  ASSERT_TRUE(sync_until(*runtime_, [&] { return logs_.contains("Rejected unauthorized"); }));
  EXPECT_FALSE(runtime_->has_inbound_stream());
  EXPECT_TRUE(logs_.contains("Rejected unauthorized or additional audio connection from " + local));
  EXPECT_TRUE(closed_by_peer(client));
}

INSTANTIATE_TEST_SUITE_P(Cases, AudioRuntimeReject,
                         testing::Values(RejectCase{"no_media_peer", std::nullopt},
                                         RejectCase{"other_ipv4", net::IpAddress::v4(127, 0, 0, 2)},
                                         RejectCase{"ipv6_loopback", net::IpAddress::loopback_v6()},
                                         RejectCase{"v4_mapped_v6",
                                                    *net::IpAddress::parse("::ffff:127.0.0.1")}),
                         case_name<RejectCase>);

TEST_F(AudioRuntimeTest, SecondConnectionIsRefusedWhileTheFirstKeepsStreaming) {
  // The first client must be accepted before the second connects, as the runtime serves one stream
  // at a time. The second uses connect_raw() because it comes from the permitted address and is
  // refused only for being additional.
  net::TcpStream first = connect();
  net::TcpStream second = connect_raw();
  ASSERT_TRUE(sync_until(*runtime_, [&] { return logs_.contains("Rejected unauthorized"); }));
  EXPECT_TRUE(closed_by_peer(second));
  send(first, frame_bytes({.sequence = 1, .payload = {1, 0}}));
  ASSERT_TRUE(wait_frames(1));
  EXPECT_TRUE(runtime_->has_inbound_stream());
}

TEST_F(AudioRuntimeTest, EmptyPayloadCountsAsAFrameWithTheSendersPeak) {
  net::TcpStream client = connect();
  // With no samples to measure, the peak can come only from the header. The frame still counts and
  // advances the sequence, and the bands are 28 zeros rather than an empty list.
  send(client, frame_bytes({.sequence = 3, .payload = {}, .peak_level = 0.25F}));
  ASSERT_TRUE(wait_frames(1));
  const AudioStatus status = runtime_->status();
  EXPECT_EQ(status.bytes_received, 0U);
  EXPECT_FLOAT_EQ(status.last_peak_level, 0.25F);
  EXPECT_EQ(status.spectrum_bands, std::vector<float>(kSpectrumBandCount, 0.0F));
}

TEST_F(AudioRuntimeTest, PeakIsTheLargerOfSenderAndMeasurement) {
  net::TcpStream client = connect();
  // 16384 / 32767 is about 0.5 measured; the sender claims 0.1, then 0.9.
  const std::vector<std::uint8_t> half = {0x00, 0x40, 0x00, 0x00};
  send(client, frame_bytes({.sequence = 1, .payload = half, .peak_level = 0.1F}));
  ASSERT_TRUE(wait_frames(1));
  EXPECT_NEAR(runtime_->status().last_peak_level, 16384.0 / 32767.0, 1e-6);
  send(client, frame_bytes({.sequence = 2, .payload = half, .peak_level = 0.9F}));
  ASSERT_TRUE(wait_frames(2));
  EXPECT_FLOAT_EQ(runtime_->status().last_peak_level, 0.9F);
  EXPECT_TRUE(logs_.contains("sample_rate=48000 channels=1 peak=0.5000"));
  EXPECT_TRUE(logs_.contains("audio runtime frame #2 peak=0.9000 bytes=4"));
}

TEST_F(AudioRuntimeTest, FirstTwentyFramesAndEveryHundredthAreLogged) {
  net::TcpStream client = connect();
  std::vector<std::uint8_t> bytes;
  // 201 is the first count that reaches two of the hundredth lines. Frame 1 has its own text, #2
  // to #20 give 19 lines, #101 and #201 two more: 21 numbered lines in all. The hundreds are
  // counted from frame 1, so #100 and #200 stay quiet.
  for (std::uint64_t sequence = 1; sequence <= 201; ++sequence) {
    append(bytes, frame_bytes({.sequence = sequence, .payload = {0, 0}}));
  }
  send(client, bytes);
  ASSERT_TRUE(wait_frames(201));
  const std::string peer = client.local_address()->to_string();
  EXPECT_TRUE(logs_.contains("audio runtime received first TCP packet from " + peer +
                             " sample_rate=48000 channels=1 peak=0.0000"));
  for (const int logged : {2, 20, 101, 201}) {
    // The trailing " peak=" closes the number. Without it a search for frame #20 would also match
    // #201, and the quiet #21 could not be told from longer numbers beginning with it.
    EXPECT_TRUE(logs_.contains("frame #" + std::to_string(logged) + " peak=")) << logged;
  }
  for (const int quiet : {21, 100, 102, 200}) {
    EXPECT_FALSE(logs_.contains("frame #" + std::to_string(quiet) + " peak=")) << quiet;
  }
  EXPECT_EQ(logs_.count("audio runtime frame #"), 21U);  // #2..#20, #101, #201
}

TEST_F(AudioRuntimeTest, SpectrumRefreshesAtMostEvery80MsOfSenderTime) {
  net::TcpStream client = connect();
  // 480 samples at 48 kHz: 100 Hz per bin, so each tone lands exactly on a bin.
  const auto low = tone(1000, 48'000, 480, 0.8);
  const auto high = tone(3000, 48'000, 480, 0.8);
  struct Step {
    std::uint64_t timestamp_ms;
    const std::vector<std::uint8_t>* payload;
    float dominant_after;
  };
  // 1000 is the first frame and is analysed. 1050 is only 50 ms newer, so the old 1000 Hz stays.
  // 1080 is exactly 80 ms newer than the last analysed frame and refreshes. The skipped frame must
  // not move the reference, or 1080 would be just 30 ms after it and show 1000 Hz.
  const Step steps[] = {{1000, &low, 1000.0F}, {1050, &high, 1000.0F}, {1080, &high, 3000.0F}};
  std::uint64_t sequence = 0;
  for (const auto& step : steps) {
    ++sequence;
    send(client,
         frame_bytes(
             {.sequence = sequence, .timestamp_ms = step.timestamp_ms, .payload = *step.payload}));
    ASSERT_TRUE(wait_frames(sequence));
    const AudioStatus status = runtime_->status();
    EXPECT_FLOAT_EQ(status.dominant_frequency_hz, step.dominant_after) << step.timestamp_ms;
    EXPECT_EQ(status.spectrum_bands.size(), kSpectrumBandCount);
  }
}

// A stop clears what describes the running stream (sequence, timestamp, peak, spectrum) but keeps
// the totals: one frame and 480 samples of 2 bytes, 960 bytes. The listener stays open, and the
// next connection may begin at sequence 1 although this one had reached 4.
TEST_F(AudioRuntimeTest, StopStreamResetsTheStreamButKeepsCountersAndListener) {
  net::TcpStream client = connect();
  send(client, frame_bytes({.sequence = 4, .payload = tone(1000, 48'000, 480, 0.5)}));
  ASSERT_TRUE(wait_frames(1));
  const AudioStatus stopped = runtime_->stop_stream();
  EXPECT_FALSE(stopped.transport_connected);
  EXPECT_FALSE(stopped.streaming);
  EXPECT_EQ(stopped.last_sequence, std::nullopt);
  EXPECT_EQ(stopped.last_timestamp_ms, std::nullopt);
  EXPECT_EQ(stopped.last_peak_level, 0.0F);
  EXPECT_EQ(stopped.dominant_frequency_hz, 0.0F);
  EXPECT_EQ(stopped.spectrum_bands, std::vector<float>(kSpectrumBandCount, 0.0F));
  EXPECT_EQ(stopped.frames_received, 1U);
  EXPECT_EQ(stopped.bytes_received, 960U);
  EXPECT_FALSE(runtime_->has_inbound_stream());
  EXPECT_EQ(runtime_->buffered_bytes(), 0U);
  EXPECT_TRUE(closed_by_peer(client));

  net::TcpStream again = connect();
  send(again, frame_bytes({.sequence = 1, .payload = {1, 0}}));
  ASSERT_TRUE(wait_frames(1));
  EXPECT_EQ(runtime_->status().last_sequence, 1U);
}

TEST_F(AudioRuntimeTest, InputGainIsClampedAndReported) {
  struct Case {
    std::uint16_t requested;
    std::uint16_t stored;
  };
  // Both ends of the range, 100 and 200, are inclusive, and values outside are moved to the nearer
  // end instead of being refused. The setter's return value, status() and base_status() must all
  // show the stored value, not the requested one.
  for (const Case c : {Case{50, 100}, Case{100, 100}, Case{175, 175}, Case{250, 200}}) {
    EXPECT_EQ(runtime_->set_input_gain_percent(c.requested).input_gain_percent, c.stored);
    EXPECT_EQ(runtime_->status().input_gain_percent, c.stored);
    EXPECT_EQ(runtime_->base_status().input_gain_percent, c.stored);
  }
}

// A browser phone's frames come through the media inbox, each a whole frame, and are handled as
// TCP frames are.
class AudioRuntimeInboxTest : public AudioRuntimeTest {
 protected:
  void SetUp() override {
    AudioRuntimeTest::SetUp();
    inbox_ = *message_peer::MediaInbox::create(message_peer::MediaKind::audio);
    runtime_->set_media_inbox(inbox_);
  }
  // Plays the browser phone's side. `serial` tells one phone connection from the next, each item
  // carries a whole frame, and an empty `frame` marks the end of that connection.
  void offer(std::uint64_t serial, std::vector<std::uint8_t> frame, std::uint16_t port = 50000) {
    inbox_->offer({.peer_serial = serial,
                   .address = net::SocketAddress(net::IpAddress::loopback_v4(), port),
                   .frame = std::move(frame)});
  }
  std::shared_ptr<message_peer::MediaInbox> inbox_;
};

TEST_F(AudioRuntimeInboxTest, FramesStartAStreamAndStaleSequencesAreDropped) {
  const int inbox_handle = runtime_->wait_handles()[2];
  ASSERT_GE(inbox_handle, 0);
  EXPECT_FALSE(net::wait_readable(runtime_->wait_handles(), std::chrono::milliseconds(0)));
  // The same rule as over TCP: 5 and 6 pass, the second 5 and the 4 are stale, which gives 2
  // frames and 4 payload bytes. The items are only queued here; nothing is handled before the sync
  // below, which must empty the inbox and clear its wake-up in one pass.
  for (const std::uint64_t sequence : {5, 5, 4, 6}) {
    offer(7, frame_bytes({.sequence = sequence,
                          .timestamp_ms = 3000 + sequence,
                          .payload = {static_cast<std::uint8_t>(sequence), 0}}));
  }
  // The inbox wakes the audio loop.
  EXPECT_TRUE(net::wait_readable(runtime_->wait_handles(), std::chrono::milliseconds(0)));
  const AudioStatus status = runtime_->sync();
  EXPECT_FALSE(net::wait_readable(runtime_->wait_handles(), std::chrono::milliseconds(0)));
  EXPECT_TRUE(runtime_->has_inbound_stream());
  EXPECT_EQ(status.frames_received, 2U);
  EXPECT_EQ(status.bytes_received, 4U);
  EXPECT_EQ(status.last_sequence, 6U);
  EXPECT_EQ(status.last_timestamp_ms, 3006U);
  EXPECT_TRUE(status.transport_connected);
  EXPECT_TRUE(logs_.contains("Accepted audio stream from browser phone 127.0.0.1:50000"));
  EXPECT_TRUE(
      logs_.contains("audio runtime received first browser phone packet from 127.0.0.1:50000"));

  // The end item ends that stream.
  offer(7, {});
  const AudioStatus ended = runtime_->sync();
  EXPECT_FALSE(ended.transport_connected);
  EXPECT_FALSE(ended.streaming);
  EXPECT_FALSE(runtime_->has_inbound_stream());

  // The next connection starts afresh: a low sequence is new again.
  offer(8, frame_bytes({.sequence = 1, .payload = {1, 0, 2, 0}}), 50001);
  // Serial 8 is another connection, so its frame opens a new stream: the count is 1 instead of 3,
  // and sequence 1 is accepted although the previous stream had reached 6.
  const AudioStatus next = runtime_->sync();
  EXPECT_EQ(next.frames_received, 1U);
  EXPECT_EQ(next.last_sequence, 1U);
  EXPECT_EQ(logs_.count("audio runtime received first browser phone packet"), 2U);
}

TEST_F(AudioRuntimeInboxTest, UndecodableFramesAreSkippedWithOneWarningASecond) {
  offer(3, frame_bytes({.sequence = 1, .payload = {1, 0}, .version = 9}));
  offer(3, frame_bytes({.sequence = 2, .payload = {1, 0}, .version = 9}));
  // Now one byte shorter than its header says. On a TCP stream the runtime would wait for the
  // missing byte, but an inbox item is a whole frame, so a short one can never be completed and is
  // skipped like the two frames with a bad version. All three fall into one pass and share a
  // single warning.
  auto truncated = frame_bytes({.sequence = 3, .payload = {1, 0, 2, 0}});
  truncated.pop_back();
  offer(3, truncated);
  offer(3, frame_bytes({.sequence = 4, .payload = {1, 0}}));
  const AudioStatus status = runtime_->sync();
  EXPECT_EQ(status.frames_received, 1U);
  EXPECT_EQ(status.last_sequence, 4U);
  EXPECT_EQ(logs_.count("failed to decode audio frame"), 1U);
}

// After a stop the phone may go on sending for a while. Its remaining items carry the same serial
// 4 and must not open the stream again, or a stop would be undone by the next frame. The late end
// item is ignored in the same way.
TEST_F(AudioRuntimeInboxTest, AStoppedStreamIgnoresTheRestOfThatConnection) {
  offer(4, frame_bytes({.sequence = 1, .payload = {1, 0}}));
  ASSERT_EQ(runtime_->sync().frames_received, 1U);
  runtime_->stop_stream();
  EXPECT_FALSE(runtime_->has_inbound_stream());
  offer(4, frame_bytes({.sequence = 2, .payload = {1, 0}}));
  offer(4, {});
  const AudioStatus after = runtime_->sync();
  EXPECT_FALSE(runtime_->has_inbound_stream());
  EXPECT_EQ(after.last_sequence, std::nullopt);
  EXPECT_FALSE(after.transport_connected);
}

TEST(AudioRuntimeListener, TakenPreferredPortFallsBackToADynamicPort) {
  test::LogCapture logs;
  // Hold 38219 (if another process of the test run holds it already, the runtime must fall
  // back all the same).
  auto holder = net::TcpListener::bind(
      net::SocketAddress(net::IpAddress::unspecified_v4(), kPreferredAudioPort));
  // Creation must succeed although the preferred port is taken. The listener then sits on a port
  // chosen at run time, so a peer has to be given bound_port() and not the constant.
  auto runtime = AudioRuntime::create(test::desktop(), net::make_media_peer_address());
  ASSERT_TRUE(runtime.has_value()) << runtime.error();
  EXPECT_TRUE(runtime->listener_active());
  EXPECT_NE(runtime->bound_port(), 0);
  EXPECT_NE(runtime->bound_port(), kPreferredAudioPort);
  EXPECT_TRUE(logs.contains("audio port 38219 unavailable ("));
  EXPECT_TRUE(logs.contains("audio listener is using dynamic fallback TCP " +
                            std::to_string(runtime->bound_port()) + "; preferred port is 38219"));
}

// ---- Phone side ----

TEST(AudioRuntimePhone, SyncWithoutListenerOnlyReturnsTheStatus) {
  auto runtime = AudioRuntime::create(test::phone(), net::make_media_peer_address());
  ASSERT_TRUE(runtime.has_value());
  EXPECT_FALSE(runtime->listener_active());
  EXPECT_EQ(runtime->bound_port(), 0);
  EXPECT_EQ(runtime->sync(), AudioStatus{});
  EXPECT_FALSE(runtime->has_inbound_stream());
  EXPECT_EQ(runtime->wait_handles(), (std::array<int, 3>{-1, -1, -1}));
}

TEST(AudioRuntimePhone, SendingNeedsASessionAndAConnection) {
  auto runtime = AudioRuntime::create(test::phone(), net::make_media_peer_address());
  ASSERT_TRUE(runtime.has_value());
  const std::vector<std::uint8_t> payload = {1, 0};
  const auto refused = runtime->send_frame({.sequence = 1, .channels = 1, .payload = payload});
  ASSERT_FALSE(refused.has_value());
  // Session and connection are both missing here, and the error names the session: it is checked
  // first. A phone that still has its session but lost its connection gets the other text.
  EXPECT_EQ(refused.error(), "当前还没有可用的音频会话。");
}

class AudioRuntimePhoneToDesktop : public AudioRuntimeTest {
 protected:
  // Adds a phone-role runtime connected to the fixture's desktop. Connecting and installing come
  // before the desktop is driven, which works on one thread because the kernel completes the
  // handshake without an accept.
  void SetUp() override {
    AudioRuntimeTest::SetUp();
    auto created = AudioRuntime::create(test::phone(), net::make_media_peer_address());
    ASSERT_TRUE(created.has_value());
    phone_.emplace(std::move(*created));
    install("session-42");
    ASSERT_TRUE(sync_until(*runtime_, [&] { return runtime_->has_inbound_stream(); }));
  }

  void install(const std::string& session_id) {
    auto stream = connect_audio_stream(listener_address());
    ASSERT_TRUE(stream.has_value()) << stream.error().text();
    ASSERT_TRUE(phone_->install_outbound_stream(std::move(*stream), session_id).has_value());
  }

  // Sends `payload` with increasing sequences until a send fails; its error.
  std::optional<std::string> send_until_refused(const std::vector<std::uint8_t>& payload) {
    // A send only queues its frame, so a write error surfaces in a later send; hence the loop. It
    // stops at the first error because that text is handed out once and the next send would report
    // the missing connection instead. The result stays empty if no send fails in the time
    // `eventually` allows.
    std::optional<std::string> error;
    std::uint64_t sequence = 0;
    (void)test_support::eventually([&] {
      auto sent = phone_->send_frame(
          {.sequence = ++sequence, .sample_rate = 48'000, .channels = 1, .payload = payload});
      if (!sent) {
        error = sent.error();
      }
      return error.has_value();
    });
    return error;
  }

  std::optional<AudioRuntime> phone_;
};

// The expected status is the default one with two flags set, so the comparison also proves that
// counters, levels and the last error start out clean for a new stream.
TEST_F(AudioRuntimePhoneToDesktop, OpeningTheStreamResetsTheStatusForIt) {
  EXPECT_EQ(phone_->active_audio_session_id(), "session-42");
  EXPECT_TRUE(phone_->has_outbound_stream());
  AudioStatus expected;
  expected.transport_connected = true;
  expected.streaming = true;
  EXPECT_EQ(phone_->status(), expected);
}

TEST_F(AudioRuntimePhoneToDesktop, EachSendWritesOneFrame) {
  const auto payload = tone(1000, 48'000, 480, 0.5);
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    const auto sent = phone_->send_frame({.sequence = sequence,
                                          .timestamp_ms = 5000 + sequence * 10,
                                          .sample_rate = 48'000,
                                          .channels = 1,
                                          .peak_level = 0.3F,
                                          .payload = payload});
    ASSERT_TRUE(sent.has_value()) << sent.error();
    // The status counts frames handed to the writer, not frames on the wire: the send returns
    // without writing to the socket, yet its frame is already included. Bytes are payload only,
    // 960 for each frame.
    EXPECT_EQ(sent->frames_sent, sequence);
    EXPECT_EQ(sent->bytes_sent, sequence * payload.size());
    EXPECT_EQ(sent->last_sequence, sequence);
    EXPECT_FLOAT_EQ(sent->last_peak_level, 0.3F);  // the sender's value, not measured
    EXPECT_EQ(sent->sample_rate, 48'000U);
    EXPECT_EQ(sent->channels, 1);
    // 480 samples at 48 kHz give bins 100 Hz apart, so 1000 Hz falls exactly on bin 10 and the
    // result needs no tolerance for a neighbouring bin.
    EXPECT_FLOAT_EQ(sent->dominant_frequency_hz, 1000.0F);
  }
  ASSERT_TRUE(wait_frames(3));
  const AudioStatus received = runtime_->status();
  EXPECT_EQ(received.last_sequence, 3U);
  EXPECT_EQ(received.last_timestamp_ms, 5030U);
  EXPECT_EQ(received.bytes_received, 3 * payload.size());
  EXPECT_NEAR(received.last_peak_level, 0.5, 1e-3);  // measured beats the sender's 0.3
}

// 255 is the largest channel count a send accepts. 256 fits OutboundAudioChunk but is turned away
// before a frame is queued, so frames_sent stays at 0 and the connection remains usable for the
// next send.
TEST_F(AudioRuntimePhoneToDesktop, ChannelCountAbove255IsRefusedBeforeWriting) {
  const std::vector<std::uint8_t> payload = {1, 0};
  const auto refused = phone_->send_frame({.sequence = 1, .channels = 256, .payload = payload});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "音频通道数超出支持范围。");
  EXPECT_EQ(phone_->status().frames_sent, 0U);
  const auto accepted = phone_->send_frame({.sequence = 2, .channels = 255, .payload = payload});
  EXPECT_TRUE(accepted.has_value());
}

TEST_F(AudioRuntimePhoneToDesktop, ADroppedConnectionIsTheNextSendsErrorAndThenClosed) {
  runtime_->stop_stream();  // the desktop drops the connection
  const std::vector<std::uint8_t> payload(960, 0);
  // The first sends may still succeed: they only fill the queue, and the writer learns of the
  // closed connection from a failing write. The error must then be that write's own text, not the
  // general one for a missing connection.
  const auto error = send_until_refused(payload);
  ASSERT_TRUE(error.has_value());
  EXPECT_FALSE(error->empty());
  EXPECT_NE(*error, "当前没有可用的音频连接。");
  // Reported once, with the status: the connection is closed, the session kept.
  EXPECT_FALSE(phone_->has_outbound_stream());
  EXPECT_FALSE(phone_->status().transport_connected);
  EXPECT_FALSE(phone_->status().streaming);
  EXPECT_EQ(phone_->status().last_error, error);
  // The session outlives the connection, so the phone can install a new stream for it. It also
  // decides the next error: the session check passes and the send fails for want of a connection.
  EXPECT_EQ(phone_->active_audio_session_id(), "session-42");
  const auto next = phone_->send_frame({.sequence = 999, .channels = 1, .payload = payload});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "当前没有可用的音频连接。");
}

TEST_F(AudioRuntimePhoneToDesktop, StopStreamClosesTheOutboundConnection) {
  const AudioStatus stopped = phone_->stop_stream();
  EXPECT_FALSE(stopped.transport_connected);
  EXPECT_FALSE(phone_->has_outbound_stream());
  EXPECT_EQ(phone_->active_audio_session_id(), std::nullopt);
  EXPECT_TRUE(logs_.contains("audio runtime stopping current stream"));
  ASSERT_TRUE(wait_closed());
  const std::vector<std::uint8_t> payload = {1, 0};
  const auto refused = phone_->send_frame({.sequence = 1, .channels = 1, .payload = payload});
  ASSERT_FALSE(refused.has_value());
  // Unlike a dropped connection, a stop ends the session too, so a later send fails at the session
  // check with this text.
  EXPECT_EQ(refused.error(), "当前还没有可用的音频会话。");
}

TEST_F(AudioRuntimePhoneToDesktop, ANewStreamReplacesTheOldConnectionAndCounters) {
  const std::vector<std::uint8_t> payload = {1, 0};
  // Sent once on each stream with the same sequence. The desktop takes it the second time only
  // because a new stream forgets the last sequence.
  const OutboundAudioChunk chunk{
      .sequence = 1, .sample_rate = 48'000, .channels = 1, .payload = payload};
  ASSERT_TRUE(phone_->send_frame(chunk).has_value());
  ASSERT_TRUE(wait_frames(1));
  // The phone replaces its stream at once, before the desktop has seen the old one end:
  // the desktop serves the old stream first, sees its end, and takes the new one.
  install("session-43");
  EXPECT_EQ(phone_->status().frames_sent, 0U);
  EXPECT_EQ(phone_->active_audio_session_id(), "session-43");
  ASSERT_TRUE(phone_->send_frame(chunk).has_value());
  ASSERT_TRUE(sync_until(*runtime_, [&] {
    return runtime_->has_inbound_stream() && runtime_->status().frames_received == 1;
  })) << logs_.text();
  EXPECT_EQ(runtime_->status().last_sequence, 1U);
  // The desktop must notice the end of the old stream before it judges the new connection. In the
  // other order the new one would be refused as additional and the phone would lose its audio.
  EXPECT_FALSE(logs_.contains("Rejected unauthorized"));
}

TEST_F(AudioRuntimePhoneToDesktop, AWriteCutShortMidFrameClosesTheStream) {
  // The desktop accepts but stops reading: the phone's send buffer fills, and the writer's
  // 500 ms write timeout ends a write part-way through a large frame. Keeping that connection
  // would leave the desktop reading the next frame's header from the middle of a payload.
  // Meanwhile every send only queues, dropping the oldest frames once the queue is full.
  test::LogCapture logs;
  // One byte under the limit, so every frame is valid but much larger than what the socket takes
  // at once. The desktop runtime is not driven during the sends, so nothing reads the data and the
  // writer gets stuck inside a frame.
  const std::vector<std::uint8_t> payload(kMaxAudioPayloadBytes - 1, 0);
  const auto error = send_until_refused(payload);
  ASSERT_TRUE(error.has_value());
  // Built from the same error code instead of a fixed text, as the wording belongs to NetError.
  // The sender hands on the writer's timeout unchanged.
  EXPECT_EQ(*error, net::NetError::from_errno(ETIMEDOUT).text());
  EXPECT_TRUE(logs.contains("audio connection closed after ")) << logs.text();
  // The connection is already closed here. The counters can still be read because the sender keeps
  // those of its last connection.
  EXPECT_GT(phone_->outbound_stats().dropped, 0U);
  // The text includes the running total of 1, so it matches the line for the first dropped frame
  // only. The 16 is kAudioQueueBlocks and changes with it.
  EXPECT_EQ(logs.count("audio send queue full (16 blocks): dropped the oldest, 1 dropped"), 1U)
      << logs.text();
  EXPECT_FALSE(phone_->has_outbound_stream());
  EXPECT_FALSE(phone_->status().transport_connected);
  EXPECT_EQ(phone_->status().last_error, error);
  const auto next = phone_->send_frame({.sequence = 99, .channels = 1, .payload = payload});
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), "当前没有可用的音频连接。");
  // The desktop sees the connection end rather than a misaligned frame.
  EXPECT_TRUE(wait_closed());
  // A frame cut off by the end of the connection is no protocol error: the desktop ends the stream
  // as it would any other and sets no error text.
  EXPECT_FALSE(runtime_->status().last_error.has_value());
}

}  // namespace
}  // namespace voxt::audio
