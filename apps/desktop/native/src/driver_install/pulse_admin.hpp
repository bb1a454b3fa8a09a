// Administering the user's audio server over a short-lived libpulse client: what it is, which
// sinks, sources and modules it has, loading and unloading modules. Every call waits on the
// caller's thread for the server, at most `audio_output::kServerTimeoutMs`.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::audio_output {
class PulseClient;
}

namespace voxt::driver_install {

struct PulseModule {
  std::uint32_t index = 0;
  std::string name;
  std::string argument;
};

class PulseAdmin {
 public:
  // Connects without spawning a server. The error is libpulse's text.
  static std::expected<std::unique_ptr<PulseAdmin>, std::string> connect();
  ~PulseAdmin();
  PulseAdmin(const PulseAdmin&) = delete;
  PulseAdmin& operator=(const PulseAdmin&) = delete;

  // "pulseaudio", or "PulseAudio (on PipeWire 1.0.5)" from PipeWire's server.
  std::expected<std::string, std::string> server_name();
  std::expected<std::vector<std::string>, std::string> sink_names();
  std::expected<std::vector<std::string>, std::string> source_names();
  std::expected<std::vector<PulseModule>, std::string> modules();
  std::expected<std::uint32_t, std::string> load_module(const std::string& name,
                                                        const std::string& argument);
  std::expected<void, std::string> unload_module(std::uint32_t index);

 private:
  explicit PulseAdmin(std::unique_ptr<audio_output::PulseClient> client);
  std::string error(std::string_view what) const;
  std::unique_ptr<audio_output::PulseClient> client_;
};

}  // namespace voxt::driver_install
