// The desktop user's side of pairing: the request held for an answer, the answer, and whether
// code-less pairing needs one (kept in settings.json).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "voxt_commands/app_state.hpp"
#include "voxt_protocol/json_codec.hpp"

namespace voxt::commands {

struct PendingPairing {
  std::string pending_id;
  std::string device_id;
  std::string device_name;
  protocol::DevicePlatform platform = protocol::DevicePlatform::Unknown;
  std::string address;
  protocol::ConnectionMethod method = protocol::ConnectionMethod::AutoDiscovery;
  std::uint64_t waited_ms = 0;
  bool operator==(const PendingPairing&) const = default;
};

// {"pendingId","deviceId","deviceName","platform","address","method","waitedMs"}, the
// platform and method in their wire forms.
protocol::json::Json encode(const PendingPairing& pending);

// The request waiting for the user's answer; none once answered. Takes the control lock.
std::optional<PendingPairing> get_pending_pairing(AppState& state);
// Allows or denies the held request `pending_id` and wakes the session service, which pairs
// or refuses the phone at once. A `pending_id` that is not the one waiting (answered,
// replaced, timed out) is refused and changes nothing.
std::expected<void, std::string> answer_pending_pairing(AppState& state,
                                                        std::string_view pending_id, bool allow);

bool get_pairing_approval_required(AppState& state);
// Keeps the setting in settings.json first (no runtime lock held meanwhile), then applies it;
// when the file cannot be written nothing changes.
std::expected<void, std::string> set_pairing_approval_required(AppState& state, bool required);

}  // namespace voxt::commands
