// The capability report: its decision table as a pure function, its JSON form, and one real
// probe in this test's namespace, which has loopback only and so no LAN address.
#include <gtest/gtest.h>

#include "voxt_discovery_runtime/lan_capability.hpp"
#include "voxt_test_support/log_capture.hpp"

namespace voxt::discovery_runtime {
namespace {

using enum LocalNetworkAccess;
using enum BroadcastOutcome;
using Issue = std::optional<LanIssueCode>;

// BindFailed and SendFailed are also values of BroadcastOutcome, which the using-declarations
// above bring into scope; the prefixed names keep the issue codes apart from the outcomes in the
// rows.
constexpr auto kDenied = LanIssueCode::LocalNetworkDenied;
constexpr auto kBindFailed = LanIssueCode::BindFailed;
constexpr auto kSendFailed = LanIssueCode::SendFailed;

TEST(LanCapabilityReport, DecisionTable) {
  // The first three fields are the input, the rest the expected report. The socket counts as bound
  // in every outcome but BindFailed, and the broadcast as sent only for Sent. A refused send
  // outweighs an Allowed from the access test. With access Unknown the address decides: SendFailed
  // is no issue with an address but kSendFailed without one, and EnableBroadcastFailed is kDenied
  // with one and kSendFailed without.
  const struct {
    BroadcastOutcome broadcast;
    LocalNetworkAccess access;
    bool has_address;
    bool socket_bound;
    bool broadcast_sent;
    bool access_flag;
    Issue issue;
  } cases[] = {
      {BindFailed, Allowed, true, false, false, true, std::nullopt},
      {BindFailed, Denied, true, false, false, false, kDenied},
      {BindFailed, Unknown, true, false, false, false, kBindFailed},
      {BindFailed, Unknown, false, false, false, false, kBindFailed},
      // A broadcast that went out proves access whatever stage 1 said.
      {Sent, Allowed, true, true, true, true, std::nullopt},
      {Sent, Denied, true, true, true, true, std::nullopt},
      {Sent, Unknown, false, true, true, true, std::nullopt},
      {EnableBroadcastFailed, Allowed, true, true, false, true, std::nullopt},
      {EnableBroadcastFailed, Denied, false, true, false, false, kDenied},
      {EnableBroadcastFailed, Unknown, true, true, false, false, kDenied},
      {EnableBroadcastFailed, Unknown, false, true, false, false, kSendFailed},
      {SendPermissionDenied, Allowed, true, true, false, false, kDenied},
      {SendPermissionDenied, Unknown, false, true, false, false, kDenied},
      {SendFailed, Allowed, true, true, false, true, std::nullopt},
      {SendFailed, Denied, true, true, false, false, kDenied},
      {SendFailed, Unknown, true, true, false, true, std::nullopt},
      {SendFailed, Allowed, false, true, false, true, std::nullopt},
      {SendFailed, Denied, false, true, false, false, kDenied},
      {SendFailed, Unknown, false, true, false, false, kSendFailed},
  };
  // The rows have no names, so a failure is reported by its number, counted from 1.
  int row = 0;
  for (const auto& c : cases) {
    ++row;
    // The report must hand this same optional back, with its first flag telling whether it is set.
    const std::optional<std::string> address =
        c.has_address ? std::optional<std::string>("192.168.1.20") : std::nullopt;
    const auto report = lan_capability_report(address, c.access, c.broadcast);
    // The report is filled by position: three of the middle fields are bools in a row, so a change
    // to their order in the struct would still compile and mix them up.
    EXPECT_EQ(report, (LanCapabilityReport{c.has_address, address, c.socket_bound, c.broadcast_sent,
                                           c.access_flag, c.issue}))
        << "row " << row;
  }
}

TEST(LanCapabilityReport, JsonKeysInOrder) {
  const LanCapabilityReport allowed{true, "10.77.0.21", true, true, true, std::nullopt};
  // Comparing the dumped text pins the order of the keys, and shows that an absent value is
  // written as null and not left out.
  EXPECT_EQ(protocol::json::dump(encode(allowed)),
            R"({"hasIpv4":true,"ipv4":"10.77.0.21","socketBound":true,"broadcastSent":true,)"
            R"("localNetworkAccess":true,"issueCode":null})");
  const struct {
    LanIssueCode code;
    const char* text;
  } codes[] = {{kDenied, "local_network_denied"},
               {kBindFailed, "bind_failed"},
               {kSendFailed, "send_failed"}};
  // The issue codes go out as these strings, so renaming an enumerator must not change them.
  for (const auto& c : codes) {
    const LanCapabilityReport report{false, std::nullopt, false, false, false, c.code};
    EXPECT_EQ(protocol::json::dump(encode(report)),
              std::string(R"({"hasIpv4":false,"ipv4":null,"socketBound":false,)"
                          R"("broadcastSent":false,"localNetworkAccess":false,"issueCode":")") +
                  c.text + "\"}");
  }
}

TEST(LanCapabilityReport, AccessIsTestedTowardsHostOneOfOurNetwork) {
  EXPECT_EQ(local_network_access_destination("10.77.0.21"), "10.77.0.1:9");
  EXPECT_EQ(local_network_access_destination("192.168.7.200"), "192.168.7.1:9");
  EXPECT_EQ(local_network_access_destination(std::nullopt), "192.168.0.1:9");
  EXPECT_EQ(local_network_access_destination("1.2.3"), "192.168.0.1:9");
}

TEST(LanCapabilityProbe, WithoutAnAddressReportsNoIpv4AndNoBroadcast) {
  // Must exist before the probe runs, or the warnings counted below would be missed.
  test_support::LogCapture logs;
  const auto report = probe_lan_capability();
  // Nothing is routable: both sends fail for want of a route, not for want of permission.
  EXPECT_EQ(report, (LanCapabilityReport{false, std::nullopt, true, false, true, std::nullopt}))
      << logs.dump();
  // Only the start of the line is compared, as the system's error text follows it. The destination
  // is the fallback one because there is no address. The failed connect still counts as access: in
  // the decision table, Unknown with a failed send and no address would have given an issue.
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn,
                              "lan access connect to 192.168.0.1:9 failed (non-permission): "),
            1u)
      << logs.dump();
  // The second stage runs although the first one failed, and each of them warns exactly once.
  EXPECT_EQ(logs.count_prefix(spdlog::level::warn, "lan broadcast probe failed (non-permission): "),
            1u)
      << logs.dump();
}

}  // namespace
}  // namespace voxt::discovery_runtime
