// Who may pair with this desktop: the pairing code (its one home), the wrong-code counters
// (per address and in total) and the request held for the desktop user's answer. Pure logic:
// time comes in as `now` (monotonic milliseconds), the code is redrawn through the drawer its
// owner gives. The counters live here and not in a connection, so that every road a pairing
// can take (the control channel today, a page route later) spends from the same account; the
// owner serialises every call (the control runtime's lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "voxt_protocol/envelope.hpp"
#include "voxt_protocol/types.hpp"

namespace voxt::control {

// How long a held request waits for the desktop user's answer.
inline constexpr std::uint64_t kApprovalWaitMs = 30'000;
// Wrong codes from one address within the window lock the address out for kLockoutMs.
inline constexpr std::size_t kWrongCodesPerAddress = 5;
inline constexpr std::uint64_t kWrongCodeWindowMs = 60'000;
inline constexpr std::uint64_t kLockoutMs = 60'000;
// Wrong codes in total (from any address) after which the code is drawn again.
inline constexpr std::size_t kWrongCodesBeforeRedraw = 20;
// A denied address cannot ask again for this long.
inline constexpr std::uint64_t kDeniedQuietMs = 60'000;
// Addresses remembered at once: a crowd of addresses costs bounded memory; the quietest goes.
inline constexpr std::size_t kTrackedAddresses = 256;

inline constexpr std::string_view kInvalidCodeText = "The pairing code is invalid or expired.";
inline constexpr std::string_view kPairingRejectedText = "Pairing was rejected by peer.";
inline constexpr std::string_view kAwaitingApprovalText =
    "Another phone is waiting for the desktop's answer.";
// The `detail` of a pairing_rejected refusal.
inline constexpr std::string_view kDeniedDetail = "denied";
inline constexpr std::string_view kTimedOutDetail = "timed out";
inline constexpr std::string_view kReplacedDetail = "replaced";
// A wrong code that began a lockout of its address, and every request from it while it lasts:
// the phone can say why a right code is refused too.
inline constexpr std::string_view kLockedOutDetail = "locked out";

// A refusal as the pairing decision carries it; retryable, as every pairing refusal is.
protocol::ErrorPayload pairing_refusal(protocol::ErrorCode code,
                                       std::optional<std::string> detail = std::nullopt);

// A code-less pairing request waiting for the desktop user.
struct HeldPairing {
  std::string pending_id;
  protocol::PairingRequest request;
  std::string address;  // the peer's IP address as text
  std::uint64_t requested_at_ms = 0;
  std::optional<bool> answer;  // allow or deny, once the user gave it
};

struct PairingVerdict {
  enum class Kind {
    accept,  // pair now
    hold,    // leave unanswered until the user decides (see PairingGate::held)
    refuse,  // reply with `refusal` and close
  };
  Kind kind = Kind::refuse;
  std::optional<protocol::ErrorPayload> refusal;
  // accept: the request that was held until now loses its place to this one.
  std::optional<HeldPairing> displaced;
  // This wrong code began a lockout of its address.
  bool locked_out = false;
  // This wrong code spent the code: a new one is in force, or the draw failed (its text).
  bool code_redrawn = false;
  std::optional<std::string> redraw_failure;
};

// How a held request ended.
struct SettledPairing {
  enum class Outcome { allowed, denied, timed_out };
  HeldPairing held;
  Outcome outcome = Outcome::timed_out;
};

class PairingGate {
 public:
  // Six digits from the system's entropy, or the failure's text.
  using CodeDrawer = std::function<std::expected<std::string, std::string>()>;

  // No code: only code-less requests can pair (the headless host). Without a drawer the code
  // is never redrawn.
  explicit PairingGate(std::optional<std::string> code = std::nullopt, CodeDrawer draw = {});

  // The verdict on a request from `address`: a locked-out address is refused; a right code
  // pairs (taking the place of a held request); a wrong code is refused and counted; a
  // request without a code pairs when approval is off, else it is held (one at a time; a
  // second is refused busy, an address denied in the last minute is refused at once).
  PairingVerdict decide(const protocol::PairingRequest& request, std::string_view address,
                        std::uint64_t now);

  // The user's answer to the held request `pending_id`. Refused, changing nothing, when that
  // request is not the one held (answered, replaced or timed out).
  std::expected<void, std::string> answer(std::string_view pending_id, bool allow);
  // Ends the held request once it is answered or its wait is over: the owner replies to it.
  std::optional<SettledPairing> settle(std::uint64_t now);
  // The held request's connection went away.
  void drop_held() { held_.reset(); }

  // The held request, while it waits for the user's answer (not once answered).
  const HeldPairing* awaiting_answer() const;
  bool holding() const { return held_.has_value(); }
  // When settle() next has work: the held request's end of wait, or at once when answered.
  std::optional<std::uint64_t> due_at() const;

  const std::optional<std::string>& code() const { return code_; }
  bool approval_required() const { return approval_required_; }
  void set_approval_required(bool required) { approval_required_ = required; }
  std::uint64_t approval_wait_ms() const { return approval_wait_ms_; }
  // Shortens the wait for the user's answer, for tests.
  void set_approval_wait_ms(std::uint64_t wait_ms) { approval_wait_ms_ = wait_ms; }
  // Addresses with wrong codes, a lockout or a denial on record (at most kTrackedAddresses).
  std::size_t tracked_addresses() const { return addresses_.size(); }

 private:
  struct AddressRecord {
    // Times of the latest wrong codes, oldest first; at most kWrongCodesPerAddress.
    std::vector<std::uint64_t> wrong_at;
    std::optional<std::uint64_t> locked_until;
    std::optional<std::uint64_t> denied_until;
    std::uint64_t last_seen = 0;
  };

  bool code_matches(const std::optional<std::string>& offered) const;
  AddressRecord& record(std::string_view address, std::uint64_t now);
  void forget_quiet(std::uint64_t now);
  void count_wrong_code(std::string_view address, std::uint64_t now, PairingVerdict& verdict);

  std::optional<std::string> code_;
  CodeDrawer draw_;
  bool approval_required_ = false;
  std::uint64_t approval_wait_ms_ = kApprovalWaitMs;
  std::optional<HeldPairing> held_;
  std::uint64_t next_pending_ = 1;
  std::size_t wrong_since_draw_ = 0;
  std::map<std::string, AddressRecord, std::less<>> addresses_;
};

}  // namespace voxt::control
