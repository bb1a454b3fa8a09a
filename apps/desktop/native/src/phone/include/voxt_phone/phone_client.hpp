// The phone side of a session as voxtrel-phone runs it: its own identity, the commands of the
// phone page (connect, poll, stream, disconnect), and progress lines for the person watching.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "voxt_commands/app_state.hpp"
#include "voxt_core/connection_manager.hpp"
#include "voxt_protocol/ports.hpp"

namespace voxt::phone {

inline constexpr std::string_view kDefaultDeviceName = "Voxtrel Linux Phone";
inline constexpr std::string_view kDataDirectoryName = "voxtrel-phone";

// Exit statuses; --help lists them.
enum ExitCode : int {
  kExitOk = 0,
  kExitSetup = 1,          // identity, runtimes, audio source or files could not be set up
  kExitUsage = 2,          // bad command line, or several desktops where one was to be found
  kExitNotConnected = 3,   // nothing found, or connecting or pairing failed
  kExitMedia = 4,          // the audio or video stream could not be opened or broke
  kExitSessionLost = 5,    // the desktop ended the session or the connection dropped
  kExitInterrupted = 130,  // Ctrl-C before a session was established
};

// Progress lines on standard output, one per event, flushed at once.
template <class... Args>
void say(fmt::format_string<Args...> format, Args&&... args) {
  std::fputs(("voxtrel-phone: " + fmt::format(format, std::forward<Args>(args)...) + "\n").c_str(),
             stdout);
  std::fflush(stdout);
}

// Ctrl-C and TERM set a flag that every loop checks; a second Ctrl-C ends the process at once.
void install_signal_handlers();
bool interrupted();

struct ConnectRequest {
  enum class Mode { Auto, Code, Qr, Address, DeviceId };
  Mode mode = Mode::Auto;
  std::string value;                // the code, QR text, HOST[:PORT] or device id
  std::optional<std::string> code;  // pairing code sent with Address and DeviceId
  std::uint16_t audio_port = protocol::kAudioPort;
  std::optional<std::uint16_t> video_port;
  std::chrono::milliseconds timeout{45'000};
};

// "HOST" or "HOST:PORT" ("[v6]:PORT" too) into host and control port (38218 by default).
std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_host_port(
    std::string_view text);

class PhoneClient {
 public:
  struct Options {
    std::optional<std::filesystem::path> data_dir;  // absent: $XDG_DATA_HOME/voxtrel-phone …
    std::string device_name = std::string(kDefaultDeviceName);
  };

  static std::expected<std::unique_ptr<PhoneClient>, std::string> create(const Options& options);

  commands::AppState& state() { return *state_; }

  // Scans for `wait`, printing each desktop when it first appears.
  std::vector<discovery::DiscoveryCandidate> discover(std::chrono::milliseconds wait);
  // Connects as asked and waits until the session is connected (or has failed).
  std::expected<core::CoreSnapshot, std::string> connect(const ConnectRequest& request);
  // One poll of the session, printing what changed.
  std::expected<core::CoreSnapshot, std::string> poll();
  // As the phone page leaves: audio stopped with `reason`, then the session disconnected.
  void disconnect(std::string_view reason);

  // Where the session's desktop is: its address and the candidate the session selected.
  std::optional<discovery::DiscoveryCandidate> session_candidate();
  std::optional<std::string> desktop_host();
  // The desktops in sight for the way `request` connects (commands::desktops_in_sight).
  std::vector<discovery::DiscoveryCandidate> desktops_in_sight(const ConnectRequest& request);

 private:
  explicit PhoneClient(std::unique_ptr<commands::AppState> state) : state_(std::move(state)) {}
  void report(const core::CoreSnapshot& snapshot);
  std::expected<void, std::string> start(const ConnectRequest& request);
  std::expected<std::string, std::string> wait_for_candidate(const ConnectRequest& request);

  std::unique_ptr<commands::AppState> state_;
  std::optional<protocol::SessionState> last_state_;
  std::vector<std::string> seen_candidates_;
};

// "`name` id KEY at ADDRESS (control …, audio …[, video …])", the peer's texts escaped.
std::string describe(const discovery::DiscoveryCandidate& candidate);

}  // namespace voxt::phone
