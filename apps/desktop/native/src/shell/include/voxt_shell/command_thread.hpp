// One thread that runs the page's commands one at a time, in the order they arrive, whichever
// transport brought them. Callers never wait on it while holding a lock: the window posts a
// job and is answered by a callback; the HTTP handler threads wait on their own future.
#pragma once

#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "voxt_command_result/command_result.hpp"

namespace voxt::shell {

using command_result::CommandOutcome;
// Runs one command to completion; the program passes the back end's dispatcher, tests their own.
using CommandInvoker =
    std::function<CommandOutcome(std::string_view name, const nlohmann::json& arguments)>;
// Receives the outcome on the command thread.
using CommandDone = std::function<void(CommandOutcome)>;

class CommandThread {
 public:
  explicit CommandThread(CommandInvoker invoker);
  // Lets the running command finish; jobs still queued are answered with an error.
  ~CommandThread();
  CommandThread(const CommandThread&) = delete;
  CommandThread& operator=(const CommandThread&) = delete;

  void submit(std::string name, nlohmann::json arguments, CommandDone done);
  // Submits and waits for the answer (for threads that may block, e.g. HTTP handlers).
  CommandOutcome call(std::string name, nlohmann::json arguments);

 private:
  struct Job {
    std::string name;
    nlohmann::json arguments;
    CommandDone done;
  };

  void run();

  CommandInvoker invoker_;  // used only by the command thread
  std::mutex mutex_;        // guards jobs_ and stopping_
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread thread_;  // started last, joined first
};

}  // namespace voxt::shell
