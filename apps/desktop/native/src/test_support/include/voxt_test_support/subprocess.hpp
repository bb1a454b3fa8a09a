// For tests: runs a program as a child process with its standard output collected and its
// standard input a pipe the test may write to.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace voxt::test_support {

// The constructor forks the child and starts a thread that keeps draining its standard output, so
// the child does not stall on a full pipe. That thread and the callers share output_ under mutex_.
// status_ is set once the child has been reaped, and keeps later calls from waiting on a pid that
// is already gone.
class Subprocess {
 public:
  // argv[0] is the program path.
  explicit Subprocess(const std::vector<std::string>& argv) {
    int out[2];
    int in[2];
    // O_CLOEXEC closes the original pipe ends at exec, while the dup2() copies stay open. Without
    // it the child would hold the write end of its own input and never see it end.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      std::vector<char*> args;
      for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
      }
      // execv() needs a closing null pointer. It returns only on failure, and the child then exits
      // with 127.
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    stdout_ = out[0];
    stdin_ = in[1];
    reader_ = std::thread([this] {
      char chunk[4096];
      for (;;) {
        const auto got = ::read(stdout_, chunk, sizeof chunk);
        // Zero means that all write ends are closed, and a negative value is an error; both end
        // the thread.
        if (got <= 0) {
          break;
        }
        std::lock_guard lock(mutex_);
        output_.append(chunk, static_cast<std::size_t>(got));
      }
    });
  }
  ~Subprocess() {
    // Killing the child closes its end of the pipe, which lets the reader finish. The reader is
    // joined before stdout_ is closed, since it still reads from it.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    close_stdin();
    if (reader_.joinable()) {
      reader_.join();
    }
    if (stdout_ >= 0) {
      ::close(stdout_);
    }
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  void write_stdin(const std::string& text) { (void)!::write(stdin_, text.data(), text.size()); }
  void close_stdin() {
    if (stdin_ >= 0) {
      ::close(stdin_);
      // Makes a second call, such as the destructor's, do nothing.
      stdin_ = -1;
    }
  }
  void signal(int number) { ::kill(pid_, number); }

  // Exit status (128 + signal when killed), or nothing after `timeout` (the child is killed).
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (status_) {
      return status_;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int raw = 0;
      const auto done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        // A normal exit code is kept as it is, and a signal is added to 128: SIGKILL, number 9,
        // gives 137.
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        // Joined first, so output() is complete when the status is returned.
        if (reader_.joinable()) {
          reader_.join();
        }
        return status_;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &raw, 0);
        // Marks the child as reaped, so the destructor does not signal it again. A later wait()
        // returns this -1.
        status_ = -1;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  // Whether the child has ended, without waiting for it.
  bool exited() {
    if (status_) {
      return true;
    }
    int raw = 0;
    if (::waitpid(pid_, &raw, WNOHANG) != pid_) {
      return false;
    }
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return true;
  }

  std::string output() {
    // Returns a copy, because the reader may append as soon as the lock is released.
    std::lock_guard lock(mutex_);
    return output_;
  }
  bool output_contains(const std::string& text) { return output().find(text) != std::string::npos; }
  // Waits until the output holds `text`.
  bool wait_for_output(const std::string& text,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches all output so far, so text split across two reads is still found.
      if (output_contains(text)) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stdin_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
  std::optional<int> status_;
};

}  // namespace voxt::test_support
