// The receiver over real loopback sockets (a private network namespace), with a toy frame
// format: one length byte, then that many bytes; a length of 0xFF is a protocol error. Time
// for the log limits is passed in, so the one-second windows are exact.
#include "voxt_media_transport/media_receiver.hpp"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <string>
#include <thread>
#include <vector>

#include "voxt_logging/logging.hpp"
#include "voxt_net/readiness.hpp"
#include "voxt_net/tcp.hpp"
#include "voxt_test_support/eventually.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::media {
namespace {

using namespace std::chrono_literals;

struct ToySink final : MediaStreamSink {
  std::vector<std::string> events;
  std::vector<std::string> frames;

  void stream_accepted(const net::SocketAddress& peer) override {
    events.push_back("accepted " + peer.ip().to_string());
  }
  std::optional<std::size_t> consume(std::span<const std::uint8_t> pending,
                                     const net::SocketAddress&) override {
    std::size_t offset = 0;
    while (offset < pending.size()) {
      const std::size_t length = pending[offset];
      if (length == 0xFF) {
        return std::nullopt;
      }
      if (pending.size() - offset < 1 + length) {
        break;
      }
      frames.emplace_back(reinterpret_cast<const char*>(pending.data() + offset + 1), length);
      offset += 1 + length;
    }
    return offset;
  }
  void stream_ended(StreamEnd why, const net::SocketAddress&, const net::NetError*) override {
    events.push_back("ended " + std::to_string(static_cast<int>(why)));
  }
  void connection_rejected(const net::SocketAddress& peer) override {
    events.push_back("rejected " + peer.ip().to_string());
  }
  void accept_failed(const net::NetError& error) override {
    events.push_back("accept failed " + error.text());
  }
};

std::string frame(const std::string& text) {
  return std::string(1, static_cast<char>(text.size())) + text;
}

const MediaReceiverConfig kConfig{
    .kind = "toy", .preferred_port = 0, .read_block_bytes = 7, .max_buffered_bytes = 300};

class MediaReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = MediaReceiver::open(kConfig, peer_, logging::logger("media"));
    ASSERT_TRUE(opened.has_value());
    receiver_.emplace(std::move(*opened));
    ASSERT_TRUE(receiver_->port().has_value());
    peer_->set(net::IpAddress::loopback_v4());
  }

  // A connection from `source` (127.0.0.x: the whole block is loopback).
  net::TcpStream connect_from(const net::IpAddress& source) {
    auto stream = net::TcpStream::connect_from(
        net::SocketAddress(source, 0),
        net::SocketAddress(net::IpAddress::loopback_v4(), *receiver_->port()), 2s);
    EXPECT_TRUE(stream.has_value()) << stream.error().text();
    return std::move(*stream);
  }
  net::TcpStream connect() { return connect_from(net::IpAddress::loopback_v4()); }

  bool step_until(const std::function<bool()>& done) {
    return test_support::eventually(done, 5s, [&] { receiver_->step(sink_, now_ms_); });
  }

  net::SharedMediaPeerAddress peer_ = net::make_media_peer_address();
  std::optional<MediaReceiver> receiver_;
  ToySink sink_;
  std::uint64_t now_ms_ = 10'000;
  test_support::LogCapture logs_;
};

TEST_F(MediaReceiverTest, FramesSplitOverReadsArriveWholeAndInOrder) {
  auto phone = connect();
  // Read blocks are 7 bytes: the 12-byte frame needs two reads, the small ones share one.
  ASSERT_TRUE(phone.write_all(frame("hello world!") + frame("a") + frame("bc")));
  ASSERT_TRUE(step_until([&] { return sink_.frames.size() == 3; }));
  EXPECT_EQ(sink_.frames, (std::vector<std::string>{"hello world!", "a", "bc"}));
  EXPECT_EQ(receiver_->buffered_bytes(), 0u);
}

TEST_F(MediaReceiverTest, AProtocolErrorClosesTheStreamAndEmptiesTheBuffer) {
  auto phone = connect();
  ASSERT_TRUE(phone.write_all(frame("ok") + "\xFF" + "rest"));
  ASSERT_TRUE(step_until([&] {
    return !sink_.events.empty() && !receiver_->has_stream() &&
           sink_.events.back().starts_with("ended");
  }));
  EXPECT_EQ(sink_.frames, std::vector<std::string>{"ok"});
  EXPECT_EQ(sink_.events.back(),
            "ended " + std::to_string(static_cast<int>(StreamEnd::protocol_error)));
  EXPECT_EQ(receiver_->buffered_bytes(), 0u);
}

TEST_F(MediaReceiverTest, AStreamClosedAndReopenedAtOnceIsAccepted) {
  auto first = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));
  // The phone replaces its stream: last frame, close, and a new connection straight away,
  // all before the receiver's next step.
  ASSERT_TRUE(first.write_all(frame("old")));
  first = connect();
  ASSERT_TRUE(first.write_all(frame("new")));
  ASSERT_TRUE(step_until([&] { return sink_.frames.size() == 2; })) << logs_.dump();
  EXPECT_EQ(sink_.frames, (std::vector<std::string>{"old", "new"}));
  EXPECT_EQ(
      std::ranges::count_if(sink_.events, [](const auto& e) { return e.starts_with("rejected"); }),
      0);
  EXPECT_TRUE(receiver_->has_stream());
}

// A receiver whose frames are only counted is woken by whole batches; what falls short of one
// is taken once the wait is over.
TEST_F(MediaReceiverTest, ABatchedStreamWakesItsOwnerOnlyForAWholeBatchOrAfterTheWait) {
  auto config = kConfig;
  config.batch_bytes = 12;
  config.batch_wait_ms = 100;
  auto opened = MediaReceiver::open(config, peer_, logging::logger("media"));
  ASSERT_TRUE(opened.has_value());
  receiver_.emplace(std::move(*opened));
  EXPECT_EQ(receiver_->next_due(now_ms_), std::nullopt);  // no stream: nothing on the clock
  auto phone = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));
  EXPECT_EQ(receiver_->next_due(now_ms_ + 40), 60u);
  EXPECT_EQ(receiver_->next_due(now_ms_ + 250), 0u);

  const std::array<int, 1> stream{receiver_->stream_handle()};
  ASSERT_TRUE(phone.write_all(frame("abc")));  // 4 bytes: short of the batch
  EXPECT_FALSE(net::wait_readable(stream, 300ms)) << "a short batch woke the owner";
  receiver_->step(sink_, now_ms_ + 100);  // the wait is over: the short batch is taken
  EXPECT_EQ(sink_.frames, std::vector<std::string>{"abc"});

  ASSERT_TRUE(phone.write_all(frame("0123") + frame("4567") + frame("89")));  // 13 bytes
  EXPECT_TRUE(net::wait_readable(stream, 5s)) << "a whole batch did not wake the owner";
  ASSERT_TRUE(step_until([&] { return sink_.frames.size() == 4; }));
  EXPECT_EQ(sink_.frames, (std::vector<std::string>{"abc", "0123", "4567", "89"}));
}

TEST_F(MediaReceiverTest, ASecondConcurrentConnectionAndStrangersAreRefused) {
  auto phone = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));
  auto second = connect();
  auto stranger = connect_from(net::IpAddress::v4(127, 0, 0, 2));
  ASSERT_TRUE(step_until([&] { return sink_.events.size() == 2; }));
  EXPECT_EQ(sink_.events[1], "rejected 127.0.0.1");  // only the first refusal of the second
  // Both refused connections see their end; the first stream goes on.
  std::uint8_t byte = 0;
  EXPECT_TRUE(test_support::eventually([&] {
    receiver_->step(sink_, now_ms_);
    auto n = second.read(std::span(&byte, 1));
    return n.has_value() && *n == 0;
  }));
  ASSERT_TRUE(phone.write_all(frame("still here")));
  ASSERT_TRUE(step_until([&] { return sink_.frames.size() == 1; }));
}

TEST_F(MediaReceiverTest, TheLiveStreamIsReadWhateverWaitsOnTheListener) {
  auto phone = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));
  // More pending intruders than one step judges (yet fewer than the listen queue holds),
  // then a frame from the phone: the very next step must read it.
  std::vector<net::TcpStream> intruders;
  for (int i = 0; i < static_cast<int>(kConfig.max_accepts_per_step) + 40; ++i) {
    intruders.push_back(connect_from(net::IpAddress::v4(127, 0, 0, 9)));
  }
  ASSERT_TRUE(phone.write_all(frame("live")));
  std::this_thread::sleep_for(20ms);  // let loopback deliver the frame
  receiver_->step(sink_, now_ms_);
  EXPECT_EQ(sink_.frames, std::vector<std::string>{"live"});
}

TEST_F(MediaReceiverTest, RefusalsAreLoggedOnceASecondWithACountOfTheRest) {
  // Loopback completes the handshakes at connect: all five wait in the queue for one step.
  std::vector<net::TcpStream> strangers;
  for (int i = 0; i < 5; ++i) {
    strangers.push_back(connect_from(net::IpAddress::v4(127, 0, 0, 3)));
  }
  receiver_->step(sink_, now_ms_);
  const auto refusals = [&] {
    return std::ranges::count_if(sink_.events,
                                 [](const auto& e) { return e.starts_with("rejected"); });
  };
  EXPECT_EQ(refusals(), 1);
  // A loop that waits on the clock alone must come back for the summary when the second ends.
  EXPECT_EQ(receiver_->next_due(now_ms_ + 400), 600u);
  receiver_->step(sink_, now_ms_ + 999);
  EXPECT_EQ(logs_.count("more toy connection(s)"), 0u);
  EXPECT_EQ(receiver_->next_due(now_ms_ + 999), 1u);
  receiver_->step(sink_, now_ms_ + 1000);
  EXPECT_EQ(
      logs_.count(spdlog::level::warn, "rejected 4 more toy connection(s) in the last second"), 1u)
      << logs_.dump();
  EXPECT_EQ(receiver_->next_due(now_ms_ + 1000), std::nullopt) << "nothing left to sum up";
  receiver_->step(sink_, now_ms_ + 3000);
  EXPECT_EQ(logs_.count("more toy connection(s)"), 1u);
}

TEST_F(MediaReceiverTest, AStreamWhoseGrantEndedIsClosed) {
  auto phone = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));
  // The phone's session ends and it pairs anew before the next step: the stream of the old
  // session must not hold the slot.
  peer_->clear();
  peer_->set(net::IpAddress::loopback_v4());
  receiver_->step(sink_, now_ms_);
  EXPECT_FALSE(receiver_->has_stream());
  EXPECT_EQ(sink_.events.back(),
            "ended " + std::to_string(static_cast<int>(StreamEnd::grant_ended)));
  EXPECT_TRUE(logs_.contains("closing toy connection from 127.0.0.1:"));
  // The phone's next connection under the new grant is taken.
  auto again = connect();
  ASSERT_TRUE(step_until([&] { return receiver_->has_stream(); }));

  peer_->clear();
  receiver_->step(sink_, now_ms_);
  EXPECT_FALSE(receiver_->has_stream());
}

}  // namespace
}  // namespace voxt::media
