// The media peer address shared by the control, audio and video runtimes.
#include "voxt_net/media_peer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace voxt::net {
namespace {

TEST(MediaPeerAddress, StartsEmptyAndAllowsOnlyTheSetAddress) {
  auto peer = make_media_peer_address();
  const auto phone = IpAddress::v4(10, 77, 0, 21);
  const auto other = IpAddress::v4(10, 77, 0, 22);
  EXPECT_EQ(peer->get(), std::nullopt);
  EXPECT_FALSE(peer->grant_for(phone).has_value());

  peer->set(phone);
  EXPECT_EQ(peer->get(), phone);
  EXPECT_TRUE(peer->grant_for(phone).has_value());
  EXPECT_FALSE(peer->grant_for(other).has_value());

  peer->set(other);
  EXPECT_FALSE(peer->grant_for(phone).has_value());

  peer->clear();
  EXPECT_EQ(peer->get(), std::nullopt);
  EXPECT_FALSE(peer->grant_for(other).has_value());
}

TEST(MediaPeerAddress, AGrantEndsWhenTheAddressIsClearedOrSetAgain) {
  auto peer = make_media_peer_address();
  const auto phone = IpAddress::v4(10, 77, 0, 21);
  EXPECT_EQ(peer->grant_for(phone), std::nullopt);

  peer->set(phone);
  const auto first = peer->grant_for(phone);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(peer->grant_for(IpAddress::v4(10, 77, 0, 22)), std::nullopt);
  EXPECT_TRUE(peer->still_granted(*first));

  // The control runtime sets the address in every pass of a live session: same grant.
  peer->set(phone);
  EXPECT_TRUE(peer->still_granted(*first));

  peer->clear();
  EXPECT_FALSE(peer->still_granted(*first));

  // The same phone pairing again after its session ended gets a new grant; a stream of the
  // old session is not kept.
  peer->set(phone);
  const auto second = peer->grant_for(phone);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(peer->still_granted(*first));
  EXPECT_TRUE(peer->still_granted(*second));
}

TEST(MediaPeerAddress, SharedHandleSeesTheWritersChanges) {
  auto control_side = make_media_peer_address();
  SharedMediaPeerAddress audio_side = control_side;
  control_side->set(IpAddress::loopback_v4());
  EXPECT_EQ(audio_side->get(), IpAddress::loopback_v4());
  control_side->clear();
  EXPECT_EQ(audio_side->get(), std::nullopt);
}

TEST(MediaPeerAddress, ReadersNeverSeeATornValue) {
  // One writer flips between two addresses while readers check that every value read is one
  // of them (run under the thread sanitizer or ASan this also exercises the locking).
  auto peer = make_media_peer_address();
  const auto a = IpAddress::v4(10, 77, 0, 21);
  const auto b = *IpAddress::parse("fe80::1234:5678:9abc:def0");
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        const auto value = peer->get();
        if (value && *value != a && *value != b) {
          bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 20000; ++i) {
    if (i % 3 == 0) {
      peer->clear();
    } else {
      peer->set(i % 2 == 0 ? a : b);
    }
  }
  stop.store(true);
  for (auto& reader : readers) {
    reader.join();
  }
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace voxt::net
