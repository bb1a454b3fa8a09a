// The phone's sender and its writer thread over real loopback connections. The test holds the
// desktop's end of each connection and decides when it reads, stops reading, or resets; the
// socket buffers are made small so that a reader that stops fills them after a few frames.
#include "voxt_audio_runtime/audio_sender.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "audio_test_support.hpp"
#include "voxt_test_support/eventually.hpp"

namespace voxt::audio {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::eventually;

constexpr int kSmallBuffer = 4096;
const std::vector<std::uint8_t> kPayload(960, 0x11);  // 10 ms of 48 kHz mono

void set_buffer(int fd, int option) {
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, option, &kSmallBuffer, sizeof kSmallBuffer), 0);
}

AudioFrameHeader header_for(std::uint64_t sequence) {
  AudioFrameHeader header;
  header.sample_rate = 48'000;
  header.sequence = sequence;
  header.timestamp_ms = sequence * 10;
  return header;
}

// A connected sender and the desktop's end of its connection.
struct Connection {
  AudioSender sender;
  net::TcpStream desktop;
};

std::optional<Connection> open_connection(AudioWriterOptions options) {
  auto listener = net::TcpListener::bind(net::SocketAddress(net::IpAddress::loopback_v4(), 0));
  EXPECT_TRUE(listener.has_value());
  if (!listener) {
    return std::nullopt;
  }
  set_buffer(listener->native_handle(), SO_RCVBUF);  // inherited by the accepted stream
  auto phone = connect_audio_stream(*listener->local_address());
  EXPECT_TRUE(phone.has_value()) << phone.error().text();
  auto accepted = listener->accept();
  EXPECT_TRUE(accepted.has_value());
  if (!phone || !accepted) {
    return std::nullopt;
  }
  EXPECT_TRUE(phone->nodelay().value_or(false));
  set_buffer(phone->native_handle(), SO_SNDBUF);
  Connection connection{AudioSender(options), std::move(accepted->stream)};
  EXPECT_TRUE(connection.sender.install(std::move(*phone)).has_value());
  return connection;
}

// Reads frames until one with `last` arrives, the stream ends or nothing comes for 5 s.
// The sequences in the order received; `ended` tells whether the stream ended.
std::vector<std::uint64_t> read_sequences(net::TcpStream& stream, std::optional<std::uint64_t> last,
                                          bool* ended) {
  EXPECT_TRUE(stream.set_read_timeout(5s).has_value());
  std::vector<std::uint64_t> sequences;
  std::vector<std::uint8_t> buffer;
  std::vector<std::uint8_t> chunk(64 * 1024);
  *ended = false;
  while (!last || sequences.empty() || sequences.back() != *last) {
    const auto parsed = parse_audio_frame(buffer);
    if (const auto* frame = std::get_if<ParsedAudioFrame>(&parsed)) {
      sequences.push_back(frame->header.sequence);
      buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(frame->consumed));
      continue;
    }
    EXPECT_TRUE(std::holds_alternative<AudioFrameNeedMore>(parsed)) << "misaligned stream";
    if (!std::holds_alternative<AudioFrameNeedMore>(parsed)) {
      break;
    }
    const auto got = stream.read(std::span(chunk));
    if (!got || *got == 0) {
      *ended = !got ? !got.error().would_block() : true;
      break;
    }
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  return sequences;
}

std::vector<std::uint64_t> range(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t sequence = first; sequence <= last; ++sequence) {
    out.push_back(sequence);
  }
  return out;
}

// Sends frames one at a time, each after the writer wrote the previous one whole, until the
// socket takes no more: the writer then holds a frame it cannot finish. The last sequence
// sent.
std::uint64_t fill_socket(AudioSender& sender) {
  std::uint64_t sequence = 0;
  for (;;) {
    ++sequence;
    EXPECT_TRUE(sender.send(header_for(sequence), kPayload).has_value());
    EXPECT_TRUE(eventually([&] {
      const auto stats = sender.stats();
      return stats.written == sequence || stats.waiting_for_socket;
    }));
    if (sender.stats().waiting_for_socket) {
      return sequence;
    }
  }
}

TEST(AudioSender, SendsNeverWaitForAFullSocketAndTheOldestQueuedBlocksGo) {
  // The writer must outlast the test: only the sends may end this wait.
  const AudioWriterOptions options{.capacity = 16, .write_timeout = 30s};
  auto connection = open_connection(options);
  ASSERT_TRUE(connection.has_value());
  AudioSender& sender = connection->sender;
  const std::uint64_t stuck = fill_socket(sender);
  ASSERT_EQ(sender.stats().written, stuck - 1);

  // The socket is full and the reader does not read: a send that waited for the socket would
  // wait for the write timeout. Twice the queue's worth more frames go in at once.
  constexpr std::uint64_t kMore = 2 * 16 + 8;
  const auto started = Clock::now();
  for (std::uint64_t sequence = stuck + 1; sequence <= stuck + kMore; ++sequence) {
    const auto queued = sender.send(header_for(sequence), kPayload);
    ASSERT_TRUE(queued.has_value()) << queued.error();
    EXPECT_EQ(queued->dropped_oldest, sequence > stuck + 16) << sequence;
  }
  EXPECT_LT(Clock::now() - started, options.write_timeout);
  EXPECT_EQ(sender.stats().dropped, kMore - 16);
  EXPECT_EQ(sender.stats().queued, 16U);

  // The reader catches up: everything up to the stuck frame, then the newest 16.
  const std::uint64_t last = stuck + kMore;
  bool ended = false;
  const auto received = read_sequences(connection->desktop, last, &ended);
  auto expected = range(1, stuck);
  const auto newest = range(last - 15, last);
  expected.insert(expected.end(), newest.begin(), newest.end());
  EXPECT_EQ(received, expected);
  EXPECT_TRUE(eventually([&] { return sender.stats().written == expected.size(); }));
  EXPECT_EQ(sender.stats().queued, 0U);
}

TEST(AudioSender, CloseWritesWhatTheSocketTakesThenEndsTheConnection) {
  auto connection = open_connection({});
  ASSERT_TRUE(connection.has_value());
  for (std::uint64_t sequence = 1; sequence <= 3; ++sequence) {
    ASSERT_TRUE(connection->sender.send(header_for(sequence), kPayload).has_value());
  }
  connection->sender.close();
  EXPECT_FALSE(connection->sender.has_stream());
  EXPECT_EQ(connection->sender.stats().written, 3U);  // kept after the close
  bool ended = false;
  EXPECT_EQ(read_sequences(connection->desktop, std::nullopt, &ended), range(1, 3));
  EXPECT_TRUE(ended);
  const auto after = connection->sender.send(header_for(4), kPayload);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), kNoAudioConnectionText);
}

TEST(AudioSender, CloseDoesNotWaitForAFullSocket) {
  const AudioWriterOptions options{.capacity = 16, .write_timeout = 30s};
  auto connection = open_connection(options);
  ASSERT_TRUE(connection.has_value());
  const std::uint64_t stuck = fill_socket(connection->sender);
  ASSERT_TRUE(connection->sender.send(header_for(stuck + 1), kPayload).has_value());
  const auto started = Clock::now();
  connection->sender.close();
  EXPECT_LT(Clock::now() - started, options.write_timeout);
  // The frame cut short by the close is followed by the end of the stream, nothing else.
  bool ended = false;
  const auto received = read_sequences(connection->desktop, std::nullopt, &ended);
  EXPECT_EQ(received, range(1, stuck - 1));
  EXPECT_TRUE(ended);
}

struct FailureCase {
  const char* name;
  // What the desktop does once the connection carried its first frame.
  void (*desktop)(net::TcpStream& desktop);
  // The texts the next send may report (a reset shows as either, depending on which write met
  // it first).
  std::vector<std::string> texts;
};

class AudioSenderFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(AudioSenderFailure, IsTheNextSendsErrorOnceAndClosesTheConnection) {
  const FailureCase& c = GetParam();
  auto connection = open_connection({.capacity = 16, .write_timeout = 200ms});
  ASSERT_TRUE(connection.has_value());
  AudioSender& sender = connection->sender;
  ASSERT_TRUE(sender.send(header_for(1), kPayload).has_value());
  bool ended = false;
  ASSERT_EQ(read_sequences(connection->desktop, 1, &ended), range(1, 1));
  test::LogCapture logs;
  c.desktop(connection->desktop);

  // Frames go on being queued until the writer has met the failure; the send after that
  // reports it.
  std::uint64_t sequence = 1;
  std::optional<std::string> error;
  ASSERT_TRUE(eventually([&] {
    auto queued = sender.send(header_for(++sequence), kPayload);
    if (!queued) {
      error = queued.error();
    }
    return error.has_value();
  }));
  EXPECT_NE(std::find(c.texts.begin(), c.texts.end(), *error), c.texts.end()) << *error;
  EXPECT_EQ(logs.count("audio connection closed"), 1U) << logs.text();
  EXPECT_FALSE(sender.has_stream());
  const auto next = sender.send(header_for(++sequence), kPayload);
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error(), kNoAudioConnectionText);
}

void reset(net::TcpStream& desktop) {
  const linger abort{.l_onoff = 1, .l_linger = 0};
  ASSERT_EQ(::setsockopt(desktop.native_handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
  desktop = net::TcpStream(net::Fd(-1));  // closing with a zero linger sends a reset
}

void stop_reading(net::TcpStream&) {}

INSTANTIATE_TEST_SUITE_P(
    Cases, AudioSenderFailure,
    testing::Values(
        FailureCase{"reset",
                    reset,
                    {net::NetError::from_errno(ECONNRESET).text(),
                     net::NetError::from_errno(EPIPE).text()}},
        FailureCase{"write_timeout", stop_reading, {net::NetError::from_errno(ETIMEDOUT).text()}}),
    [](const testing::TestParamInfo<FailureCase>& param) { return param.param.name; });

TEST(AudioSender, ConnectingWhereNobodyListensIsRefused) {
  // A port that was just free: bind, read the port, close.
  std::uint16_t port = 0;
  {
    auto probe = net::TcpListener::bind(net::SocketAddress(net::IpAddress::loopback_v4(), 0));
    ASSERT_TRUE(probe.has_value());
    port = *probe->port();
  }
  const auto refused =
      connect_audio_stream(net::SocketAddress(net::IpAddress::loopback_v4(), port));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().connection_refused()) << refused.error().text();
}

}  // namespace
}  // namespace voxt::audio
