#include "voxt_app/phone_capture.hpp"

#include "voxt_logging/logging.hpp"
#include "voxt_media_format/block_format.hpp"
#include "voxt_phone/audio_streamer.hpp"
#include "voxt_phone/media.hpp"
#include "voxt_phone/pulse_source.hpp"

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

std::expected<bool, std::string> PhoneCapture::open_and_install() {
  // Declared first, so they go after the lock is released: ending a streamer joins its thread
  // and closes its source, an audio-server call.
  std::unique_ptr<phone::AudioStreamer> ended;
  std::unique_ptr<phone::AudioSource> unused;
  {
    std::lock_guard lock(mutex_);
    if (streamer_ && !streamer_->finished()) {
      return true;
    }
    ended = std::move(streamer_);
  }
  ended.reset();

  // Opening waits for the audio server, which may hang: no lock is held meanwhile, so the
  // status queries and a stop go on.
  auto source = factory_();
  if (!source) {
    return std::unexpected(source.error());
  }
  std::lock_guard lock(mutex_);
  if (!desired_) {
    // A stop came while the source was opening: the stop is the newer wish.
    log()->info("native capture stopped while its source was opening");
    unused = std::move(*source);
    return false;
  }
  if (streamer_ && !streamer_->finished()) {
    unused = std::move(*source);  // a concurrent start got there first
    return true;
  }
  ended = std::move(streamer_);
  log()->info("native capture started from {}", (*source)->describe());
  streamer_ =
      std::make_unique<phone::AudioStreamer>(state_, std::move(*source), phone::ShaperOptions{}, 0);
  streamer_->start();
  return true;
}

std::expected<void, std::string> PhoneCapture::start(std::uint32_t sample_rate) {
  if (sample_rate != audio::kBlockSampleRate) {
    return std::unexpected("当前只支持 " + std::to_string(audio::kBlockSampleRate) + " Hz 采集。");
  }
  {
    std::lock_guard lock(mutex_);
    desired_ = true;
  }
  if (auto started = open_and_install(); !started) {
    return std::unexpected(started.error());
  }
  return {};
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
  {
    std::lock_guard lock(mutex_);
    if (!desired_) {
      return false;
    }
  }
  auto running = open_and_install();
  if (!running) {
    log()->warn("native capture could not resume: {}", running.error());
    return false;
  }
  return *running;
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
