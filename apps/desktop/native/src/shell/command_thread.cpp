/*
 * Commands from different threads pass through one mutex-guarded queue to a single worker, which
 * hands each outcome to the job's callback. A blocking caller takes the same path, with a promise
 * behind its callback. Destruction stops the worker first and then answers what is left in the
 * queue.
 */
#include "voxt_shell/command_thread.hpp"

#include <pthread.h>

#include <exception>
#include <future>
#include <utility>

namespace voxt::shell {

CommandThread::CommandThread(CommandInvoker invoker) : invoker_(std::move(invoker)) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "voxtrel-command");
    run();
  });
}

CommandThread::~CommandThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  // The thread is gone: nobody else touches the queue now.
  for (Job& job : jobs_) {
    // These callbacks run on the destroying thread, and they release callers still blocked in
    // call().
    job.done(std::unexpected(
        command_result::DispatchError::of(command_result::DispatchFailure::command_error,
                                          user_text::unexpected("the application is closing"))));
  }
}

void CommandThread::submit(std::string name, nlohmann::json arguments, CommandDone done) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(Job{std::move(name), std::move(arguments), std::move(done)});
  }
  wake_.notify_one();
}

CommandOutcome CommandThread::call(std::string name, nlohmann::json arguments) {
  // std::function needs a copyable callback and a promise can only be moved, so the callback
  // shares it. Calling this from the command thread would wait forever, since that thread must
  // supply the answer.
  auto answer = std::make_shared<std::promise<CommandOutcome>>();
  auto future = answer->get_future();
  submit(std::move(name), std::move(arguments),
         [answer](CommandOutcome outcome) { answer->set_value(std::move(outcome)); });
  return future.get();
}

void CommandThread::run() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tested before the queue, so a stop leaves queued jobs to the destructor.
      if (stopping_)
        return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    CommandOutcome outcome = [&]() -> CommandOutcome {
      // The dispatcher promises not to throw; a test invoker or a future one might.
      try {
        return invoker_(job.name, job.arguments);
      } catch (const std::exception& error) {
        return std::unexpected(command_result::DispatchError::of(
            command_result::DispatchFailure::command_error, user_text::unexpected(error.what())));
      } catch (...) {
        return std::unexpected(
            command_result::DispatchError::of(command_result::DispatchFailure::command_error,
                                              user_text::unexpected("command failed")));
      }
    }();
    job.done(std::move(outcome));
  }
}

}  // namespace voxt::shell
