/*
 * Decides whether a pairing request is accepted, held or refused, and keeps a record per address
 * that shapes later decisions. A request passes the lockout check first, then either the code
 * comparison or the denial, approval and one-at-a-time checks. A held request then goes through
 * two steps: the user's answer is only stored, and settling later removes the request and reports
 * the outcome. Wrong codes feed both the record of their address and a total that leads to a new
 * code.
 */
#include "voxt_control/pairing_gate.hpp"

#include <algorithm>
#include <utility>

#include "voxt_protocol/text.hpp"

namespace voxt::control {

namespace {

using protocol::ErrorCode;

// An unset deadline counts as passed, and a set one is over at the exact millisecond it names.
bool before(const std::optional<std::uint64_t>& until, std::uint64_t now) {
  return until && now < *until;
}

PairingVerdict refused(ErrorCode code, std::optional<std::string> detail = std::nullopt) {
  PairingVerdict verdict;
  verdict.kind = PairingVerdict::Kind::refuse;
  verdict.refusal = pairing_refusal(code, std::move(detail));
  return verdict;
}

}  // namespace

protocol::ErrorPayload pairing_refusal(ErrorCode code, std::optional<std::string> detail) {
  std::string message;
  switch (code) {
    case ErrorCode::InvalidPairingCode:
      message = kInvalidCodeText;
      break;
    case ErrorCode::PairingRejected:
      message = kPairingRejectedText;
      break;
    case ErrorCode::DeviceBusy:
      message = kAwaitingApprovalText;
      break;
    default:
      message = protocol::display_name(code);
      break;
  }
  return protocol::ErrorPayload{code, std::move(message), true, std::move(detail)};
}

PairingGate::PairingGate(std::optional<std::string> code, CodeDrawer draw)
    : code_(std::move(code)), draw_(std::move(draw)) {}

// A non-blank code offered to a gate that has none does not match, so it is counted as a wrong
// code.
bool PairingGate::code_matches(const std::optional<std::string>& offered) const {
  const auto typed = offered ? protocol::trim_white_space(*offered) : std::string_view{};
  if (!typed.empty()) {
    return code_ && typed == *code_;
  }
  return !code_;  // without a code of its own the desktop takes a blank one
}

// Runs just before a new address is inserted. It leaves at most 255 records, so the insertion
// keeps the map within 256.
void PairingGate::forget_quiet(std::uint64_t now) {
  std::erase_if(addresses_, [now](const auto& entry) {
    const auto& r = entry.second;
    const bool recent_wrong = !r.wrong_at.empty() && now < r.wrong_at.back() + kWrongCodeWindowMs;
    return !recent_wrong && !before(r.locked_until, now) && !before(r.denied_until, now);
  });
  if (addresses_.size() < kTrackedAddresses) {
    return;
  }
  const auto quietest = std::ranges::min_element(
      addresses_, {}, [](const auto& entry) { return entry.second.last_seen; });
  addresses_.erase(quietest);
}

// The reference stays valid while other addresses are added, since map nodes do not move, but not
// once this record is erased.
PairingGate::AddressRecord& PairingGate::record(std::string_view address, std::uint64_t now) {
  auto found = addresses_.find(address);
  if (found == addresses_.end()) {
    forget_quiet(now);
    found = addresses_.emplace(std::string(address), AddressRecord{}).first;
  }
  found->second.last_seen = now;
  return found->second;
}

void PairingGate::count_wrong_code(std::string_view address, std::uint64_t now,
                                   PairingVerdict& verdict) {
  auto& r = record(address, now);
  // Wrong codes at 0, 10000, 20000, 30000 and 59999 lock the address until 119999. Had the fifth
  // come at 60000, the one at 0 would have dropped out, leaving four and no lockout.
  std::erase_if(r.wrong_at, [now](std::uint64_t at) { return now >= at + kWrongCodeWindowMs; });
  r.wrong_at.push_back(now);
  if (r.wrong_at.size() >= kWrongCodesPerAddress) {
    r.wrong_at.clear();
    r.locked_until = now + kLockoutMs;
    verdict.locked_out = true;
    // Needs a verdict that already carries a refusal, as the one built in decide does.
    verdict.refusal->detail = std::string(kLockedOutDetail);
  }
  // The increment comes first, so wrong codes are counted even when nothing can be redrawn. A
  // right code does not reset this total; only a successful draw does.
  if (++wrong_since_draw_ < kWrongCodesBeforeRedraw || !code_ || !draw_) {
    return;
  }
  verdict.code_redrawn = true;
  auto fresh = draw_();
  if (!fresh) {
    verdict.redraw_failure = fresh.error();
    return;  // the count stays spent: the next wrong code tries again
  }
  code_ = std::move(*fresh);
  wrong_since_draw_ = 0;
}

PairingVerdict PairingGate::decide(const protocol::PairingRequest& request,
                                   std::string_view address, std::uint64_t now) {
  // Checked before the code is compared, so guesses made during a lockout learn nothing and are
  // not counted.
  if (const auto found = addresses_.find(address);
      found != addresses_.end() && before(found->second.locked_until, now)) {
    return refused(ErrorCode::InvalidPairingCode, std::string(kLockedOutDetail));
  }
  if (request.method == protocol::ConnectionMethod::PairingCode) {
    if (!code_matches(request.code)) {
      auto verdict = refused(ErrorCode::InvalidPairingCode);
      count_wrong_code(address, now, verdict);
      return verdict;
    }
    PairingVerdict verdict;
    verdict.kind = PairingVerdict::Kind::accept;
    // The exchange empties the slot while passing the old request to the caller, who still has to
    // reply to it.
    verdict.displaced = std::exchange(held_, std::nullopt);
    return verdict;
  }
  // Every other method (automatic discovery, a QR code without a code, a reconnect) proves
  // nothing about the person at the desktop.
  if (const auto found = addresses_.find(address);
      found != addresses_.end() && before(found->second.denied_until, now)) {
    return refused(ErrorCode::PairingRejected, std::string(kDeniedDetail));
  }
  if (!approval_required_) {
    PairingVerdict verdict;
    verdict.kind = PairingVerdict::Kind::accept;
    return verdict;
  }
  // A request that was answered but not yet settled still occupies the slot.
  if (held_) {
    return refused(ErrorCode::DeviceBusy);
  }
  // The counter keeps ids distinct even within one millisecond: the first request, held at 5000,
  // becomes pairing-1-5000.
  held_ = HeldPairing{"pairing-" + std::to_string(next_pending_++) + "-" + std::to_string(now),
                      request, std::string(address), now, std::nullopt};
  PairingVerdict verdict;
  verdict.kind = PairingVerdict::Kind::hold;
  return verdict;
}

std::expected<void, std::string> PairingGate::answer(std::string_view pending_id, bool allow) {
  if (!held_ || held_->pending_id != pending_id) {
    return std::unexpected("no pairing request `" + std::string(pending_id) + "` is waiting");
  }
  if (held_->answer) {
    return std::unexpected("pairing request `" + std::string(pending_id) +
                           "` was already answered");
  }
  held_->answer = allow;
  return {};
}

// The answer is looked at before the clock, so one given after the wait ran out still counts if
// settling had not happened yet. Unanswered, a request made at 1000 with the default wait times
// out at 31000.
std::optional<SettledPairing> PairingGate::settle(std::uint64_t now) {
  if (!held_) {
    return std::nullopt;
  }
  SettledPairing settled;
  if (held_->answer) {
    settled.outcome =
        *held_->answer ? SettledPairing::Outcome::allowed : SettledPairing::Outcome::denied;
  } else if (now >= held_->requested_at_ms + approval_wait_ms_) {
    settled.outcome = SettledPairing::Outcome::timed_out;
  } else {
    return std::nullopt;
  }
  settled.held = std::move(*held_);
  // Moving the value out leaves the optional engaged, so the slot must be emptied explicitly
  // before another request can be held.
  held_.reset();
  if (settled.outcome == SettledPairing::Outcome::denied) {
    // Only a denial starts the quiet period; after a timeout the address may ask again at once.
    record(settled.held.address, now).denied_until = now + kDeniedQuietMs;
  }
  return settled;
}

const HeldPairing* PairingGate::awaiting_answer() const {
  return held_ && !held_->answer ? &*held_ : nullptr;
}

std::optional<std::uint64_t> PairingGate::due_at() const {
  if (!held_) {
    return std::nullopt;
  }
  // For an answered request this time is not in the future, so the owner has work immediately.
  return held_->answer ? held_->requested_at_ms : held_->requested_at_ms + approval_wait_ms_;
}

}  // namespace voxt::control
