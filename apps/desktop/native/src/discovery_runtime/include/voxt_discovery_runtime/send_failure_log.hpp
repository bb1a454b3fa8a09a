// What the log says about discovery datagrams that cannot be sent. Without a network every
// announcement fails the same way; one line each 2.5 s, forever, says nothing new. A failure
// that repeats is written once, then at most once a minute with the number of failures since
// the last line, and its end once, when a datagram to that target goes out again.
//
// Kept per target: a target that fails beside one that works (a subnet's broadcast refused,
// the limited broadcast sent) is a streak of its own, not a change every period. At most
// kTrackedTargets targets are followed; failures to any other share one streak, which follows
// the same once-a-minute rule and never reports an end. Pure: times come in as `now_ms`, and
// the caller writes the lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::discovery_runtime {

inline constexpr std::uint64_t kSendFailureLineIntervalMs = 60'000;

class SendFailureLog {
 public:
  static constexpr std::size_t kTrackedTargets = 8;

  // A datagram to `target` failed with `error`: the WARN line to write, if one is due.
  std::optional<std::string> failed(std::string_view target, std::string_view error,
                                    std::uint64_t now_ms);
  // A datagram to `target` went out: the INFO line that ends its streak, if it had one.
  std::optional<std::string> sent(std::string_view target);
  // Failures to `target` in its current streak; 0 when it has none.
  std::uint64_t failures(std::string_view target) const;
  // Whether any followed target is failing: a send that works has nothing to end otherwise.
  bool any_streak() const { return !streaks_.empty(); }

 private:
  struct Streak {
    std::string target;
    std::uint64_t failures = 0;
    std::uint64_t since_line = 0;  // failures after the last line
    std::uint64_t line_at_ms = 0;
  };

  Streak* find(std::string_view target);
  const Streak* find(std::string_view target) const;

  std::vector<Streak> streaks_;  // one per failing target, at most kTrackedTargets
  std::optional<Streak> others_;
};

}  // namespace voxt::discovery_runtime
