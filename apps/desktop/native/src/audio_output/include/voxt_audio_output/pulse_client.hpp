// A short-lived libpulse client driven on the calling thread: it connects, runs operations to
// their end and disconnects, waiting at most `kServerTimeoutMs` for each step. The device
// queries here and the administration of the user's audio server (virtual devices) use it;
// an OutputStream runs a threaded mainloop of its own instead.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

struct pa_context;
struct pa_mainloop;
struct pa_operation;

namespace voxt::audio_output {

// The name the audio server shows for every connection of this program.
inline constexpr const char* kPulseClientName = "Voxtrel";

// "{what}: {libpulse's text for the context's last error}".
std::string server_error(pa_context* context, std::string_view what);

class PulseClient {
 public:
  // Connects without spawning a server; the error is "audio server connection failed: …".
  static std::expected<std::unique_ptr<PulseClient>, std::string> connect();
  ~PulseClient();
  PulseClient(const PulseClient&) = delete;
  PulseClient& operator=(const PulseClient&) = delete;

  pa_context* context() const { return context_; }

  // Runs `op` (which may be null: a request that could not be sent) to its end and releases
  // it; false on a failed request, a time-out or a lost connection.
  bool finish(pa_operation* op);

 private:
  PulseClient() = default;
  // Iterates the mainloop until `done()` holds or the deadline passes.
  template <class Done>
  bool run_until(Done done);

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace voxt::audio_output
