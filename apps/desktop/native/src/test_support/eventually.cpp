/*
 * Polls a condition until it holds or the time limit passes.
 */
#include "voxt_test_support/eventually.hpp"

#include <thread>

namespace voxt::test_support {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                const std::function<void()>& step, std::chrono::milliseconds pause) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (step) {
      step();
    }
    if (done()) {
      return true;
    }
    // Tested after the check, so `done` gets one try even with a limit of zero.
    if (std::chrono::steady_clock::now() > give_up) {
      return false;
    }
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace voxt::test_support
