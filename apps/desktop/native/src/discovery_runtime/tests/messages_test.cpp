// The envelopes discovery sends and the repairs made to those it receives: pure functions,
// checked by their JSON form and by what the connection manager makes of them.
#include <gtest/gtest.h>

#include "voxt_core/connection_manager.hpp"
#include "voxt_discovery_runtime/messages.hpp"

namespace voxt::discovery_runtime {
namespace {

using net::SocketAddress;
using protocol::DevicePlatform;
using protocol::Envelope;

// A fixed clock value is passed in, so the JSON text can be compared whole.
constexpr std::uint64_t kNow = 1700000000000;

protocol::DeviceInfo desk() {
  return protocol::desktop_device("desk-1", "Desk", DevicePlatform::Linux);
}

TEST(TakeSenderIpv4, TheSenderNamesThePeerAndAnotherClaimIsReported) {
  using Ip = std::optional<std::string>;
  const struct {
    Ip claimed;
    const char* sender;
    Ip kept;      // the announcement's address afterwards
    Ip reported;  // the claim returned for a warning
  } cases[] = {
      // The peer could not tell: nothing to report.
      {std::nullopt, "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      {"", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      {" ", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      {"127.0.0.1", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      {"0.0.0.0", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      // A claim that matches, blanks around it aside.
      {"10.77.0.10", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      {" 10.77.0.10\t", "10.77.0.10:38217", "10.77.0.10", std::nullopt},
      // Another host's address, or anything else: the sender wins.
      {"10.77.0.99", "10.77.0.10:38217", "10.77.0.10", "10.77.0.99"},
      {"127.0.0.2", "10.77.0.10:38217", "10.77.0.10", "127.0.0.2"},
      {"desk\n[WARN] forged", "10.77.0.10:38217", "10.77.0.10", "desk\n[WARN] forged"},
      {"169.254.3.4", "169.254.3.5:5000", "169.254.3.5", "169.254.3.4"},
      // A peer on this host is reached where it sent from.
      {std::nullopt, "127.0.0.1:5000", "127.0.0.1", std::nullopt},
      {"10.0.0.7", "127.0.0.1:5000", "127.0.0.1", "10.0.0.7"},
      {"0.0.0.0", "127.8.0.1:5000", "127.8.0.1", std::nullopt},
      // Senders that cannot be a peer's address leave none.
      {"10.77.0.10", "0.0.0.0:5000", std::nullopt, "10.77.0.10"},
      {std::nullopt, "224.0.0.251:5353", std::nullopt, std::nullopt},
      {"10.77.0.10", "239.1.1.1:5000", std::nullopt, "10.77.0.10"},
      {"", "255.255.255.255:5000", std::nullopt, std::nullopt},
      {std::nullopt, "[fe80::1]:5000", std::nullopt, std::nullopt},
      {"10.77.0.10", "[2001:db8::1]:5000", std::nullopt, "10.77.0.10"},
  };
  for (const auto& c : cases) {
    // The claim starts out in the record, as if decoded from an announcement, and the call
    // overwrites it in place. That is why both the record and the returned value are checked.
    protocol::NetworkInfo network{protocol::NetworkKind::LanWifi, "LAN Discovery", c.claimed};
    // The sender is dereferenced unchecked, so each row needs an address with a port, and IPv6 in
    // brackets.
    const auto reported = take_sender_ipv4(network, *SocketAddress::parse(c.sender));
    const auto trace = c.claimed.value_or("<null>") + " from " + c.sender;
    EXPECT_EQ(network.ipv4, c.kept) << trace;
    EXPECT_EQ(reported, c.reported) << trace;
    // Only the address may change; the rest of the record stays as the peer sent it.
    EXPECT_EQ(network.name, "LAN Discovery");
  }
}

TEST(DiscoveryMessages, ProbeAndAnnouncementOnTheWire) {
  const protocol::ServicePorts ports{38218, 38219, 38220};
  const auto probe = probe_envelope(desk(), kNow);
  const auto announcement = announcement_envelope(desk(), ports, "10.77.0.10", kNow);
  // The device part is taken from its own encoder, so the probe text below pins the envelope
  // around it and not the form of a device.
  const auto device = protocol::json::dump(protocol::json::encode(desk()));

  // An absent request id is written as null, and the type comes first in the body.
  EXPECT_EQ(*Envelope::to_json(probe),
            R"({"requestId":null,"sentAtMs":1700000000000,"body":{"type":"discovery_probe",)"
            R"("from":)" +
                device + "}}");
  const auto text = *Envelope::to_json(announcement);
  const auto decoded = *Envelope::from_json(text);
  // Reading the text back must give an equal envelope, so no field is lost on the way out or in.
  EXPECT_EQ(decoded, announcement);
  // Throws when the body holds another message type, which fails the test.
  const auto& body = std::get<protocol::DiscoveryAnnouncement>(announcement.body);
  EXPECT_EQ(body.device, desk());
  EXPECT_EQ(body.session_state, protocol::SessionState::Idle);
  EXPECT_EQ(body.network,
            (protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "LAN Discovery", "10.77.0.10"}));
  EXPECT_EQ(body.services, ports);
  EXPECT_FALSE(announcement.request_id.has_value());
  EXPECT_EQ(announcement.sent_at_ms, kNow);
  // The round trip would also pass if both directions used a wrong key, so the network part is
  // checked as literal text too.
  EXPECT_NE(
      text.find(R"("network":{"kind":"lan_wifi","name":"LAN Discovery","ipv4":"10.77.0.10"})"),
      std::string::npos)
      << text;
}

TEST(DiscoveryMessages, AnnouncedAddressFallsBackToTheSocketThenToNull) {
  const std::vector<std::string> two{"10.77.0.30", "10.77.0.31"};
  const auto any = SocketAddress::parse("0.0.0.0:38217").value();
  const auto bound = SocketAddress::parse("10.1.1.1:38217").value();
  EXPECT_EQ(announcement_ipv4(two, bound), "10.77.0.30");
  EXPECT_EQ(announcement_ipv4({}, bound), "10.1.1.1");
  EXPECT_EQ(announcement_ipv4({}, any), std::nullopt);
  EXPECT_EQ(announcement_ipv4({}, std::nullopt), std::nullopt);
}

TEST(DiscoveryMessages, SyntheticCandidateIsADesktopOnTheDefaultPorts) {
  const auto envelope = synthetic_tcp_fallback_announcement("10.77.0.10", kNow);
  EXPECT_FALSE(envelope.request_id.has_value());
  EXPECT_EQ(envelope.sent_at_ms, kNow);
  const auto& body = std::get<protocol::DiscoveryAnnouncement>(envelope.body);
  EXPECT_EQ(body.device, protocol::desktop_device("tcp-10.77.0.10", "Desktop (10.77.0.10)",
                                                  DevicePlatform::Unknown));
  EXPECT_EQ(body.session_state, protocol::SessionState::Idle);
  EXPECT_EQ(body.network, (protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "LAN TCP Fallback",
                                                 "10.77.0.10"}));
  // The third port stays empty, unlike in a real announcement, which can carry all three.
  EXPECT_EQ(body.services, (protocol::ServicePorts{38218, 38219, std::nullopt}));

  // The phone lists it like any desktop, under the fallback key the registry later replaces.
  core::ConnectionManager phone(
      protocol::mobile_device("phone-1", "Phone", DevicePlatform::Android));
  // Taken in at the very time it was sent, so its age is zero.
  ASSERT_TRUE(phone.ingest_discovery_envelope_at(envelope, kNow));
  // The key is the device id, an @ and the address, which is why the address appears twice.
  const auto candidate = phone.candidate("tcp-10.77.0.10@10.77.0.10");
  // Fatal, as the next line dereferences the candidate.
  ASSERT_TRUE(candidate.has_value());
  EXPECT_TRUE(candidate->supports_method(protocol::ConnectionMethod::PairingCode));
}

}  // namespace
}  // namespace voxt::discovery_runtime
