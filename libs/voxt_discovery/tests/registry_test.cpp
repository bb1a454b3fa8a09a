// The registry is pure: every test drives it with explicit times and announcements built
// here, and checks the table through snapshots and the JSON the user interface reads.
#include "voxt_discovery/registry.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace voxt::discovery {
namespace {

using protocol::ConnectionMethod;
using protocol::DeviceCapability;
using protocol::DeviceInfo;
using protocol::DevicePlatform;
using protocol::Envelope;
using protocol::NetworkInfo;
using protocol::NetworkKind;
using protocol::ServicePorts;
using protocol::SessionState;

}  // namespace

// GoogleTest finds this printer by argument-dependent lookup, which does not search an unnamed
// namespace. That is why the unnamed namespace is closed before it and reopened after it; moved
// inside, failures would no longer print events as upserted(key) or removed(key).
void PrintTo(const DiscoveryEvent& event, std::ostream* out) {
  *out << (event.kind == DiscoveryEvent::Kind::CandidateUpserted ? "upserted(" : "removed(")
       << event.key << ")";
}

namespace {

// Fixes the kind and leaves the name empty, so tests built on it differ in address alone. Passing
// std::nullopt gives an announcement without an address, which is keyed by the bare device id.
NetworkInfo lan(std::optional<std::string> ipv4) {
  return NetworkInfo{.kind = NetworkKind::LanWifi, .name = std::nullopt, .ipv4 = std::move(ipv4)};
}

// Name and platform stay constant, so two desktops differ in their id and in whatever a test
// changes afterwards.
DeviceInfo desktop(std::string id) {
  return protocol::desktop_device(std::move(id), "Desk", DevicePlatform::Macos);
}

// The local id is phone-1. Announcements built with other ids are therefore not taken for the
// registry's own.
DiscoveryRegistry phone_registry() {
  return DiscoveryRegistry(protocol::mobile_device("phone-1", "Phone", DevicePlatform::Ios));
}

// Announces `id` from `ipv4` at `now` and insists that it was accepted.
std::string announce(DiscoveryRegistry& registry, std::string id, std::optional<std::string> ipv4,
                     std::uint64_t now) {
  // No ports and no protected key are passed. In a full table, an announcement made through this
  // helper may therefore evict whichever entry is stalest.
  auto event = registry.upsert_announcement(now, desktop(std::move(id)), SessionState::Idle,
                                            lan(std::move(ipv4)), std::nullopt);
  // ASSERT_TRUE cannot be used here because it returns void from a function that returns a string.
  // The check below does the early exit instead, so that a refused announcement is not
  // dereferenced.
  EXPECT_TRUE(event.has_value());
  if (!event) {
    return {};
  }
  EXPECT_EQ(event->kind, DiscoveryEvent::Kind::CandidateUpserted);
  return event->key;
}

std::vector<std::string> keys(const DiscoveryRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& candidate : registry.snapshot().candidates) {
    out.push_back(candidate.device.device_id);
  }
  return out;
}

TEST(CandidateRegistryKey, FollowsTheKeyRules) {
  struct Case {
    std::string device_id;
    std::optional<std::string> ipv4;
    std::string expected;
  };
  // An address is appended after an @ unless it is absent, blank after trimming, or the id already
  // contains an @. Trimming covers Unicode spaces too: the escaped bytes are U+3000 before the
  // address and U+00A0 after it. That literal is split because a hex escape takes in all hex
  // digits that follow, so the 1 of 192 would otherwise join the escape.
  const std::vector<Case> cases = {
      {"abc", "192.168.1.20", "abc@192.168.1.20"},
      {"abc", " 192.168.1.20 ", "abc@192.168.1.20"},
      {"abc", "\t192.168.1.20\r\n", "abc@192.168.1.20"},
      {"abc",
       "\xE3\x80\x80"
       "192.168.1.20\xC2\xA0",
       "abc@192.168.1.20"},
      {"abc", "   ", "abc"},
      {"abc", "", "abc"},
      {"abc", std::nullopt, "abc"},
      {"abc@x", "10.0.0.1", "abc@x"},
      {"abc@x", std::nullopt, "abc@x"},
      {"", "10.0.0.1", "@10.0.0.1"},
      {"tcp-10.0.0.5", "10.0.0.5", "tcp-10.0.0.5@10.0.0.5"},
      // The address is not validated, only trimmed at its ends.
      {"abc", "not an ip", "abc@not an ip"},
  };
  // The input pair is printed on failure, with a marker that tells an absent address from an empty
  // one.
  for (const auto& c : cases) {
    EXPECT_EQ(candidate_registry_key(c.device_id, c.ipv4), c.expected)
        << c.device_id << " / " << c.ipv4.value_or("<absent>");
  }
}

TEST(MethodsForDevice, DerivesMethodsInFixedOrder) {
  using C = DeviceCapability;
  using M = ConnectionMethod;
  // Expected order of the full list. It is the order of the methods themselves, not of the
  // capabilities that enable them.
  const std::vector<M> all = {M::AutoDiscovery, M::QrCode, M::PairingCode, M::Reconnect};
  struct Case {
    std::string name;
    std::vector<C> capabilities;
    std::vector<M> expected;
  };
  // The reversed case lists reconnect first and repeats two capabilities, yet expects pairing code
  // and then reconnect, once each. Media capabilities add no method, so a device with nothing else
  // gets an empty list.
  const std::vector<Case> cases = {
      {"desktop", desktop("d").capabilities, all},
      {"mobile", protocol::mobile_device("m", "M", DevicePlatform::Ios).capabilities, all},
      {"none", {}, {}},
      {"media only", {C::AudioCapture, C::AudioReceive, C::VirtualCamera, C::MuteControl}, {}},
      {"reversed with duplicates",
       {C::AutoReconnect, C::PairingCode, C::PairingCode, C::AudioCapture, C::AutoReconnect},
       {M::PairingCode, M::Reconnect}},
      {"qr only", {C::QrPairing}, {M::QrCode}},
  };
  // Each capability list is put on the same desktop device, so the outcome depends on the
  // capabilities and not on the role or platform they came from.
  for (const auto& c : cases) {
    auto device = desktop("d");
    device.capabilities = c.capabilities;
    EXPECT_EQ(methods_for_device(device), c.expected) << c.name;
  }
}

TEST(DiscoveryCandidate, SupportsOnlyListedMethods) {
  auto registry = phone_registry();
  auto device = desktop("bare");
  // One capability that enables a method and one that does not, so exactly one method is expected
  // to be supported.
  device.capabilities = {DeviceCapability::QrPairing, DeviceCapability::AudioReceive};
  ASSERT_TRUE(registry.upsert_announcement(1, device, SessionState::Idle, lan("10.0.0.9"), {}));
  auto bare = registry.candidate("bare@10.0.0.9");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->supports_method(ConnectionMethod::QrCode));
  EXPECT_FALSE(bare->supports_method(ConnectionMethod::PairingCode));
  EXPECT_FALSE(bare->supports_method(ConnectionMethod::AutoDiscovery));

  device.capabilities.clear();
  // Same id and address, hence the same key. The method list has to be derived again from the
  // emptied capabilities; one kept from the first announcement would still offer QR pairing.
  ASSERT_TRUE(registry.upsert_announcement(2, device, SessionState::Idle, lan("10.0.0.9"), {}));
  bare = registry.candidate("bare@10.0.0.9");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->available_methods.empty());
  for (auto method : {ConnectionMethod::AutoDiscovery, ConnectionMethod::QrCode,
                      ConnectionMethod::PairingCode, ConnectionMethod::Reconnect}) {
    EXPECT_FALSE(bare->supports_method(method));
  }
}

TEST(DiscoveryRegistry, StoresAnnouncementUnderItsKey) {
  auto registry = phone_registry();
  const ServicePorts ports{.control_port = 38218, .audio_port = 38219, .video_port = 38220};
  // The address carries spaces on both sides, to separate what is trimmed for the key from what is
  // stored in the network record.
  auto event = registry.upsert_announcement(
      1000, desktop("abc"), SessionState::Connected,
      NetworkInfo{.kind = NetworkKind::Usb, .name = "en0", .ipv4 = " 10.0.0.5 "}, ports);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, DiscoveryEvent::upserted("abc@10.0.0.5"));

  auto candidate = registry.candidate("abc@10.0.0.5");
  ASSERT_TRUE(candidate);
  // The stored device equals the announced one except for its id, which has become the full key.
  auto expected_device = desktop("abc@10.0.0.5");
  EXPECT_EQ(candidate->device, expected_device);
  // The network travels as announced, address untrimmed.
  EXPECT_EQ(candidate->network.ipv4, " 10.0.0.5 ");
  EXPECT_EQ(candidate->network.name, "en0");
  EXPECT_EQ(candidate->services, ports);
  EXPECT_EQ(candidate->session_state, SessionState::Connected);
  EXPECT_EQ(candidate->last_seen_ms, 1000u);
  // Methods derived from the device with the rewritten id are the same, since the id plays no part
  // in them.
  EXPECT_EQ(candidate->available_methods, methods_for_device(expected_device));

  // Lookup takes the exact key: neither the bare id nor a key built from the untrimmed address
  // finds the entry.
  EXPECT_FALSE(registry.candidate("abc"));
  EXPECT_FALSE(registry.candidate("abc@ 10.0.0.5 "));
}

TEST(DiscoveryRegistry, RefusesItsOwnAnnouncementAndLeavesTableAlone) {
  auto registry = phone_registry();
  // Seeds one entry, so that the comparison at the end would notice a change to existing data as
  // well as an addition.
  announce(registry, "abc", "10.0.0.5", 10);
  const auto before = registry.snapshot();

  // The registry's own device is announced from an address not used before. The refusal thus rests
  // on the device identity and not on a clash with a stored key.
  auto self = registry.local_device();
  auto result = registry.upsert_announcement(20, self, SessionState::Idle, lan("10.0.0.7"), {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, DiscoveryError::Kind::SelfAnnouncement);
  EXPECT_EQ(result.error().text(), "local device cannot announce itself as a remote candidate");
  EXPECT_EQ(registry.snapshot(), before);
}

TEST(DiscoveryRegistry, IngestsOnlyAnnouncements) {
  auto registry = phone_registry();
  announce(registry, "abc", "10.0.0.5", 10);
  const auto before = registry.snapshot();

  // One message of each of three other kinds. Two of them carry a desktop that could have been
  // stored, so the refusal has to come from the message type.
  const std::vector<protocol::PeerMessage> others = {
      protocol::DiscoveryProbe{.from = desktop("x")},
      protocol::Heartbeat{.session_id = "s", .sequence = 1},
      protocol::PairingRequest{
          .method = ConnectionMethod::PairingCode, .device = desktop("x"), .code = "123456"},
  };
  for (const auto& body : others) {
    // The envelope is sent at 5 and received at 30, while the seeded entry was seen at 10.
    // Comparing whole snapshots also shows that a refused message does not refresh a last-seen
    // time.
    auto result = registry.ingest_envelope_at(Envelope::make(5, body), 30);
    ASSERT_FALSE(result) << protocol::message_tag(body);
    EXPECT_EQ(result.error().kind, DiscoveryError::Kind::UnexpectedMessage);
    EXPECT_EQ(result.error().text(), "unexpected message for discovery registry");
    EXPECT_EQ(registry.snapshot(), before);
  }
}

TEST(DiscoveryRegistry, IngestUsesCallersTimeNotSendTime) {
  auto registry = phone_registry();
  // The sender's clock says 111 and the caller's says 999. Staleness is judged against the
  // caller's clock, so storing the sender's time would make expiry depend on how far the two
  // clocks differ.
  auto envelope =
      Envelope::make(111, protocol::DiscoveryAnnouncement{.device = desktop("abc"),
                                                          .session_state = SessionState::Pairing,
                                                          .network = lan("10.0.0.5"),
                                                          .services = std::nullopt});
  auto event = registry.ingest_envelope_at(envelope, 999);
  ASSERT_TRUE(event);
  EXPECT_EQ(*event, DiscoveryEvent::upserted("abc@10.0.0.5"));
  EXPECT_EQ(registry.candidate("abc@10.0.0.5")->last_seen_ms, 999u);
  EXPECT_EQ(registry.candidate("abc@10.0.0.5")->session_state, SessionState::Pairing);
}

TEST(DiscoveryRegistry, RealAnnouncementReplacesFallbackEntriesOfItsAddress) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::optional<std::string>>> before;  // id, ipv4
    std::pair<std::string, std::optional<std::string>> announcement;
    std::vector<std::string> expected_keys;
  };
  const std::vector<Case> cases = {
      {"keyed fallback", {{"tcp-10.0.0.5", "10.0.0.5"}}, {"abc", "10.0.0.5"}, {"abc@10.0.0.5"}},
      {"bare fallback", {{"tcp-10.0.0.5", std::nullopt}}, {"abc", "10.0.0.5"}, {"abc@10.0.0.5"}},
      {"both fallbacks",
       {{"tcp-10.0.0.5", std::nullopt}, {"tcp-10.0.0.5", "10.0.0.5"}},
       {"abc", "10.0.0.5"},
       {"abc@10.0.0.5"}},
      {"other address",
       {{"tcp-10.0.0.6", "10.0.0.6"}},
       {"abc", "10.0.0.5"},
       {"abc@10.0.0.5", "tcp-10.0.0.6@10.0.0.6"}},
      {"announcement without address",
       {{"tcp-10.0.0.5", "10.0.0.5"}},
       {"abc", std::nullopt},
       {"abc", "tcp-10.0.0.5@10.0.0.5"}},
      // A fallback entry never evicts another one.
      {"fallback after fallback",
       {{"tcp-10.0.0.5", std::nullopt}},
       {"tcp-10.0.0.5", "10.0.0.5"},
       {"tcp-10.0.0.5", "tcp-10.0.0.5@10.0.0.5"}},
      // Fallback keys are formed from the address as announced, without trimming.
      {"untrimmed address",
       {{"tcp-10.0.0.5", "10.0.0.5"}},
       {"abc", " 10.0.0.5"},
       {"abc@10.0.0.5", "tcp-10.0.0.5@10.0.0.5"}},
      // Only the exact `tcp-` prefix marks a fallback; other peers are left alone.
      {"prefix is case-sensitive",
       {{"TCP-10.0.0.5", "10.0.0.5"}, {"other", "10.0.0.5"}},
       {"abc", "10.0.0.5"},
       {"TCP-10.0.0.5@10.0.0.5", "abc@10.0.0.5", "other@10.0.0.5"}},
  };
  for (const auto& c : cases) {
    // A fresh registry for each case keeps leftovers of one row out of the next.
    auto registry = phone_registry();
    std::uint64_t now = 100;
    for (const auto& [id, ipv4] : c.before) {
      announce(registry, id, ipv4, now++);
    }
    // After the seeds have taken 100, 101 and so on, now is later than all of them, so the
    // announcement is the newest entry.
    announce(registry, c.announcement.first, c.announcement.second, now);
    EXPECT_EQ(keys(registry), c.expected_keys) << c.name;
  }
}

TEST(DiscoveryRegistry, SameDeviceSameAddressIsReplacedWhole) {
  auto registry = phone_registry();
  const ServicePorts ports{.control_port = 1, .audio_port = 2, .video_port = 3};
  ASSERT_TRUE(registry.upsert_announcement(
      100, desktop("abc"), SessionState::Connected,
      NetworkInfo{.kind = NetworkKind::Usb, .name = "usb0", .ipv4 = "10.0.0.5"}, ports));
  // The second announcement has no ports and no interface name and uses another network kind. Any
  // of the first one's values that survived would show that the two were merged.
  ASSERT_TRUE(registry.upsert_announcement(200, desktop("abc"), SessionState::Idle, lan("10.0.0.5"),
                                           std::nullopt));

  auto snapshot = registry.snapshot();
  ASSERT_EQ(snapshot.candidates.size(), 1u);
  const auto& candidate = snapshot.candidates[0];
  EXPECT_EQ(candidate.last_seen_ms, 200u);
  EXPECT_EQ(candidate.session_state, SessionState::Idle);
  EXPECT_EQ(candidate.network, lan("10.0.0.5"));
  EXPECT_EQ(candidate.services, std::nullopt);
}

TEST(DiscoveryRegistry, SameDeviceFromTwoAddressesGivesTwoCandidates) {
  auto registry = phone_registry();
  announce(registry, "abc", "10.0.0.5", 100);
  // The address is part of the key, so the later sighting neither moves nor refreshes the earlier
  // one; each entry ages by itself.
  announce(registry, "abc", "192.168.1.5", 200);
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"abc@10.0.0.5", "abc@192.168.1.5"}));
}

TEST(DiscoveryRegistry, RemovesOnlyCandidatesOlderThanTimeout) {
  auto registry = phone_registry();
  // With now at 20000 and a timeout of 8000 the limit is 12000. An age of exactly 8000 stays and
  // 8001 goes. The entry from 25000 lies ahead of now, so a plain unsigned subtraction would wrap
  // to a huge age and drop it.
  announce(registry, "exact", "1", 12000);
  announce(registry, "old", "1", 11999);
  announce(registry, "ancient", "1", 0);
  announce(registry, "future", "1", 25000);
  announce(registry, "guarded", "1", 0);

  // Events come back in key order, ancient before old, although old was announced first. The
  // guarded entry is as old as ancient and survives through its key alone.
  auto removed = registry.remove_stale(20000, 8000, "guarded@1");
  EXPECT_EQ(removed, (std::vector<DiscoveryEvent>{DiscoveryEvent::removed("ancient@1"),
                                                  DiscoveryEvent::removed("old@1")}));
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"exact@1", "future@1", "guarded@1"}));

  // A second pass at the same time finds nothing more.
  EXPECT_TRUE(registry.remove_stale(20000, 8000, "guarded@1").empty());
  // Protection skips the entry without touching its time, so it is due for removal as soon as a
  // pass no longer names it.
  EXPECT_EQ(registry.candidate("guarded@1")->last_seen_ms, 0u);

  // Protecting a key the table lacks protects nothing else.
  EXPECT_EQ(registry.remove_stale(20000, 8000, "missing"),
            std::vector<DiscoveryEvent>{DiscoveryEvent::removed("guarded@1")});
  // Even with no key protected, exact and future remain, because neither is past the timeout at
  // this time.
  EXPECT_TRUE(registry.remove_stale(20000, 8000, std::nullopt).empty());
}

TEST(DiscoveryRegistry, NextStaleTimeIsWhenRemoveStaleFirstDropsAnUnprotectedCandidate) {
  auto registry = phone_registry();
  // An empty table has no deadline, which is reported as no value rather than as a time a caller
  // might sleep until.
  EXPECT_EQ(registry.next_stale_at(8000, std::nullopt), std::nullopt);
  announce(registry, "guarded", "1", 0);
  EXPECT_EQ(registry.next_stale_at(8000, "guarded@1"), std::nullopt);  // nothing could go
  // The later deadline is announced first, so the result has to be the minimum and not the first
  // entry met.
  announce(registry, "later", "1", 5000);
  announce(registry, "sooner", "1", 3000);
  const auto at = registry.next_stale_at(8000, "guarded@1");
  // The sooner entry was seen at 3000. Its age reaches 8000 at 11000, which is still allowed, so
  // the first time it can be dropped is 3000 + 8000 + 1 = 11001.
  ASSERT_EQ(at, 11001u);
  // Exactly then, and not a millisecond before, the pass drops it: a loop that sleeps until
  // this time finds work when it wakes instead of spinning.
  EXPECT_TRUE(registry.remove_stale(*at - 1, 8000, "guarded@1").empty());
  EXPECT_EQ(registry.remove_stale(*at, 8000, "guarded@1"),
            std::vector<DiscoveryEvent>{DiscoveryEvent::removed("sooner@1")});
  // With sooner gone, the next deadline comes from later: 5000 + 8000 + 1 = 13001. The guarded
  // entry, long overdue by then, still does not count.
  EXPECT_EQ(registry.next_stale_at(8000, "guarded@1"), 13001u);
}

TEST(DiscoveryRegistry, AFullTableEvictsTheStalestButNeverTheProtectedCandidate) {
  auto registry = phone_registry();
  // The selected desktop is the stalest entry of all.
  announce(registry, "selected", "10.0.0.1", 0);
  // Starts at 1 because the selected desktop already takes one place, so the table ends up exactly
  // full with nothing evicted. Times rise with i, which makes flood-1 the stalest after the
  // selected desktop.
  for (std::size_t i = 1; i < kMaxCandidates; ++i) {
    announce(registry, "flood-" + std::to_string(i), "10.0.1.1", 1000 + i);
  }
  ASSERT_EQ(registry.candidates().size(), kMaxCandidates);

  // A new key evicts the stalest unprotected entry: flood-1, not the selected desktop.
  ASSERT_TRUE(registry.upsert_announcement(5000, desktop("new"), SessionState::Idle,
                                           lan("10.0.2.1"), std::nullopt, "selected@10.0.0.1"));
  // The size is unchanged: one entry left for the one that came in.
  EXPECT_EQ(registry.candidates().size(), kMaxCandidates);
  EXPECT_TRUE(registry.candidate("selected@10.0.0.1").has_value());
  EXPECT_FALSE(registry.candidate("flood-1@10.0.1.1").has_value());
  EXPECT_TRUE(registry.candidate("new@10.0.2.1").has_value());

  // Refreshing a key already held evicts nothing.
  announce(registry, "flood-2", "10.0.1.1", 6000);
  // This refresh protected no key, and the selected desktop from time 0 was the stalest entry. Its
  // survival shows that a known key skips eviction even when the table is full.
  EXPECT_TRUE(registry.candidate("selected@10.0.0.1").has_value());
  EXPECT_EQ(registry.candidates().size(), kMaxCandidates);

  // Without protection the selected desktop, now the stalest, is the one to go.
  announce(registry, "another", "10.0.2.2", 7000);
  EXPECT_FALSE(registry.candidate("selected@10.0.0.1").has_value());
  EXPECT_EQ(registry.candidates().size(), kMaxCandidates);

  // A flood many times the limit stays at the limit.
  for (std::size_t i = 0; i < 4 * kMaxCandidates; ++i) {
    // Each id is new, so each call needs a place and has to push out an older entry once the table
    // is full.
    announce(registry, "wave-" + std::to_string(i), "10.0.3.1", 8000 + i);
  }
  EXPECT_EQ(registry.candidates().size(), kMaxCandidates);
}

TEST(DiscoveryRegistry, ListsCandidatesInByteOrder) {
  auto registry = phone_registry();
  announce(registry, "a", "1", 1);
  announce(registry, "\xC3\xA9", "1", 1);  // "é": bytes above ASCII sort last
  announce(registry, "a", std::nullopt, 1);
  announce(registry, "B", "1", 1);
  // B is 0x42 and sorts before a at 0x61, so case is not folded. The bare a precedes a@1 because a
  // prefix sorts before a longer string, and the first byte of the last key, 0xC3, must compare as
  // unsigned to come last.
  EXPECT_EQ(keys(registry), (std::vector<std::string>{"B@1", "a", "a@1", "\xC3\xA9@1"}));

  // Walks the table directly to check that its own key order is the one the snapshot shows.
  std::vector<std::string> map_keys;
  for (const auto& [key, candidate] : registry.candidates()) {
    map_keys.push_back(key);
  }
  EXPECT_EQ(map_keys, keys(registry));
}

TEST(DiscoveryRegistry, BuildsProbeAndPairingRequestFromLocalDevice) {
  auto registry = phone_registry();
  auto probe = registry.build_probe(42);
  // The whole envelope is compared, so the empty first field and the passed time are checked along
  // with the body.
  EXPECT_EQ(probe, (Envelope{std::nullopt, 42,
                             protocol::DiscoveryProbe{.from = registry.local_device()}}));

  auto request = registry.build_pairing_request(43, ConnectionMethod::PairingCode, "123456");
  EXPECT_EQ(request, (Envelope{std::nullopt, 43,
                               protocol::PairingRequest{.method = ConnectionMethod::PairingCode,
                                                        .device = registry.local_device(),
                                                        .code = "123456"}}));
  auto without_code = registry.build_pairing_request(44, ConnectionMethod::QrCode, std::nullopt);
  // std::get throws if the body holds another message type, which fails the test before the fields
  // are read.
  const auto& body = std::get<protocol::PairingRequest>(without_code.body);
  EXPECT_EQ(body.code, std::nullopt);
  EXPECT_EQ(body.method, ConnectionMethod::QrCode);
}

TEST(DiscoveryRegistry, TimeoutErrorIsFixed) {
  // The error is built without a registry and takes no input. Its code, text, retry flag and
  // detail are compared literally, so a change to any of them has to be made here too.
  const auto error = discovery_timeout_error();
  EXPECT_EQ(error.code, protocol::ErrorCode::DiscoveryTimeout);
  EXPECT_EQ(error.message, "No device was discovered before timeout.");
  EXPECT_TRUE(error.retryable);
  EXPECT_EQ(error.detail, "Fallback to QR or pairing code is recommended.");
}

TEST(DiscoveryRegistry, SnapshotIsDeepCopy) {
  auto registry = phone_registry();
  announce(registry, "abc", "10.0.0.5", 1);
  const auto snapshot = registry.snapshot();
  // A second copy to compare with once the registry has moved on.
  const auto copy = snapshot;
  // One change to an entry the snapshot holds and one new entry, so both kinds of sharing with the
  // live table would show.
  announce(registry, "abc", "10.0.0.5", 2);
  announce(registry, "def", "10.0.0.6", 3);
  EXPECT_EQ(snapshot, copy);
  // Needed besides the equality above: if both copies shared data with the registry they would
  // change together and still be equal. Fixed values rule that out.
  EXPECT_EQ(snapshot.candidates.size(), 1u);
  EXPECT_EQ(snapshot.candidates[0].last_seen_ms, 1u);
}

TEST(DiscoveryRegistry, SnapshotEncodesWithFixedKeyOrder) {
  DiscoveryRegistry registry(protocol::mobile_device("p", "Phone", DevicePlatform::Ios));
  ASSERT_TRUE(registry.upsert_announcement(
      1234, desktop("abc"), SessionState::Idle,
      NetworkInfo{.kind = NetworkKind::LanWifi, .name = "wlan0", .ipv4 = "10.0.0.5"},
      ServicePorts{.control_port = 38218, .audio_port = 38219, .video_port = std::nullopt}));
  // The second device lacks ports, network name and address, and has a single capability. It
  // covers the null members and a one-element method list, while the first device covers the
  // filled ones.
  auto no_ports = desktop("def");
  no_ports.capabilities = {DeviceCapability::QrPairing};
  ASSERT_TRUE(registry.upsert_announcement(5, no_ports, SessionState::Muted, lan(std::nullopt),
                                           std::nullopt));

  // Compared as text and not as parsed JSON, so member order, explicit nulls and candidate order
  // all count. An absent value is written as null and its member is not left out. The abc entry
  // comes first by key, not by its later time.
  const std::string expected =
      R"({"localDevice":{"deviceId":"p","deviceName":"Phone","role":"mobile","platform":"ios",)"
      R"("appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,"capabilities":)"
      R"(["auto_discovery","qr_pairing","pairing_code","audio_capture","mute_control",)"
      R"("auto_reconnect"]},"candidates":[{"device":{"deviceId":"abc@10.0.0.5",)"
      R"("deviceName":"Desk","role":"desktop","platform":"macos","appVersion":"0.1.0",)"
      R"("protocolVersion":"0.1.0","locale":null,"capabilities":["auto_discovery","qr_pairing",)"
      R"("pairing_code","audio_receive","video_receive","virtual_microphone","mute_control",)"
      R"("auto_reconnect"]},"network":{"kind":"lan_wifi","name":"wlan0","ipv4":"10.0.0.5"},)"
      R"("services":{"controlPort":38218,"audioPort":38219,"videoPort":null},)"
      R"("sessionState":"idle","availableMethods":["auto_discovery","qr_code","pairing_code",)"
      R"("reconnect"],"lastSeenMs":1234},{"device":{"deviceId":"def","deviceName":"Desk",)"
      R"("role":"desktop","platform":"macos","appVersion":"0.1.0","protocolVersion":"0.1.0",)"
      R"("locale":null,"capabilities":["qr_pairing"]},"network":{"kind":"lan_wifi",)"
      R"("name":null,"ipv4":null},"services":null,"sessionState":"muted",)"
      R"("availableMethods":["qr_code"],"lastSeenMs":5}]})";
  EXPECT_EQ(protocol::json::dump(encode(registry.snapshot())), expected);
}

TEST(DiscoveryRegistry, CandidateWithoutMethodsEncodesEmptyArray) {
  // Built by hand and not through a registry, so the id stays the bare k although the network has
  // an address. The time is the largest 64-bit unsigned value; passing through a double would
  // round it up to 18446744073709551616, so the encoder has to keep it an integer.
  DiscoveryCandidate candidate{.device = desktop("k"),
                               .network = lan("1"),
                               .services = std::nullopt,
                               .session_state = SessionState::Error,
                               .available_methods = {},
                               .last_seen_ms = 18446744073709551615u};
  // Leaves the capability list empty as well, so both lists have to be written as [] and not as
  // null.
  candidate.device.capabilities.clear();
  EXPECT_EQ(protocol::json::dump(encode(candidate)),
            R"({"device":{"deviceId":"k","deviceName":"Desk","role":"desktop","platform":"macos",)"
            R"("appVersion":"0.1.0","protocolVersion":"0.1.0","locale":null,"capabilities":[]},)"
            R"("network":{"kind":"lan_wifi","name":null,"ipv4":"1"},"services":null,)"
            R"("sessionState":"error","availableMethods":[],"lastSeenMs":18446744073709551615})");
}

}  // namespace
}  // namespace voxt::discovery
