// A PulseAudio server of the test's own, started on a configuration the test chooses and
// restartable on the configuration a user log-in would read. The process's PULSE_SERVER points
// at it while it runs. Everything lives in one temporary directory.
#pragma once

#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "voxt_test_support/subprocess.hpp"

namespace voxt::driver_install::testing {

class PrivatePulse {
 public:
  PrivatePulse() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "voxt-private-pulse-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
    for (const auto* sub : {"runtime", "home", "state", "config"}) {
      std::filesystem::create_directories(dir_ / sub);
    }
    std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all);
    std::ofstream(dir_ / "client.conf") << "autospawn = no\n";
    if (const char* old = std::getenv("PULSE_SERVER")) {
      saved_server_ = old;
    }
  }
  ~PrivatePulse() {
    stop();
    if (saved_server_) {
      ::setenv("PULSE_SERVER", saved_server_->c_str(), 1);
    } else {
      ::unsetenv("PULSE_SERVER");
    }
    std::filesystem::remove_all(dir_);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path config_home() const { return dir_ / "config"; }
  std::filesystem::path socket() const { return dir_ / "native"; }

  // The lines a system configuration holds here: the protocol on our socket, one sink.
  std::string base_script() const {
    return "load-module module-native-protocol-unix socket=" + socket().string() +
           " auth-anonymous=1\n"
           "load-module module-null-sink sink_name=speakers "
           "sink_properties=device.description=Speakers\n";
  }

  // Starts on `script` alone (-n --file), or, with nothing, as a log-in would: reading the
  // user's default.pa under config_home().
  bool start(std::optional<std::string> script) {
    std::vector<std::string> argv = {
        "/usr/bin/env",
        "-u",
        "PULSE_SERVER",
        "HOME=" + (dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string(),
        "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(),
        "PULSE_STATE_PATH=" + (dir_ / "state").string(),
        "XDG_CONFIG_HOME=" + config_home().string(),
        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-dbus").string(),
        "pulseaudio",
        "--system=false",
        "--daemonize=no",
        "--use-pid-file=false",
        "--disallow-exit",
        "--exit-idle-time=-1",
        "--realtime=false",
        "--high-priority=false",
        "--log-target=stderr",
        "--log-level=error"};
    if (!script) {
      // A daemon run by root does not look in the user's directory by itself; this points it
      // at the very directory a user's daemon reads at log-in.
      argv.insert(argv.begin() + 3, "PULSE_CONFIG_PATH=" + (config_home() / "pulse").string());
    }
    if (script) {
      std::ofstream(dir_ / "server.pa") << ".fail\n" << *script;
      argv.push_back("-n");
      argv.push_back("--file=" + (dir_ / "server.pa").string());
    }
    server_ = std::make_unique<test_support::Subprocess>(argv);
    ::setenv("PULSE_SERVER", ("unix:" + socket().string()).c_str(), 1);
    ::setenv("PULSE_CLIENTCONFIG", (dir_ / "client.conf").c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int error = 0;
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
      // A record stream that opens means the server is up and serving.
      if (pa_simple* probe = pa_simple_new(nullptr, "voxt-test-probe", PA_STREAM_RECORD, nullptr,
                                           "probe", &spec, nullptr, nullptr, &error)) {
        pa_simple_free(probe);
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "private audio server did not start: " << server_->output();
    return false;
  }

  void stop() {
    if (server_) {
      server_->signal(SIGTERM);
      server_->wait(std::chrono::seconds(10));
      server_.reset();
    }
    std::filesystem::remove(socket());
  }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> saved_server_;
  std::unique_ptr<test_support::Subprocess> server_;
};

}  // namespace voxt::driver_install::testing
