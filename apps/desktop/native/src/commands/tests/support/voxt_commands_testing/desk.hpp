// Test support: a desktop-role receiver built from the real runtimes. Its application state's
// session service drives discovery and control on its own, as in the desktop program; the
// audio runtime is stepped either one pass at a time by the test or by a thread of its own
// every 5 ms. While it runs it follows the audio status after every pass and counts frames
// whose sequence did not follow the previous one.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "voxt_commands/app_state.hpp"
#include "voxt_commands/identity.hpp"

namespace voxt::commands::testing {

struct FrameTally {
  std::uint64_t frames = 0;       // frames accepted over every connection
  std::uint64_t connections = 0;  // inbound connections that delivered at least one frame
  std::optional<std::uint64_t> first_sequence;
  std::optional<std::uint64_t> last_sequence;
  std::uint64_t gaps = 0;  // steps in which the sequence advanced by more than the frame count
  float peak = 0.0F;       // highest peak level seen
};

class Desk {
 public:
  struct Options {
    std::string pairing_code = "123456";
    std::string device_id = "desk-1";
    std::string name = "Test Desk";
  };

  static std::unique_ptr<Desk> start(Options options) {
    auto state = create_app_state(
        protocol::desktop_device(options.device_id, options.name, protocol::DevicePlatform::Linux),
        options.pairing_code);
    if (!state) {
      return nullptr;
    }
    return std::unique_ptr<Desk>(new Desk(std::move(*state)));
  }
  static std::unique_ptr<Desk> start() { return start(Options{}); }

  ~Desk() { stop(); }

  AppState& state() { return *state_; }

  // One audio pass, as the desktop's audio thread would make it.
  void pump() {
    const auto status = state_->audio->lock()->sync();
    track(status);
  }

  void run_in_background(std::chrono::milliseconds period = std::chrono::milliseconds(5)) {
    running_ = true;
    thread_ = std::thread([this, period] {
      while (running_) {
        pump();
        std::this_thread::sleep_for(period);
      }
    });
  }
  void stop() {
    running_ = false;
    if (thread_.joinable()) {
      thread_.join();
    }
  }

  core::CoreSnapshot snapshot() { return state_->connection.lock()->snapshot(); }
  audio::AudioStatus audio_status() { return state_->audio->lock()->status(); }
  FrameTally tally() {
    std::lock_guard lock(tally_mutex_);
    return tally_;
  }
  std::uint16_t control_port() { return *state_->control.lock()->bound_port(); }
  std::uint16_t audio_port() { return state_->audio->lock()->bound_port(); }

 private:
  explicit Desk(std::unique_ptr<AppState> state) : state_(std::move(state)) {}

  void track(const audio::AudioStatus& status) {
    std::lock_guard lock(tally_mutex_);
    if (status.frames_received < seen_frames_) {
      seen_frames_ = 0;  // a new inbound connection starts counting afresh
      seen_sequence_.reset();
    }
    const auto added = status.frames_received - seen_frames_;
    if (added == 0 || !status.last_sequence) {
      return;
    }
    if (seen_frames_ == 0) {
      ++tally_.connections;
      if (!tally_.first_sequence) {
        tally_.first_sequence = *status.last_sequence - (added - 1);
      }
    } else if (seen_sequence_ && *status.last_sequence - *seen_sequence_ != added) {
      ++tally_.gaps;
    }
    tally_.frames += added;
    tally_.last_sequence = status.last_sequence;
    tally_.peak = std::max(tally_.peak, status.last_peak_level);
    seen_frames_ = status.frames_received;
    seen_sequence_ = status.last_sequence;
  }

  std::unique_ptr<AppState> state_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  std::mutex tally_mutex_;
  FrameTally tally_;
  std::uint64_t seen_frames_ = 0;
  std::optional<std::uint64_t> seen_sequence_;
};

}  // namespace voxt::commands::testing
