#include "voxt_app/phone_capture.hpp"

#include "audio_streamer.hpp"
#include "media.hpp"
#include "pulse_source.hpp"
#include "voxt_logging/logging.hpp"

namespace voxt::app {

namespace {

const std::shared_ptr<spdlog::logger>& log() {
  static const auto logger = logging::logger("phone_capture");
  return logger;
}

}  // namespace

PhoneCapture::PhoneCapture(commands::AppState& state, SourceFactory factory)
    : state_(state), factory_(std::move(factory)) {
  if (!factory_) {
    factory_ = []() -> std::expected<std::unique_ptr<phone::AudioSource>, std::string> {
      auto source = phone::PulseSource::open(std::nullopt);
      if (!source) {
        return std::unexpected(source.error());
      }
      return std::unique_ptr<phone::AudioSource>(std::move(*source));
    };
  }
}

PhoneCapture::~PhoneCapture() {
  stop();
}

std::expected<void, std::string> PhoneCapture::start_locked() {
  if (streamer_ && !streamer_->finished()) {
    return {};
  }
  streamer_.reset();
  auto source = factory_();
  if (!source) {
    return std::unexpected(source.error());
  }
  log()->info("native capture started from {}", (*source)->describe());
  streamer_ =
      std::make_unique<phone::AudioStreamer>(state_, std::move(*source), phone::ShaperOptions{}, 0);
  streamer_->start();
  return {};
}

std::expected<void, std::string> PhoneCapture::start(std::uint32_t sample_rate) {
  if (sample_rate != phone::kSampleRate) {
    return std::unexpected("当前只支持 " + std::to_string(phone::kSampleRate) + " Hz 采集。");
  }
  std::lock_guard lock(mutex_);
  desired_ = true;
  return start_locked();
}

void PhoneCapture::stop() {
  std::unique_ptr<phone::AudioStreamer> ending;
  {
    std::lock_guard lock(mutex_);
    desired_ = false;
    ending = std::move(streamer_);
  }
  // Joined outside the lock: the thread may be in the middle of a send.
  if (ending) {
    ending->stop();
    log()->info("native capture stopped");
  }
}

bool PhoneCapture::resume() {
  std::lock_guard lock(mutex_);
  if (!desired_) {
    return false;
  }
  if (auto started = start_locked(); !started) {
    log()->warn("native capture could not resume: {}", started.error());
    return false;
  }
  return true;
}

bool PhoneCapture::active() const {
  std::lock_guard lock(mutex_);
  return streamer_ && !streamer_->finished();
}

bool PhoneCapture::desired() const {
  std::lock_guard lock(mutex_);
  return desired_;
}

}  // namespace voxt::app
