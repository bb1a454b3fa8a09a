#include "voxt_discovery_runtime/send_failure_log.hpp"

#include <algorithm>

namespace voxt::discovery_runtime {

namespace {

std::string failure_line(std::string_view target, std::string_view error) {
  std::string line = "failed to send discovery datagram to ";
  line.append(target).append(": ").append(error);
  return line;
}

}  // namespace

SendFailureLog::Streak* SendFailureLog::find(std::string_view target) {
  const auto found = std::ranges::find(streaks_, target, &Streak::target);
  return found == streaks_.end() ? nullptr : &*found;
}

const SendFailureLog::Streak* SendFailureLog::find(std::string_view target) const {
  const auto found = std::ranges::find(streaks_, target, &Streak::target);
  return found == streaks_.end() ? nullptr : &*found;
}

std::optional<std::string> SendFailureLog::failed(std::string_view target, std::string_view error,
                                                  std::uint64_t now_ms) {
  Streak* streak = find(target);
  if (streak == nullptr && streaks_.size() < kTrackedTargets) {
    streak = &streaks_.emplace_back(Streak{std::string(target)});
  }
  if (streak == nullptr) {
    if (!others_) {
      others_.emplace();
    }
    streak = &*others_;
  }
  ++streak->failures;
  if (streak->failures == 1) {
    streak->line_at_ms = now_ms;
    return failure_line(target, error);
  }
  ++streak->since_line;
  // A clock that seems to run backwards keeps the minute open rather than flooding.
  if (now_ms < streak->line_at_ms || now_ms - streak->line_at_ms < kSendFailureLineIntervalMs) {
    return std::nullopt;
  }
  std::string line = failure_line(target, error) + " (" + std::to_string(streak->since_line) +
                     " failure(s) since the last line)";
  streak->since_line = 0;
  streak->line_at_ms = now_ms;
  return line;
}

std::optional<std::string> SendFailureLog::sent(std::string_view target) {
  const auto found = std::ranges::find(streaks_, target, &Streak::target);
  if (found == streaks_.end()) {
    return std::nullopt;
  }
  std::string line = "network is back: discovery datagrams to ";
  line.append(target).append(" are sent again after ");
  line += std::to_string(found->failures) + " failure(s)";
  streaks_.erase(found);
  return line;
}

std::uint64_t SendFailureLog::failures(std::string_view target) const {
  const Streak* streak = find(target);
  return streak == nullptr ? 0 : streak->failures;
}

}  // namespace voxt::discovery_runtime
