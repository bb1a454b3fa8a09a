// The command thread with an invoker of the test's own: order, one at a time, off the caller's
// thread, and failures that escape an invoker.
#include "voxt_shell/command_thread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace voxt::shell {
namespace {

using namespace std::chrono_literals;

// Holds the first command for 200 ms while more arrive, so a second worker or a changed order
// would show in the counters or the recorded names.
TEST(CommandThread, RunsCommandsOneAtATimeInArrivalOrderOffTheCallersThread) {
  std::mutex mutex;
  std::vector<std::string> started;
  std::atomic<int> running{0};
  std::atomic<int> overlap{0};
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller_thread{false};
  CommandThread commands([&](std::string_view name, const nlohmann::json&) -> CommandOutcome {
    // The counter goes up on entry and down before the return, so a value above 1 means that two
    // invocations overlapped.
    if (++running > 1)
      ++overlap;
    if (std::this_thread::get_id() == caller)
      on_caller_thread = true;
    {
      std::lock_guard lock(mutex);
      started.emplace_back(name);
    }
    if (name == "slow")
      std::this_thread::sleep_for(200ms);  // like pairing by code waiting
    --running;
    return command_result::CommandResult{command_result::CommandJson(std::string(name))};
  });

  std::vector<std::string> finished;
  std::mutex finished_mutex;
  commands.submit("slow", nullptr, [&](CommandOutcome) {
    std::lock_guard lock(finished_mutex);
    finished.emplace_back("slow");
  });
  for (const char* name : {"a", "b", "c"}) {
    // The name is captured by value because the callback can run after the loop has moved on.
    // Dereferencing the outcome also requires that the command succeeded.
    commands.submit(name, nullptr, [&, name](CommandOutcome outcome) {
      std::lock_guard lock(finished_mutex);
      finished.emplace_back(std::get<command_result::CommandJson>(*outcome).get<std::string>());
    });
  }
  // A blocking call waits behind all of them.
  const CommandOutcome last = commands.call("d", nlohmann::json::object());
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(std::get<command_result::CommandJson>(*last), "d");
  // The blocking call has returned, so the jobs ahead of it are over and the vectors are read
  // without their locks. "d" is missing from finished because call has no callback that records
  // it.
  EXPECT_EQ(started, (std::vector<std::string>{"slow", "a", "b", "c", "d"}));
  EXPECT_EQ(finished, (std::vector<std::string>{"slow", "a", "b", "c"}));
  EXPECT_EQ(overlap, 0);
  EXPECT_FALSE(on_caller_thread);
}

TEST(CommandThread, AnythingEscapingAnInvokerBecomesACommandError) {
  CommandThread commands([](std::string_view name, const nlohmann::json&) -> CommandOutcome {
    if (name == "throws")
      throw std::runtime_error("broken invariant");
    // An int has no what() text, so the test below checks only the failure's kind for this case,
    // not its message.
    throw 42;
  });
  const auto thrown = commands.call("throws", nullptr);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().kind, command_result::DispatchFailure::command_error);
  EXPECT_EQ(thrown.error().message, "broken invariant");
  const auto other = commands.call("other", nullptr);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().kind, command_result::DispatchFailure::command_error);
  // The thread survived both.
  EXPECT_FALSE(commands.call("again", nullptr).has_value());
}

// Destroys the CommandThread while one job runs and another waits. The running job must finish
// with its own result, and the waiting one must be answered with an error rather than dropped.
TEST(CommandThread, ClosingAnswersTheJobsStillQueued) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::promise<void> entered;
  std::vector<CommandOutcome> answers;
  std::mutex mutex;
  std::thread releasing;
  {
    CommandThread commands([&](std::string_view, const nlohmann::json&) -> CommandOutcome {
      // A promise can be set only once, so this invoker serves a single job. If the queued job ran
      // too, set_value would throw and its message would differ from the one expected below.
      entered.set_value();
      released.wait();
      return command_result::CommandResult{command_result::CommandJson(true)};
    });
    const auto record = [&](CommandOutcome outcome) {
      std::lock_guard lock(mutex);
      answers.push_back(std::move(outcome));
    };
    commands.submit("running", nullptr, record);
    // Waits until the first job is inside the invoker. Without this, both jobs might still be
    // queued when the closing begins, and the first would have no certain result.
    entered.get_future().wait();
    commands.submit("queued", nullptr, record);
    // Released a moment later, once the closing below has begun.
    releasing = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
  }
  // The thread is declared outside the block so that it can release the job while the block's end
  // destroys the CommandThread. It must be joined before its own destructor runs.
  releasing.join();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_TRUE(answers[0].has_value());
  ASSERT_FALSE(answers[1].has_value());
  EXPECT_EQ(answers[1].error().message, "the application is closing");
}

}  // namespace
}  // namespace voxt::shell
