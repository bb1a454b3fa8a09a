/*
 * Plays both the server's and the runtimes' part from one thread, so the results depend on the
 * order of calls and not on timing. Wake handles are polled with no wait to see whether they are
 * set, and frames carry a tag byte that shows which ones got through.
 */
#include "voxt_message_peer/message_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace voxt::message_peer {
namespace {

using namespace std::chrono_literals;

const net::SocketAddress kPhone(net::IpAddress::v4(10, 0, 0, 7), 50123);

// The inboxes are declared before the peer because members are initialised in that order and the
// peer is built from both; the tests read the same inboxes the peer writes to.
struct Fixture {
  std::shared_ptr<MediaInbox> audio = *MediaInbox::create(MediaKind::audio);
  std::shared_ptr<MediaInbox> video = *MediaInbox::create(MediaKind::video);
  std::shared_ptr<MessagePeer> peer =
      *MessagePeer::create(kPhone, {.audio = audio, .video = video});
};

std::vector<std::uint8_t> frame(std::uint8_t tag) {
  return {tag, 1, 2, 3};
}

bool readable(int handle) {
  return net::wait_readable(std::span(&handle, 1), 0ms);
}

TEST(MessagePeer, LinesCrossInOrderAndTheWakeHandleTellsWhenTheyWait) {
  Fixture f;
  EXPECT_FALSE(readable(f.peer->wait_handle()));
  ASSERT_TRUE(f.peer->deliver_text("one"));
  ASSERT_TRUE(f.peer->deliver_text("two"));
  EXPECT_TRUE(readable(f.peer->wait_handle()));
  EXPECT_EQ(f.peer->take_texts(), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(readable(f.peer->wait_handle()));

  int notified = 0;
  f.peer->set_outbound_notifier([&] { ++notified; });
  ASSERT_TRUE(f.peer->send_text("reply"));
  f.peer->close(CloseCode::normal);
  const auto out = f.peer->take_outbound();
  EXPECT_EQ(out.lines, std::vector<std::string>{"reply"});
  EXPECT_EQ(out.close, CloseCode::normal);
  // One call for the reply and one for the close; the refused line below returns before it would
  // notify.
  EXPECT_EQ(notified, 2);
  EXPECT_FALSE(f.peer->send_text("after the close")) << "nothing is queued behind a close";
}

TEST(MessagePeer, AReaderThatFallsBehindIsRefusedRatherThanBuffered) {
  Fixture f;
  const std::string big(MessagePeer::kMaxPendingTextBytes / 2, 'x');
  EXPECT_TRUE(f.peer->deliver_text(big));
  // The two halves make 256 KiB, exactly the bound, which still fits.
  EXPECT_TRUE(f.peer->deliver_text(big));
  EXPECT_FALSE(f.peer->deliver_text("one byte too many"));
  (void)f.peer->take_texts();
  EXPECT_TRUE(f.peer->deliver_text("room again"));

  // A phone that does not read its replies: the queue's bound asks for a policy close.
  EXPECT_TRUE(f.peer->send_text(std::string(MessagePeer::kMaxPendingOutboundBytes, 'y')));
  // The outbound queue is full to the byte, so a single character overruns it.
  EXPECT_FALSE(f.peer->send_text("z"));
  EXPECT_EQ(f.peer->take_outbound().close, CloseCode::policy);
}

TEST(MessagePeer, MediaFlowOnlyWhileGrantedAndEveryStreamEnds) {
  Fixture f;
  // True although nothing is passed on: false is kept for a kind without an inbox.
  EXPECT_TRUE(f.peer->deliver_frame(MediaKind::audio, frame(1)));
  EXPECT_TRUE(f.audio->take().empty()) << "no grant: dropped";

  f.peer->grant_media(true);
  EXPECT_TRUE(f.peer->deliver_frame(MediaKind::audio, frame(2)));
  EXPECT_TRUE(f.peer->deliver_frame(MediaKind::video, frame(3)));
  EXPECT_TRUE(readable(f.audio->wait_handle()));
  auto audio = f.audio->take();
  ASSERT_EQ(audio.size(), 1U);
  EXPECT_EQ(audio[0].frame, frame(2));
  EXPECT_EQ(audio[0].peer_serial, f.peer->serial());
  EXPECT_EQ(audio[0].address, kPhone);
  EXPECT_FALSE(readable(f.audio->wait_handle()));

  f.peer->grant_media(false);  // the session ended: both streams end
  audio = f.audio->take();
  ASSERT_EQ(audio.size(), 1U);
  EXPECT_TRUE(audio[0].frame.empty());
  const auto video = f.video->take();
  // Video was not read since the grant, so frame 3 still stands before the marker; audio had been
  // taken and shows the marker alone.
  ASSERT_EQ(video.size(), 2U);
  EXPECT_TRUE(video[1].frame.empty());

  f.peer->grant_media(true);
  // The same peer, with the same serial, starts a new audio stream; video sends nothing this time
  // and is owed no marker.
  EXPECT_TRUE(f.peer->deliver_frame(MediaKind::audio, frame(4)));
  EXPECT_EQ(f.peer->end(), std::nullopt);
  f.peer->connection_closed(PeerEnd::went_silent);
  f.peer->connection_closed(PeerEnd::refused);
  EXPECT_EQ(f.peer->end(), PeerEnd::went_silent) << "the first reason stays";
  audio = f.audio->take();
  ASSERT_EQ(audio.size(), 2U) << "one frame and one end, however often the close is told";
  EXPECT_TRUE(audio[1].frame.empty());
  EXPECT_TRUE(f.peer->closed());
  EXPECT_TRUE(readable(f.peer->wait_handle())) << "the control runtime learns of the close";
  EXPECT_FALSE(f.peer->media_granted());
}

TEST(MessagePeer, AKindWithoutAnInboxIsRefused) {
  auto audio = *MediaInbox::create(MediaKind::audio);
  auto peer = *MessagePeer::create(kPhone, {.audio = audio, .video = nullptr});
  // With a grant in place, the missing inbox is the one thing that can stop the frame. A frame
  // that merely lacked a grant would return true.
  peer->grant_media(true);
  EXPECT_FALSE(peer->deliver_frame(MediaKind::video, frame(1)));
}

TEST(MediaInbox, ASlowRuntimeLosesTheOldestFramesButNeverAnEnd) {
  auto video = *MediaInbox::create(MediaKind::video);
  video->offer({.peer_serial = 1, .address = kPhone, .frame = frame(1)});
  video->offer({.peer_serial = 1, .address = kPhone, .frame = {}});
  // From [1, end], tag 2 fits. Tag 3 finds two frames and pushes out 1, tag 4 pushes out 2, tag 5
  // pushes out 3: [end, 4, 5] remains, with three drops.
  for (std::uint8_t tag = 2; tag <= 5; ++tag) {
    video->offer({.peer_serial = 2, .address = kPhone, .frame = frame(tag)});
  }
  const auto items = video->take();
  ASSERT_EQ(items.size(), 1 + MediaInbox::kMaxVideoFrames);
  EXPECT_TRUE(items[0].frame.empty()) << "the first stream's end survives";
  EXPECT_EQ(items[1].frame, frame(4));
  EXPECT_EQ(items[2].frame, frame(5));
  EXPECT_EQ(video->dropped(), 3U);
}

TEST(PeerInbox, NewConnectionsWaitUpToTheBound) {
  auto inbox = *PeerInbox::create();
  for (std::size_t i = 0; i < PeerInbox::kMaxWaiting; ++i) {
    // Peers without inboxes will do, as PeerInbox only stores them and hands them on.
    ASSERT_TRUE(inbox->offer(*MessagePeer::create(kPhone, {})));
  }
  EXPECT_FALSE(inbox->offer(*MessagePeer::create(kPhone, {})));
  EXPECT_TRUE(readable(inbox->wait_handle()));
  EXPECT_EQ(inbox->take().size(), PeerInbox::kMaxWaiting);
  EXPECT_FALSE(readable(inbox->wait_handle()));
}

}  // namespace
}  // namespace voxt::message_peer
