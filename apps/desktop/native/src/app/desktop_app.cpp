#include "voxt_app/desktop_app.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "voxt_app/phone_capture.hpp"
#include "voxt_commands/app_state.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/settings.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_logging/rate_limit.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_net/readiness.hpp"

namespace voxt::app {

namespace {

using namespace std::chrono_literals;

// Until the first binding of the virtual device has been tried, the loop has work to do.
constexpr net::NextDue kNow = 0;

constexpr net::NextDue kRetryAfterFailure = 100;

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("");
  return logger;
}

std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string_view>(value) : std::nullopt;
}

// The build's platform name as the identity rules read it: the phone role stands in for an iOS
// phone.
std::string_view platform_name(AppRole role) {
  return role == AppRole::phone_web ? "ios" : "linux";
}

protocol::DeviceInfo local_device(AppRole role, std::string device_id) {
  if (role == AppRole::phone_web) {
    return protocol::mobile_device(std::move(device_id), "Voxtrel Linux Phone",
                                   protocol::DevicePlatform::Ios);
  }
  return commands::local_device_for_platform("linux", std::move(device_id));
}

class RunningApp final : public DesktopApp {
 public:
  RunningApp(AppRole role, std::unique_ptr<commands::AppState> state)
      : role_(role), state_(std::move(state)) {
    if (role_ == AppRole::phone_web) {
      capture_ = std::make_unique<PhoneCapture>(*state_);
    }
  }

  ~RunningApp() override {
    capture_.reset();
    stop_ = true;
    if (audio_waker_) {
      audio_waker_->wake();
    }
    if (audio_thread_.joinable()) {
      audio_thread_.join();
    }
    video_thread_.request_stop();
    if (video_thread_.joinable()) {
      video_thread_.join();
    }
  }

  // Thread creation failures surface as std::system_error: start-up then ends with
  // "failed to spawn thread".
  std::expected<void, std::string> start_threads() {
    audio_waker_ = net::Waker::create();
    if (!audio_waker_) {
      return std::unexpected(std::string("failed to spawn thread"));
    }
    try {
      audio_thread_ = std::thread([this] { audio_loop(); });
      video_thread_ = video::run_video_pump(state_->video);
    } catch (const std::system_error&) {
      return std::unexpected(std::string("failed to spawn thread"));
    }
    return {};
  }

  commands::AppState& state() override { return *state_; }
  AppRole role() const override { return role_; }
  std::string target_platform() const override { return std::string(platform_name(role_)); }
  PhoneCapture* phone_capture() override { return capture_.get(); }

 private:
  void audio_loop() {
    ::pthread_setname_np(::pthread_self(), "voxtrel-audio-i");
    // The first binding is made once per app, by this thread, so start-up never waits for
    // the audio server.
    bool device_initialized = role_ != AppRole::desktop;
    const auto audio = state_->audio;
    // The runtime's sockets and browser phone inbox after the last pass, and the waker that
    // ends the loop.
    std::array<int, 4> handles{-1, -1, -1, audio_waker_->handle()};
    // What the last wait saw ready: the listener's accept queue is looked at only when the wait
    // saw it ready (or the listener is not the one waited on), one system call less per frame.
    // A connection that comes meanwhile keeps the listener ready for the next wait.
    constexpr std::uint32_t kListenerBit = 1U << 0;
    std::uint32_t ready = kListenerBit;
    while (!stop_) {
      net::NextDue due = kNow;
      try {
        if (!device_initialized) {
          device_initialized = true;
          // The device list waits for the audio server: read it before taking the lock.
          const auto devices = playback::get_output_devices();
          auto runtime = audio->lock();
          // A device the user chose while the list was read stays chosen.
          if (!runtime->virtual_output_chosen()) {
            if (auto bound = runtime->auto_bind_virtual_device(devices); !bound) {
              log()->warn("auto_bind_virtual_device failed on startup: {}", bound.error());
            }
          }
        }
        // The status is the commands' business: composing it here would take each engine's
        // buffer lock, which the output callback needs, for nothing.
        auto runtime = audio->lock();
        const bool listener_seen = runtime->wait_handles()[0] == handles[0];
        runtime->step((ready & kListenerBit) != 0 || !listener_seen
                          ? media::MediaReceiver::Listener::may_be_ready
                          : media::MediaReceiver::Listener::quiet);
        const auto sockets = runtime->wait_handles();
        std::ranges::copy(sockets, handles.begin());
        due = runtime->next_due();
      } catch (const std::exception& error) {
        if (failures_.admit(net::monotonic_ms())) {
          log()->warn("background audio runtime sync failed: {}", error.what());
        }
        due = kRetryAfterFailure;
      }
      // A frame is handled when it arrives; with none the loop sleeps until a log summary is
      // due, or for good. The lock is not held while waiting. A command that closes the stream
      // meanwhile leaves a closed descriptor in the set, which at worst wakes one pass early;
      // a new stream arrives through the listener, which stays in the set.
      // The waker is read only when it was woken: one system call less per frame.
      constexpr std::uint32_t kWakerBit = 1U << 3;
      ready = net::wait_ready(handles, due);
      if ((ready & kWakerBit) != 0) {
        audio_waker_->drain();
      }
    }
  }

  AppRole role_;
  std::unique_ptr<commands::AppState> state_;
  std::unique_ptr<PhoneCapture> capture_;
  std::atomic<bool> stop_{false};
  std::optional<net::Waker> audio_waker_;  // made before the audio thread, which waits on it
  logging::LogRateLimiter failures_;       // the audio thread's
  std::thread audio_thread_;
  std::jthread video_thread_;  // the video runtime's pump
};

}  // namespace

std::string_view data_directory_name(AppRole role) {
  return role == AppRole::phone_web ? "voxtrel-phone-web" : "voxtrel-desktop";
}

std::expected<std::unique_ptr<DesktopApp>, std::string> start_desktop_app(
    const StartOptions& options) {
  const auto role = options.role;
  const auto data_dir = options.data_dir.empty()
                            ? commands::xdg_data_directory(env("XDG_DATA_HOME"), env("HOME"),
                                                           data_directory_name(role))
                            : std::optional<std::filesystem::path>(options.data_dir);
  auto device_id = commands::load_or_create_local_device_id(
      data_dir, commands::device_id_prefix(platform_name(role)));
  log()->info("local device id `{}`", device_id);

  auto code = commands::generate_pairing_code();
  if (!code) {
    return std::unexpected("pairing code init failed: " + code.error());
  }
  // The desktop keeps its settings (approval of code-less pairing, on by default); the phone
  // role has none to keep.
  std::optional<std::filesystem::path> settings_file;
  if (role == AppRole::desktop && data_dir) {
    settings_file = *data_dir / commands::kSettingsFileName;
  }
  auto state = commands::create_app_state(local_device(role, std::move(device_id)), *code,
                                          std::move(settings_file));
  if (!state) {
    return std::unexpected(state.error());
  }
  if (role == AppRole::desktop && !(*state)->settings_file) {
    // Nowhere to keep the setting: its default still holds for this run.
    (*state)->control.lock()->set_approval_required(
        commands::DesktopSettings{}.pairing_approval_required);
  }
  auto app = std::make_unique<RunningApp>(role, std::move(*state));
  if (auto started = app->start_threads(); !started) {
    return std::unexpected(started.error());
  }
  return app;
}

}  // namespace voxt::app
