/*
 * Drives a phone's session through the voxt_commands functions, all working on the one AppState
 * that the client owns. A connect first issues the command that fits the requested mode, then
 * polls snapshots until the session is live, over, interrupted or out of time. Snapshots pass
 * through one reporting step that remembers what it has printed, so repeated polling prints
 * changes only. Signals merely raise a counter, which the waiting loops read between polls.
 */
#include "voxt_phone/phone_client.hpp"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "voxt_commands/connection_commands.hpp"
#include "voxt_commands/identity.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_commands/qr_uri.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_logging/format.hpp"
#include "voxt_net/clock.hpp"

namespace voxt::phone {

namespace {

using namespace std::chrono_literals;
using protocol::SessionState;

// Shared by the discovery, candidate and connect loops, so a Ctrl-C during their sleep is noticed
// after about 200 ms at the latest.
constexpr auto kPollPeriod = 200ms;
// A desktop that needs no approval answers within milliseconds: a request still unanswered
// after this is waiting for the person at the desktop.
constexpr auto kApprovalNoticeAfter = 1s;
// How long a disconnect waits for the desktop to close the control connection after reading
// the line: a desktop serves its control channel as soon as a line arrives, so this only
// bounds the wait for one that is gone.
constexpr auto kDisconnectLinger = 1500ms;

// A count instead of a flag, so that the handler can tell the second signal from the first. This
// type is one that the standard lets a signal handler write.
volatile std::sig_atomic_t g_interrupts = 0;

// Serves SIGINT and SIGTERM alike, so a TERM that follows a Ctrl-C also counts as the second
// signal.
void on_signal(int) {
  g_interrupts = g_interrupts + 1;
  if (g_interrupts > 1) {
    // _Exit may be called inside a signal handler; std::exit may not, as it runs exit handlers and
    // flushes streams that the interrupted code could be using.
    std::_Exit(kExitInterrupted);
  }
}

using core::session_live;

bool session_over(const core::CoreSnapshot& snapshot) {
  return core::session_over(snapshot.session.state);
}

// A variable that is set but empty comes back as an empty string, not as nullopt.
std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// The desktop's own words, escaped: they reach the terminal.
std::string error_text(const protocol::ErrorPayload& error) {
  std::string text = logging::escaped(error.message);
  if (error.detail && !error.detail->empty()) {
    text += " (" + logging::escaped(*error.detail) + ")";
  }
  return text + " [" + std::string(protocol::wire_name(error.code)) + "]";
}

}  // namespace

void install_signal_handlers() {
  struct sigaction action {};
  action.sa_handler = on_signal;
  // Blocking calls (the microphone read, a write to the desktop) carry on; loops check the flag.
  action.sa_flags = SA_RESTART;
  // No further signals are blocked while the handler runs, so a TERM can interrupt the handling of
  // a Ctrl-C.
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

// The count is never reset: after one signal each later loop of the process ends early too, though
// connecting still polls once before it looks here.
bool interrupted() {
  return g_interrupts > 0;
}

std::expected<std::pair<std::string, std::uint16_t>, std::string> parse_host_port(
    std::string_view text) {
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) {
      return std::unexpected("missing ']' in `" + std::string(text) + "`");
    }
    // For "[::1]:4000" the bracket closes at index 4, so three characters from index 1 give "::1"
    // and the rest is ":4000".
    host = text.substr(1, close - 1);
    const auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (!rest.starts_with(':')) {
        return std::unexpected("unexpected text after ']' in `" + std::string(text) + "`");
      }
      port_text = rest.substr(1);
    }
  } else if (const auto colon = text.rfind(':');
             colon != std::string_view::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  // Catches the empty text as well as ":4000" and "[]:4000", where only the host part is missing.
  if (host.empty()) {
    return std::unexpected("no host in `" + std::string(text) + "`");
  }
  std::uint16_t port = commands::kDefaultControlPort;
  // The default port stands only when there was no colon. "lab:" yields an empty port text, which
  // goes to the parser like any other.
  if (port_text) {
    auto parsed = commands::parse_qr_port(*port_text);
    if (!parsed) {
      return std::unexpected("invalid port `" + std::string(*port_text) + "`");
    }
    port = *parsed;
  }
  return std::pair{std::string(host), port};
}

std::string describe(const discovery::DiscoveryCandidate& candidate) {
  std::string text = "`" + logging::escaped(candidate.device.device_name) + "` (" +
                     std::string(protocol::display_name(candidate.device.platform)) + ") id " +
                     logging::escaped(candidate.device.device_id) + " at " +
                     logging::escaped(candidate.network.ipv4.value_or("?"));
  // A desktop whose ports are unknown gets no parenthesis at all, rather than one with zeros.
  if (candidate.services) {
    text += fmt::format(" (control {}, audio {}", candidate.services->control_port,
                        candidate.services->audio_port);
    if (candidate.services->video_port) {
      text += fmt::format(", video {}", *candidate.services->video_port);
    }
    text += ")";
  }
  return text;
}

std::expected<std::unique_ptr<PhoneClient>, std::string> PhoneClient::create(
    const Options& options) {
  auto data_dir = options.data_dir;
  if (!data_dir) {
    // The environment is consulted only when the caller named no directory.
    data_dir = commands::xdg_data_directory(env("XDG_DATA_HOME"), env("HOME"), kDataDirectoryName);
  }
  // Ids of this program read "linux-…": the desktop's log then tells at a glance who paired.
  const auto device_id = commands::load_or_create_local_device_id(data_dir, "linux");
  auto device =
      protocol::mobile_device(device_id, options.device_name, protocol::DevicePlatform::Linux);
  auto code = commands::generate_pairing_code();
  if (!code) {
    return std::unexpected(code.error());
  }
  auto state = commands::create_app_state(std::move(device), std::move(*code));
  if (!state) {
    return std::unexpected(state.error());
  }
  say("this phone is `{}` ({})", options.device_name, device_id);
  // The constructor is private, which std::make_unique could not reach.
  return std::unique_ptr<PhoneClient>(new PhoneClient(std::move(*state)));
}

void PhoneClient::report(const core::CoreSnapshot& snapshot) {
  for (const auto& candidate : snapshot.discovery.candidates) {
    // Desktops are remembered by id for the life of the client: one that vanishes and returns, or
    // changes its name under the same id, is not announced again.
    if (std::ranges::find(seen_candidates_, candidate.device.device_id) == seen_candidates_.end()) {
      seen_candidates_.push_back(candidate.device.device_id);
      say("found desktop {}", describe(candidate));
    }
  }
  const auto state = snapshot.session.state;
  // Everything below belongs to a change of state, so a session that stays in Error prints its
  // error once and not at every poll.
  if (last_state_ == state) {
    return;
  }
  if (last_state_) {
    say("session {} -> {}", protocol::wire_name(*last_state_), protocol::wire_name(state));
  } else {
    say("session {}", protocol::wire_name(state));
  }
  // Stored only after the transition line above has used the old value.
  last_state_ = state;
  if (session_live(state) && snapshot.session.session_id) {
    say("session id {}", logging::escaped(*snapshot.session.session_id));
  }
  if (state == SessionState::Error && snapshot.session.last_error) {
    say("error: {}", error_text(*snapshot.session.last_error));
  }
}

// A failed poll prints nothing here and leaves the remembered state alone; the caller decides what
// to do with the error.
std::expected<core::CoreSnapshot, std::string> PhoneClient::poll() {
  auto snapshot = commands::poll_core_snapshot(*state_);
  if (snapshot) {
    report(*snapshot);
  }
  return snapshot;
}

std::vector<discovery::DiscoveryCandidate> PhoneClient::discover(std::chrono::milliseconds wait) {
  if (auto started = commands::start_auto_connect(*state_); started) {
    report(*started);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline && !interrupted()) {
    if (auto polled = poll(); !polled) {
      say("discovery failed: {}", polled.error());
      break;
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
  // Read afresh from the state, so desktops found before an interrupt or a failed poll are still
  // returned.
  return commands::get_core_snapshot(*state_).discovery.candidates;
}

// Returns the id of the first match. The candidates are examined before the clock and the
// interrupt, so even a zero timeout gets one look.
std::expected<std::string, std::string> PhoneClient::wait_for_candidate(
    const ConnectRequest& request) {
  if (auto started = commands::start_auto_connect(*state_); started) {
    report(*started);
  }
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  for (;;) {
    auto polled = poll();
    if (!polled) {
      return std::unexpected(polled.error());
    }
    for (const auto& candidate : polled->discovery.candidates) {
      const auto& key = candidate.device.device_id;
      const bool wanted = request.mode == ConnectRequest::Mode::Auto
                              ? candidate.supports_method(protocol::ConnectionMethod::AutoDiscovery)
                              : key == request.value || key.starts_with(request.value + "@");
      if (wanted) {
        return key;
      }
    }
    if (interrupted() || std::chrono::steady_clock::now() > deadline) {
      return std::unexpected(request.mode == ConnectRequest::Mode::Auto
                                 ? std::string("no desktop found nearby")
                                 : "desktop `" + request.value + "` was not found");
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// Issues the connect command without waiting for the desktop's answer, which is left to connect().
// Only Auto and DeviceId wait here, for a candidate to appear.
std::expected<void, std::string> PhoneClient::start(const ConnectRequest& request) {
  using Mode = ConnectRequest::Mode;
  // A placeholder error: each case either overwrites it or returns.
  std::expected<core::CoreSnapshot, std::string> started = std::unexpected(std::string());
  switch (request.mode) {
    case Mode::Code:
      say("looking for desktops to pair with code {}", request.value);
      started = commands::connect_with_pairing_code(*state_, request.value);
      break;
    case Mode::Qr:
      started = commands::connect_with_qr_uri(*state_, request.value);
      break;
    case Mode::Address: {
      auto host_port = parse_host_port(request.value);
      if (!host_port) {
        return std::unexpected(host_port.error());
      }
      std::string key;
      {
        // The inner braces release the connection manager before the connect command gets the same
        // state; the lock must not be held across that call.
        auto manager = state_->connection.lock();
        auto ingested = commands::ingest_manual_desktop_candidate(
            *manager, host_port->first, net::wall_clock_ms(),
            protocol::ServicePorts{host_port->second, request.audio_port, request.video_port});
        if (!ingested) {
          return std::unexpected(ingested.error());
        }
        key = std::move(*ingested);
      }
      started = commands::connect_candidate_internal(*state_, key, request.code);
      break;
    }
    case Mode::Auto: {
      auto found = wait_for_candidate(request);
      if (!found) {
        return std::unexpected(found.error());
      }
      // The id found above only shows that a desktop is there; this command makes its own choice.
      started = commands::connect_first_candidate(*state_);
      break;
    }
    case Mode::DeviceId: {
      auto found = wait_for_candidate(request);
      if (!found) {
        return std::unexpected(found.error());
      }
      // Passes the full id that was found, which may carry a suffix the request lacked.
      started = commands::connect_to_candidate(*state_, *found, request.code);
      break;
    }
  }
  if (!started) {
    return std::unexpected(started.error());
  }
  report(*started);
  return {};
}

std::expected<core::CoreSnapshot, std::string> PhoneClient::connect(const ConnectRequest& request) {
  if (auto started = start(request); !started) {
    return std::unexpected(started.error());
  }
  // As the phone page does after a connect command: poll until the desktop has answered. A
  // request without a code may be held while the desktop's user decides: it is given that
  // long at least, whatever the timeout.
  const auto sent = std::chrono::steady_clock::now();
  // Time spent looking for a candidate is not counted. With the default 45 s, Auto can therefore
  // take up to about 90 s: 45 to find a desktop and 45 for its answer.
  auto deadline = sent + request.timeout;
  bool told_waiting = false;
  for (;;) {
    auto polled = poll();
    if (!polled) {
      return std::unexpected(polled.error());
    }
    if (commands::may_await_desktop_approval(polled->session)) {
      // Measured from the moment of sending, so repeated polls do not push the deadline further,
      // and a timeout longer than the approval wait is kept.
      deadline =
          std::max(deadline, sent + std::chrono::milliseconds(commands::kApprovalWaitOnPhoneMs));
      if (!told_waiting && std::chrono::steady_clock::now() - sent >= kApprovalNoticeAfter) {
        told_waiting = true;
        say("waiting for the desktop to allow this phone (up to {} s)",
            commands::kApprovalWaitOnPhoneMs / 1000);
      }
    }
    // Tested first, so a session that is live in this snapshot counts as success even if a signal
    // has just arrived.
    if (session_live(polled->session.state)) {
      return *polled;
    }
    // A recorded error ends the wait even when the state itself does not count as over.
    if (session_over(*polled) || polled->session.last_error) {
      const auto& error = polled->session.last_error;
      return std::unexpected(error ? error_text(*error)
                                   : "session ended in state " +
                                         std::string(protocol::wire_name(polled->session.state)));
    }
    if (interrupted()) {
      return std::unexpected(std::string("interrupted"));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // Names the time really allowed, which an approval wait may have stretched beyond the
      // timeout. Whole seconds only: 1500 ms reads as 1 s.
      return std::unexpected(
          "no answer from the desktop within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(deadline - sent).count()) +
          " s");
    }
    std::this_thread::sleep_for(kPollPeriod);
  }
}

// Audio is stopped while the session still exists. The result of that is dropped, so a failure
// there does not keep the session from being disconnected.
void PhoneClient::disconnect(std::string_view reason) {
  (void)commands::stop_audio_stream(*state_, commands::StopAudioStreamPayload{std::string(reason)});
  auto result = commands::disconnect_session(*state_);
  if (!result) {
    say("disconnect failed: {}", result.error());
    return;
  }
  report(*result);
  // The desktop closes the control connection once it has read the disconnect. Leaving first
  // would close ours while the line may still be unread, and a desktop that meets the end of
  // the stream together with the line drops the line.
  const auto deadline = std::chrono::steady_clock::now() + kDisconnectLinger;
  // The lock is a temporary of the condition and is released before the sleep, so other threads
  // can reach the control connection between checks.
  while (state_->control.lock()->peer() != nullptr && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
}

// Gives nothing both when no desktop is selected and when the selected one is no longer among the
// candidates.
std::optional<discovery::DiscoveryCandidate> PhoneClient::session_candidate() {
  const auto snapshot = commands::get_core_snapshot(*state_);
  const auto& selected = snapshot.session.selected_device_id;
  if (!selected) {
    return std::nullopt;
  }
  for (const auto& candidate : snapshot.discovery.candidates) {
    if (candidate.device.device_id == *selected) {
      return candidate;
    }
  }
  return std::nullopt;
}

std::optional<std::string> PhoneClient::desktop_host() {
  if (auto candidate = session_candidate();
      candidate && candidate->network.ipv4 && !candidate->network.ipv4->empty()) {
    return candidate->network.ipv4;
  }
  // Without a usable IPv4 address in the candidate, the address of the open control connection
  // serves. The lock is held until the address has been copied into a string, as the peer pointer
  // is used under it.
  auto control = state_->control.lock();
  if (auto* peer = control->peer()) {
    return peer->address().ip().to_string();
  }
  return std::nullopt;
}

// Filters the candidates already gathered and does not poll. Every mode but Code, including Qr and
// Address, is judged by auto discovery.
std::vector<discovery::DiscoveryCandidate> PhoneClient::desktops_in_sight(
    const ConnectRequest& request) {
  const auto method = request.mode == ConnectRequest::Mode::Code
                          ? protocol::ConnectionMethod::PairingCode
                          : protocol::ConnectionMethod::AutoDiscovery;
  return commands::desktops_in_sight(commands::get_core_snapshot(*state_).discovery.candidates,
                                     method);
}

}  // namespace voxt::phone
