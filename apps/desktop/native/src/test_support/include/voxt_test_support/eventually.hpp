// For tests: waiting for something that happens on other threads, other processes or the
// network. A limit reached is a failure of the test, never a timing measurement.
#pragma once

#include <chrono>
#include <functional>

namespace voxt::test_support {

// Checks `done` every few milliseconds until it holds (true) or `limit` has passed (false).
// `step`, when given, runs before each check: a test that drives a polled runtime passes its
// sync there.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(5),
                const std::function<void()>& step = {},
                std::chrono::milliseconds pause = std::chrono::milliseconds(2));

}  // namespace voxt::test_support
