// A long-lived thread inside one lab namespace that runs what it is given, one thing at a time.
//
// Code that makes sockets when it runs (route look-ups, sweeps, fresh probe sockets) must run
// on a thread of the host's namespace every time, not only when its objects are built. A
// NetnsWorker is that thread: run() hands it a function and waits for the result; a tick set
// with set_tick() repeats between those calls, the way a program's main loop would call a
// runtime's sync(). Everything a worker's functions touch is touched only by that worker, so
// objects of one host need no locks of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "lab_netns.hpp"

namespace voxt::lab {

class NetnsWorker {
 public:
  explicit NetnsWorker(std::string netns)
      : thread_(thread_in_netns(std::move(netns), [this] { loop(); })) {}

  ~NetnsWorker() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  NetnsWorker(const NetnsWorker&) = delete;
  NetnsWorker& operator=(const NetnsWorker&) = delete;

  // Runs `fn` on the worker and returns its result once it has run.
  template <typename Fn>
  auto run(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using Result = std::invoke_result_t<Fn&>;
    auto task = std::make_shared<std::packaged_task<Result()>>(std::forward<Fn>(fn));
    auto result = task->get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.emplace_back([task] { (*task)(); });
    }
    wake_.notify_all();
    return result.get();
  }

  // From the next turn on, `tick` runs about every `period` while no run() is waiting. When
  // this returns, the previous tick is no longer running.
  void set_tick(std::function<void()> tick, std::chrono::milliseconds period) {
    run([&] {
      tick_ = std::move(tick);
      period_ = period;
    });
  }
  void clear_tick() {
    run([&] { tick_ = nullptr; });
  }

 private:
  void loop() {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      if (!tasks_.empty()) {
        auto task = std::move(tasks_.front());
        tasks_.pop_front();
        lock.unlock();
        task();
        lock.lock();
        continue;
      }
      if (tick_) {
        lock.unlock();
        tick_();
        lock.lock();
        wake_.wait_for(lock, period_, [this] { return stop_ || !tasks_.empty(); });
      } else {
        wake_.wait(lock, [this] { return stop_ || !tasks_.empty(); });
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
  // Touched only by the worker thread (set_tick and clear_tick go through run()).
  std::function<void()> tick_;
  std::chrono::milliseconds period_{10};
  std::thread thread_;
};

}  // namespace voxt::lab
