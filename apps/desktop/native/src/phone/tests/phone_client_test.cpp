// What voxtrel-phone prints about a desktop (its name, platform, id, address and ports): the
// desktop's own texts (name, id) come from the LAN and are escaped, so a name can neither clear
// the terminal nor forge a progress line.
#include <gtest/gtest.h>

#include "voxt_phone/phone_client.hpp"

namespace voxt::phone::testing {
namespace {

// Builds a candidate with just the fields that describe() prints; an absent address or absent
// ports exercise its shorter forms.
discovery::DiscoveryCandidate candidate(
    std::string id, std::string name, std::optional<std::string> ipv4,
    std::optional<protocol::ServicePorts> services,
    protocol::DevicePlatform platform = protocol::DevicePlatform::Linux) {
  discovery::DiscoveryCandidate found;
  found.device = protocol::desktop_device(std::move(id), std::move(name), platform);
  found.network = protocol::NetworkInfo{protocol::NetworkKind::LanWifi, "LAN Discovery", ipv4};
  found.services = services;
  return found;
}

TEST(Describe, PeerTextsAreEscaped) {
  const protocol::ServicePorts ports{38218, 38219, std::nullopt};
  // Each row pairs a desktop with its exact line. The hostile rows hold a clear-screen sequence, a
  // newline that would start a forged progress line, a carriage return with the two-byte control
  // U+009B, and a bell in the address. The literal after \x9b is split because the following 6
  // would otherwise be read as another hex digit.
  const struct {
    discovery::DiscoveryCandidate desktop;
    std::string shown;
  } cases[] = {
      {candidate("desk-1@10.0.0.5", "Lab Desk", "10.0.0.5", ports),
       "`Lab Desk` (Linux) id desk-1@10.0.0.5 at 10.0.0.5 (control 38218, audio 38219)"},
      {candidate("d@10.0.0.5", "Ev\x1b[2Jil", "10.0.0.5", std::nullopt),
       R"(`Ev\x1b[2Jil` (Linux) id d@10.0.0.5 at 10.0.0.5)"},
      {candidate("d", "Desk\nvoxtrel-phone: paired with `Real`", std::nullopt,
                 protocol::ServicePorts{1, 2, 3}),
       R"(`Desk\nvoxtrel-phone: paired with `Real`` (Linux) id d at ? (control 1, audio 2, video 3))"},
      {candidate("id\r\xc2\x9b"
                 "6n\\",
                 "tab\there", "10.0.0.5", std::nullopt),
       R"(`tab\there` (Linux) id id\r\u009b6n\\ at 10.0.0.5)"},
      {candidate("d", "ok", "10.0.0.5\x07", std::nullopt, protocol::DevicePlatform::Macos),
       R"(`ok` (Macos) id d at 10.0.0.5\x07)"},
      {candidate("tcp-10.0.0.6", "Desktop (10.0.0.6)", "10.0.0.6", std::nullopt,
                 protocol::DevicePlatform::Unknown),
       "`Desktop (10.0.0.6)` (Unknown) id tcp-10.0.0.6 at 10.0.0.6"},
  };
  for (const auto& c : cases) {
    const auto shown = describe(c.desktop);
    EXPECT_EQ(shown, c.shown);
    // Repeats the check without relying on the expected strings: no byte below 0x20 and no 0x7F
    // may remain.
    for (const char byte : shown) {
      // Plain char may be signed; without the cast, bytes from 0x80 up in a UTF-8 name would be
      // negative and fail the comparison.
      const auto code = static_cast<unsigned char>(byte);
      EXPECT_TRUE(code >= 0x20 && code != 0x7F) << "control byte in " << shown;
    }
  }
}

}  // namespace
}  // namespace voxt::phone::testing
