/*
 * Shows the pairing request that waits for an answer, takes that answer, and reads or changes
 * whether approval is required. The request and the flag are held by the control runtime, so each
 * access goes through its lock. An accepted answer wakes the session service; a changed setting is
 * saved first and reaches the runtime only afterwards.
 */
#include "voxt_commands/pairing_commands.hpp"

#include "voxt_commands/settings.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::commands {

protocol::json::Json encode(const PendingPairing& pending) {
  protocol::json::Json json = protocol::json::Json::object();
  json["pendingId"] = pending.pending_id;
  json["deviceId"] = pending.device_id;
  json["deviceName"] = pending.device_name;
  json["platform"] = protocol::wire_name(pending.platform);
  json["address"] = pending.address;
  json["method"] = protocol::wire_name(pending.method);
  json["waitedMs"] = pending.waited_ms;
  return json;
}

std::optional<PendingPairing> get_pending_pairing(AppState& state) {
  // The held pointer leads into the locked runtime, so the lock must last until the result is
  // built.
  const auto control = state.control.lock();
  const auto* held = control->pending_pairing();
  if (held == nullptr) {
    return std::nullopt;
  }
  const auto now = net::monotonic_ms();
  const auto& device = held->request.device;
  // A request made at 5000 and read at 7000 has waited 2000 ms; a clock reading that is not later
  // gives 0 instead of a wrapped difference.
  return PendingPairing{held->pending_id,
                        device.device_id,
                        device.device_name,
                        device.platform,
                        held->address,
                        held->request.method,
                        now > held->requested_at_ms ? now - held->requested_at_ms : 0};
}

std::expected<void, std::string> answer_pending_pairing(AppState& state,
                                                        std::string_view pending_id, bool allow) {
  if (auto answered = state.control.lock()->answer_pending_pairing(pending_id, allow); !answered) {
    return answered;
  }
  // The lock above was a temporary and is already released, so the woken service need not wait for
  // it.
  state.wake_service();
  return {};
}

bool get_pairing_approval_required(AppState& state) {
  return state.control.lock()->approval_required();
}

std::expected<void, std::string> set_pairing_approval_required(AppState& state, bool required) {
  // Held across both the save and the runtime change, so two callers cannot leave the file and the
  // runtime with different values. A failed save returns before the runtime is touched.
  const std::lock_guard writing(state.settings_mutex);
  if (state.settings_file) {
    DesktopSettings settings;
    settings.pairing_approval_required = required;
    if (auto saved = save_settings(*state.settings_file, settings); !saved) {
      return saved;
    }
  }
  state.control.lock()->set_approval_required(required);
  return {};
}

}  // namespace voxt::commands
