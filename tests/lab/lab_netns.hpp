// Test helper for multi-host tests in the lab of network namespaces (tests/lab/lab.sh).
//
// A network namespace belongs to a thread, not to the process: a test runs each host's code
// in its own thread that first enters that host's namespace (thread_in_netns / run_in_netns).
// Threads started from such a thread stay in its namespace. A socket belongs to the namespace
// it was made in, whichever thread uses it later, so sockets made by run_in_netns may be
// driven from the main thread. The main thread itself stays in the namespace it started in
// (the machine's own, for lab tests) and must not make sockets there.
//
// Lab::start() uses the lab named by the environment (with_lab.sh) or builds a private one and
// tears it down when the Lab object goes; a lab left behind by a crashed test is removed by
// the next "lab.sh up" because its owner process is gone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#ifndef VOXT_LAB_SCRIPT
#error "link the voxt_lab target: it defines VOXT_LAB_SCRIPT"
#endif

namespace voxt::lab {

// Moves the calling thread into the named namespace (/run/netns/<name>).
inline bool enter_netns(const std::string& name) {
  if (name.empty() || name.find('/') != std::string::npos) {
    return false;
  }
  const std::string path = "/run/netns/" + name;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool entered = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return entered;
}

[[noreturn]] inline void fail_to_enter(const std::string& name) {
  // Running on in the wrong namespace would send the test's traffic into the machine's own
  // network; stopping here is the only safe answer.
  std::fprintf(stderr, "lab: cannot enter network namespace '%s': %s\n", name.c_str(),
               std::strerror(errno));
  std::abort();
}

// A thread that runs `fn` inside the namespace (the process stops if it cannot be entered).
inline std::thread thread_in_netns(std::string name, std::function<void()> fn) {
  return std::thread([name = std::move(name), fn = std::move(fn)] {
    if (!enter_netns(name)) {
      fail_to_enter(name);
    }
    fn();
  });
}

// Runs `fn` inside the namespace on a helper thread and returns its result.
template <typename Fn>
auto run_in_netns(const std::string& name, Fn&& fn) -> std::invoke_result_t<Fn&> {
  using Result = std::invoke_result_t<Fn&>;
  if constexpr (std::is_void_v<Result>) {
    thread_in_netns(name, [&fn] { fn(); }).join();
  } else {
    std::optional<Result> result;
    thread_in_netns(name, [&fn, &result] { result.emplace(fn()); }).join();
    return std::move(*result);
  }
}

struct Host {
  std::string name;   // "desk", "ph1", "ph2", "spare"
  std::string netns;  // namespace to enter
  std::string ip;     // "10.77.0.10"
};

struct CommandResult {
  int status = -1;  // exit status; -1 when it did not run or was killed
  std::string output;
};

// Runs a shell command line, collecting standard output (standard error passes through).
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t n = 0;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), n);
  }
  const int status = ::pclose(pipe);
  if (status != -1 && WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  }
  return result;
}

// Single quotes for the shell.
inline std::string shell_quote(std::string_view text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

class Lab {
 public:
  static constexpr std::array<std::string_view, 4> kHosts{"desk", "ph1", "ph2", "spare"};

  // The lab of the environment when VOXT_LAB_PREFIX names one that is up; otherwise a new
  // private lab owned (and torn down) by the returned object.
  static std::expected<Lab, std::string> start() {
    if (const char* prefix = std::getenv("VOXT_LAB_PREFIX"); prefix != nullptr && *prefix) {
      Lab lab(prefix, false);
      if (lab.is_up()) {
        return lab;
      }
    }
    static std::atomic<int> counter{0};
    const std::string prefix =
        "voxt-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    Lab lab(prefix, true);
    const auto up = run_command(lab.command("up --owner " + std::to_string(::getpid())));
    if (up.status != 0) {
      lab.owner_ = false;
      run_command(lab.command("down"));
      return std::unexpected("could not build the lab '" + prefix + "'");
    }
    return lab;
  }

  Lab(Lab&& other) noexcept
      : prefix_(std::move(other.prefix_)), owner_(std::exchange(other.owner_, false)) {}
  Lab& operator=(Lab&&) = delete;
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;
  ~Lab() {
    if (owner_) {
      run_command(command("down"));
    }
  }

  const std::string& prefix() const { return prefix_; }

  // name: "desk", "ph1", "ph2" or "spare".
  Host host(std::string_view name) const {
    const std::string n(name);
    const std::string last = n == "desk" ? "10" : n == "ph1" ? "21" : n == "ph2" ? "22" : "30";
    return Host{n, prefix_ + "-" + n, "10.77.0." + last};
  }
  Host desk() const { return host("desk"); }
  Host phone1() const { return host("ph1"); }
  Host phone2() const { return host("ph2"); }
  Host spare() const { return host("spare"); }
  static std::string gateway() { return "10.77.0.1"; }
  static std::string broadcast() { return "10.77.0.255"; }

  // "lab.sh --prefix <prefix> <arguments>" as a shell command line; arguments are passed
  // through the shell as they are.
  std::string command(const std::string& arguments) const {
    return shell_quote(VOXT_LAB_SCRIPT) + " --prefix " + shell_quote(prefix_) + " " + arguments;
  }
  CommandResult run(const std::string& arguments) const { return run_command(command(arguments)); }
  // Runs a shell command line inside the host's namespace.
  CommandResult exec(std::string_view host_name, const std::string& shell_line) const {
    return run("exec " + std::string(host_name) + " sh -c " + shell_quote(shell_line));
  }
  bool drop_udp(std::string_view host_name, int port, std::string_view direction = "in") const {
    return run("drop-udp " + std::string(host_name) + " " + std::to_string(port) + " " +
               std::string(direction))
               .status == 0;
  }
  bool drop_tcp(std::string_view host_name, int port, std::string_view direction = "in") const {
    return run("drop-tcp " + std::string(host_name) + " " + std::to_string(port) + " " +
               std::string(direction))
               .status == 0;
  }
  bool allow_all(std::string_view host_name) const {
    return run("allow-all " + std::string(host_name)).status == 0;
  }

  bool is_up() const {
    for (const auto name : kHosts) {
      if (::access(("/run/netns/" + prefix_ + "-" + std::string(name)).c_str(), F_OK) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  Lab(std::string prefix, bool owner) : prefix_(std::move(prefix)), owner_(owner) {}

  std::string prefix_;
  bool owner_ = false;
};

}  // namespace voxt::lab
