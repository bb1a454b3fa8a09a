// The native capture of the phone role: the machine's default PulseAudio source, read in
// 10 ms blocks on a thread of its own, each block handed to the send path of send_audio_chunk
// as a phone's own capture would. The phone-platform commands start, stop and report it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace voxt::commands {
struct AppState;
}
namespace voxt::phone {
class AudioSource;
class AudioStreamer;
}  // namespace voxt::phone

namespace voxt::app {

class PhoneCapture {
 public:
  // Opens the capture source; the default opens the default PulseAudio source.
  using SourceFactory =
      std::function<std::expected<std::unique_ptr<phone::AudioSource>, std::string>()>;

  explicit PhoneCapture(commands::AppState& state, SourceFactory factory = {});
  ~PhoneCapture();
  PhoneCapture(const PhoneCapture&) = delete;
  PhoneCapture& operator=(const PhoneCapture&) = delete;

  // Starts capturing (a running capture is kept). The source delivers 48 kHz mono, which is
  // what the page asks for; another rate is refused. Errors: the source's text. A stop that
  // comes while the source is opening wins: the source is closed unused.
  std::expected<void, std::string> start(std::uint32_t sample_rate);
  void stop();
  // Starts again when capture is wanted but has ended (the desktop went away, the source
  // failed); answers whether it runs afterwards.
  bool resume();
  bool active() const;
  bool desired() const;

 private:
  // Opens a source without the lock and installs a streamer for it unless one runs already or
  // a stop came meanwhile. Whether capture runs afterwards, or the source's error.
  std::expected<bool, std::string> open_and_install();

  commands::AppState& state_;
  SourceFactory factory_;
  // Guards everything below. Never held while a source opens or closes (audio-server calls
  // that may hang) or while a streamer's thread is joined.
  mutable std::mutex mutex_;
  std::unique_ptr<phone::AudioStreamer> streamer_;
  bool desired_ = false;
};

}  // namespace voxt::app
