// The pairing gate alone: each case is a script of requests, answers and clock readings with
// the verdict expected after each step; the code drawer is scripted, nothing else is involved.
#include "voxt_control/pairing_gate.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace voxt::control {
namespace {

using protocol::ConnectionMethod;
using protocol::ErrorCode;
using Kind = PairingVerdict::Kind;
using Outcome = SettledPairing::Outcome;

// Leaving out the code gives a request with no code at all, which is distinct from one carrying a
// blank string.
protocol::PairingRequest request(ConnectionMethod method, std::optional<std::string> code = {}) {
  return protocol::PairingRequest{
      method, protocol::mobile_device("phone-1", "Phone", protocol::DevicePlatform::Ios),
      std::move(code)};
}

const auto kAuto = request(ConnectionMethod::AutoDiscovery);
const auto kQr = request(ConnectionMethod::QrCode);
// The surrounding spaces are deliberate: the gate has to trim the code before comparing it with
// "123456".
const auto kRight = request(ConnectionMethod::PairingCode, " 123456 ");
const auto kWrong = request(ConnectionMethod::PairingCode, "000000");

// One step of a script: a request from `address` at `at` and the verdict it must get
// (`refusal`/`detail` only for refusals); the user's answer to the request held; or a settle()
// call at `at` and the outcome it must report.
struct Step {
  enum class Action { ask, answer, settle };
  Action action = Action::ask;
  std::uint64_t at = 0;
  protocol::PairingRequest sent = kAuto;
  std::string address = "10.0.0.2";
  Kind kind = Kind::accept;
  std::optional<ErrorCode> refusal = {};
  // Compared on every refusal, so leaving it unset asserts that the refusal carries no detail.
  std::optional<std::string> detail = {};
  // Compared on every ask, so the default asserts that no held request was pushed out.
  bool displaces = false;
  bool allow = false;
  std::optional<Outcome> settles = {};  // settle: nullopt when nothing may settle yet
};

Step ask(std::uint64_t at, protocol::PairingRequest sent, Kind kind,
         std::optional<ErrorCode> refusal = {}, std::string address = "10.0.0.2") {
  // The initialisers follow the member order of Step and stop at refusal; the remaining members
  // keep their defaults. Reordering the members of Step would break this line.
  return Step{Step::Action::ask, at, std::move(sent), std::move(address), kind, refusal};
}
Step answer(bool allow) {
  Step step;
  step.action = Step::Action::answer;
  step.allow = allow;
  return step;
}
Step settle(std::uint64_t at, std::optional<Outcome> outcome) {
  Step step;
  step.action = Step::Action::settle;
  step.at = at;
  step.settles = outcome;
  return step;
}
// Takes and returns the step by value, so wrappers can be nested around ask() inside an
// initialiser list.
Step with_detail(Step step, std::string detail) {
  step.detail = std::move(detail);
  return step;
}
Step displacing(Step step) {
  step.displaces = true;
  return step;
}

// Builds count refusals spaced `every` ms apart, starting at `from`. None carries a detail, so a
// script using them also asserts that no lockout is announced during the run.
std::vector<Step> wrong_codes(std::uint64_t from, std::size_t count, std::string address,
                              std::uint64_t every = 1) {
  std::vector<Step> steps;
  for (std::size_t i = 0; i < count; ++i) {
    steps.push_back(
        ask(from + i * every, kWrong, Kind::refuse, ErrorCode::InvalidPairingCode, address));
  }
  return steps;
}

template <class... Parts>
std::vector<Step> script(Parts... parts) {
  // The comma fold below runs left to right, so the parts are joined in the order they are passed.
  std::vector<Step> steps;
  (steps.insert(steps.end(), parts.begin(), parts.end()), ...);
  return steps;
}

struct Case {
  const char* name;
  bool approval;
  std::vector<Step> steps;
};

TEST(PairingGate, DecidesEveryScriptAsExpected) {
  // The fifth wrong code begins the lockout, and says so.
  const auto locked_out = script(
      wrong_codes(0, 4, "10.0.0.9"),
      std::vector<Step>{with_detail(
          ask(4, kWrong, Kind::refuse, ErrorCode::InvalidPairingCode, "10.0.0.9"), "locked out")});
  // Limits are tested on both sides. A denial settled at 5 quiets the address until 60'005, so
  // 60'004 is still refused. A request held at 100 times out at 30'100, not at 30'099. The fifth
  // wrong code at 4 locks until 60'004. Eight wrong codes 20'000 apart never put five within a
  // minute, so nothing locks. Times need not rise from step to step: the displacement script
  // settles at 40'000, finding nothing held, and then asks at 2.
  const std::vector<Case> cases = {
      {"right code pairs", true, {ask(0, kRight, Kind::accept)}},
      {"wrong code is refused",
       true,
       {ask(0, kWrong, Kind::refuse, ErrorCode::InvalidPairingCode)}},
      {"blank code is a wrong code",
       true,
       {ask(0, request(ConnectionMethod::PairingCode, "  "), Kind::refuse,
            ErrorCode::InvalidPairingCode)}},
      {"code-less pairs when approval is off",
       false,
       {ask(0, kAuto, Kind::accept), ask(1, kQr, Kind::accept),
        ask(2, request(ConnectionMethod::Reconnect), Kind::accept)}},
      {"code-less is held when approval is on",
       true,
       {ask(0, kAuto, Kind::hold), settle(10, std::nullopt)}},
      {"a reconnect without code is held too",
       true,
       {ask(0, request(ConnectionMethod::Reconnect), Kind::hold)}},
      {"allow settles allowed",
       true,
       {ask(0, kQr, Kind::hold), answer(true), settle(5, Outcome::allowed)}},
      {"deny settles denied and quiets the address for a minute",
       true,
       {ask(0, kAuto, Kind::hold), answer(false), settle(5, Outcome::denied),
        with_detail(ask(6, kAuto, Kind::refuse, ErrorCode::PairingRejected), "denied"),
        with_detail(ask(60'004, kQr, Kind::refuse, ErrorCode::PairingRejected), "denied"),
        ask(10, kAuto, Kind::hold, {}, "10.0.0.3"), answer(true), settle(11, Outcome::allowed),
        ask(60'005, kAuto, Kind::hold)}},
      {"a denied address may still pair by code",
       true,
       {ask(0, kAuto, Kind::hold), answer(false), settle(1, Outcome::denied),
        ask(2, kRight, Kind::accept)}},
      {"unanswered request times out after 30 s",
       true,
       {ask(100, kAuto, Kind::hold), settle(30'099, std::nullopt),
        settle(30'100, Outcome::timed_out), ask(30'101, kAuto, Kind::hold)}},
      {"one request held at a time",
       true,
       {ask(0, kAuto, Kind::hold), ask(1, kQr, Kind::refuse, ErrorCode::DeviceBusy, "10.0.0.3")}},
      {"a right code takes the held request's place",
       true,
       {ask(0, kAuto, Kind::hold), displacing(ask(1, kRight, Kind::accept, {}, "10.0.0.3")),
        settle(40'000, std::nullopt), ask(2, kAuto, Kind::hold)}},
      {"a wrong code leaves the held request",
       true,
       {ask(0, kAuto, Kind::hold),
        ask(1, kWrong, Kind::refuse, ErrorCode::InvalidPairingCode, "10.0.0.3"), answer(true),
        settle(2, Outcome::allowed)}},
      {"five wrong codes lock the address out of everything for 60 s", true,
       script(
           locked_out,
           std::vector<Step>{
               with_detail(ask(10, kRight, Kind::refuse, ErrorCode::InvalidPairingCode, "10.0.0.9"),
                           "locked out"),
               with_detail(ask(11, kAuto, Kind::refuse, ErrorCode::InvalidPairingCode, "10.0.0.9"),
                           "locked out"),
               ask(12, kRight, Kind::accept, {}, "10.0.0.8"),
               with_detail(
                   ask(60'003, kRight, Kind::refuse, ErrorCode::InvalidPairingCode, "10.0.0.9"),
                   "locked out"),
               ask(60'004, kRight, Kind::accept, {}, "10.0.0.9")})},
      {"wrong codes spread over more than a minute lock nothing", true,
       script(wrong_codes(0, 8, "10.0.0.9", 20'000),
              std::vector<Step>{ask(160'001, kRight, Kind::accept, {}, "10.0.0.9")})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh gate, so lockouts, denials and held requests cannot leak from one
    // script into the next.
    PairingGate gate("123456");
    gate.set_approval_required(c.approval);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      // The two traces name the case and step in a failure message. A failing ASSERT leaves the
      // whole test, so the cases after it do not run.
      SCOPED_TRACE("step " + std::to_string(i));
      const auto& step = c.steps[i];
      if (step.action == Step::Action::answer) {
        const auto* held = gate.awaiting_answer();
        ASSERT_NE(held, nullptr);
        // The id is copied because the second answer below needs it after awaiting_answer() has
        // gone null.
        const auto id = held->pending_id;
        EXPECT_TRUE(gate.answer(id, step.allow));
        EXPECT_EQ(gate.awaiting_answer(), nullptr);
        // The second answer is the opposite of the first, so a settle step that follows would show
        // a wrong outcome if it had been taken.
        EXPECT_FALSE(gate.answer(id, !step.allow)) << "a second answer must be refused";
        continue;
      }
      if (step.action == Step::Action::settle) {
        const auto settled = gate.settle(step.at);
        // Checking presence on both sides first means the dereferences below have values. A script
        // entry of nullopt asserts that the gate reports nothing at that time.
        ASSERT_EQ(settled.has_value(), step.settles.has_value());
        if (settled) {
          EXPECT_EQ(settled->outcome, *step.settles);
          // An answer only stops the request from awaiting one; settling is what releases the gate
          // for the next request.
          EXPECT_FALSE(gate.holding());
        }
        continue;
      }
      const auto verdict = gate.decide(step.sent, step.address, step.at);
      EXPECT_EQ(verdict.kind, step.kind);
      if (step.kind == Kind::refuse) {
        ASSERT_TRUE(verdict.refusal);
        // A refuse step must therefore always name its error code, since the expected value is
        // dereferenced unchecked.
        EXPECT_EQ(verdict.refusal->code, *step.refusal);
        // Holds for each kind of refusal in the table: wrong code, lockout, denial and busy.
        EXPECT_TRUE(verdict.refusal->retryable);
        EXPECT_EQ(verdict.refusal->detail, step.detail);
      } else {
        EXPECT_FALSE(verdict.refusal);
      }
      EXPECT_EQ(verdict.displaced.has_value(), step.displaces);
      if (step.kind == Kind::hold) {
        const auto* held = gate.awaiting_answer();
        ASSERT_NE(held, nullptr);
        // The held request must keep the address, arrival time and content of the ask that created
        // it, since the user's answer and the timeout are matched against that record.
        EXPECT_EQ(held->address, step.address);
        EXPECT_EQ(held->requested_at_ms, step.at);
        EXPECT_EQ(held->request, step.sent);
      }
    }
  }
}

TEST(PairingGate, TwentyWrongCodesDrawANewCodeAndTheOldOneStopsWorking) {
  std::vector<std::string> draws = {"654321"};
  int drawn = 0;
  // The drawer captures the list and counter by reference, so both are declared before the gate
  // and outlive it. It has one code to give; every later call fails.
  PairingGate gate("123456", [&]() -> std::expected<std::string, std::string> {
    if (drawn >= static_cast<int>(draws.size())) {
      return std::unexpected(std::string("no entropy"));
    }
    return draws[drawn++];
  });
  // Four wrong codes from each of five addresses: nobody is locked out, the total reaches 20.
  for (int i = 0; i < 20; ++i) {
    // Dividing by 4 moves to a new address after every fourth code, one short of the five that
    // would lock it out. The total across addresses still grows, and i == 19 is the twentieth
    // wrong code.
    const auto verdict = gate.decide(kWrong, "10.0.1." + std::to_string(i / 4), i);
    EXPECT_FALSE(verdict.locked_out);
    EXPECT_EQ(verdict.code_redrawn, i == 19) << i;
  }
  EXPECT_EQ(drawn, 1);
  EXPECT_EQ(gate.code(), "654321");
  // This refusal is the first wrong code counted towards the next draw. The right code that
  // follows does not reset the count, which is why 19 more are enough.
  EXPECT_EQ(gate.decide(kRight, "10.0.2.1", 30).kind, Kind::refuse);
  EXPECT_EQ(gate.decide(request(ConnectionMethod::PairingCode, "654321"), "10.0.2.1", 31).kind,
            Kind::accept);
  // The old code counted as a wrong one; 19 more find the drawer failing: the code stays, the
  // failure is reported, and every later wrong code tries again.
  for (int i = 0; i < 19; ++i) {
    const auto verdict = gate.decide(kWrong, "10.0.3." + std::to_string(i / 4), 100 + i);
    // The flag is expected on a failed draw too, so a caller has to look at redraw_failure to know
    // whether the code really changed.
    EXPECT_EQ(verdict.code_redrawn, i == 18) << i;
    EXPECT_EQ(verdict.redraw_failure.has_value(), i == 18) << i;
  }
  EXPECT_TRUE(gate.decide(kWrong, "10.0.4.1", 200).redraw_failure);
  EXPECT_EQ(gate.code(), "654321");
}

TEST(PairingGate, AnswersOnlyTheRequestHeldAndStillWaiting) {
  PairingGate gate("123456");
  gate.set_approval_required(true);
  EXPECT_FALSE(gate.answer("pairing-1-0", true)) << "nothing is held";
  ASSERT_EQ(gate.decide(kAuto, "10.0.0.2", 0).kind, Kind::hold);
  const auto first = gate.awaiting_answer()->pending_id;
  // The request arrived at 0, so its deadline is the wait itself.
  EXPECT_EQ(gate.due_at(), kApprovalWaitMs);
  EXPECT_FALSE(gate.answer(first + "x", false));
  EXPECT_NE(gate.awaiting_answer(), nullptr) << "a wrong id changes nothing";
  // Replaced by a right code: the old id is stale.
  EXPECT_TRUE(gate.decide(kRight, "10.0.0.3", 1).displaced);
  // The displaced request can no longer be allowed, even though its id was valid a moment earlier.
  EXPECT_FALSE(gate.answer(first, true));
  EXPECT_FALSE(gate.holding());
  // The next request gets a new id; its connection going away ends it.
  ASSERT_EQ(gate.decide(kAuto, "10.0.0.2", 2).kind, Kind::hold);
  const auto second = gate.awaiting_answer()->pending_id;
  EXPECT_NE(second, first);
  EXPECT_TRUE(gate.answer(second, true));
  // answer() takes no clock reading. The due time falls back from 2 + kApprovalWaitMs to 2, the
  // time the request arrived, so a caller sleeping until due_at() must read it again after an
  // answer.
  EXPECT_EQ(gate.due_at(), 2U) << "an answered request is due at once";
  gate.drop_held();
  // The request had already been allowed, but dropping it before it settled means no outcome is
  // ever reported for it.
  EXPECT_FALSE(gate.settle(3));
  EXPECT_FALSE(gate.answer(second, true));
  // Timed out: stale as well.
  ASSERT_EQ(gate.decide(kAuto, "10.0.0.2", 10).kind, Kind::hold);
  const auto third = gate.awaiting_answer()->pending_id;
  // The deadline itself counts as expired, so settling at exactly 10 + kApprovalWaitMs ends the
  // request. With nothing held, due_at() is then empty.
  ASSERT_TRUE(gate.settle(10 + kApprovalWaitMs));
  EXPECT_FALSE(gate.answer(third, true));
  EXPECT_EQ(gate.due_at(), std::nullopt);
}

TEST(PairingGate, WithoutACodeOnlyABlankOneMatches) {
  PairingGate gate;
  // The request carries no code and the gate was given none, so the two match, while any real code
  // is refused.
  EXPECT_EQ(gate.decide(request(ConnectionMethod::PairingCode), "10.0.0.2", 0).kind, Kind::accept);
  EXPECT_EQ(gate.decide(kRight, "10.0.0.2", 1).kind, Kind::refuse);
  // set_approval_required() is not called here, so this also shows that approval is off by
  // default.
  EXPECT_EQ(gate.decide(kAuto, "10.0.0.2", 2).kind, Kind::accept);
}

TEST(PairingGate, ACrowdOfAddressesCostsBoundedMemoryAndRecentLockoutsHold) {
  PairingGate gate("123456");
  // The fifth of these, at 4 ms, starts a lockout that is still running while the loop below adds
  // its addresses.
  for (const auto& step : wrong_codes(0, 5, "10.9.9.9")) {
    (void)gate.decide(step.sent, step.address, step.at);
  }
  // Many more addresses than are tracked, one wrong code each, while the lockout runs.
  for (std::size_t i = 0; i < 3 * kTrackedAddresses; ++i) {
    (void)gate.decide(kWrong, "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250),
                      10 + i);
  }
  // The locked address was seen before all of them and may have been forgotten; what must
  // hold is the bound, and that the most recent addresses are still counted.
  EXPECT_LE(gate.tracked_addresses(), kTrackedAddresses);
  // The address comes from i = 3 * 250 + 9 = 759 and the one below from i = 758. Both must be
  // among the last ones the loop visits, so a change to kTrackedAddresses may mean choosing
  // others. One earlier wrong code does not stop a right one, and without a drawer the hundreds of
  // wrong codes have left "123456" in force.
  EXPECT_EQ(gate.decide(kRight, "10.1.3.9", 1000).kind, Kind::accept);
  int locked = 0;
  for (int k = 0; k < 4; ++k) {
    // The loop already sent one wrong code from this address at 10 + 758 = 768 ms. These four
    // bring it to five within a minute, so only the last, k = 3, reports a lockout. Had the
    // address been forgotten, four would not be enough and the sum would stay 0.
    locked += gate.decide(kWrong, "10.1.3.8", 2000 + k).locked_out ? 1 : 0;
  }
  EXPECT_EQ(locked, 1) << "the address's earlier wrong code still counts";
}

}  // namespace
}  // namespace voxt::control
