/*
 * Runs one audio stream over an already connected client, from opening it to the exit status. The
 * calling thread wakes at a fixed period to read typed commands, apply timed mute changes, poll
 * the session and print progress, while the streamer sends the source's frames. Mute lives in the
 * core state and is copied to the streamer after each change, so the two have to be updated in
 * that order. The stream must be opened before the streamer starts, and the streamer stopped
 * before the final report is read.
 */
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "senders.hpp"
#include "voxt_commands/media_commands.hpp"
#include "voxt_commands/session_commands.hpp"
#include "voxt_media_format/block_format.hpp"
#include "voxt_phone/audio_streamer.hpp"

namespace voxt::phone {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLoopPeriod = 20ms;
constexpr auto kSessionPollPeriod = 1000ms;

// Full scale is 1.0, so a peak of 0.5 gives 20 x log10(0.5), printed as -6.0 dBFS. Digital silence
// is caught first because log10(0) has no finite value.
std::string dbfs(float peak) {
  if (peak <= 0.0F) {
    return "-inf dBFS";
  }
  return fmt::format("{:.1f} dBFS", 20.0 * std::log10(peak));
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Commands typed on standard input: "m" toggles mute, "q" ends the stream.
class StdinCommands {
 public:
  explicit StdinCommands(bool enabled) : open_(enabled) {}

  // The next complete line, if one is waiting.
  std::optional<std::string> poll_line() {
    // Buffered lines are handed out before the descriptor is touched, so a chunk holding "m\nq\n"
    // yields "m" now and "q" on the next call. A chunk without a newline stays in the buffer and
    // the loop polls again.
    while (open_) {
      if (auto feed = buffer_.find('\n'); feed != std::string::npos) {
        auto line = buffer_.substr(0, feed);
        buffer_.erase(0, feed + 1);
        return line;
      }
      pollfd entry{STDIN_FILENO, POLLIN, 0};
      // A zero timeout keeps the main loop from blocking on the keyboard. An interrupted poll also
      // lands here and is simply tried again on the next round.
      if (::poll(&entry, 1, 0) != 1) {
        return std::nullopt;
      }
      char chunk[256];
      const auto got = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (got <= 0) {
        open_ = false;  // end of input: nobody will type any more
        return std::nullopt;
      }
      buffer_.append(chunk, static_cast<std::size_t>(got));
    }
    return std::nullopt;
  }

 private:
  bool open_;
  std::string buffer_;
};

// The core state changes first and the streamer follows its answer, so a refused change leaves the
// streamer as it was.
bool toggle(PhoneClient& client, AudioStreamer& streamer) {
  auto result = commands::toggle_mute(client.state());
  if (!result) {
    say("mute change failed: {}", result.error());
    return false;
  }
  streamer.set_muted(result->session.muted);
  say("{}", result->session.muted ? "muted: sending silence" : "unmuted");
  return true;
}

}  // namespace

int run_audio_stream(PhoneClient& client, AudioRunOptions options) {
  // Read now, because the source is moved into the streamer below.
  const auto description = options.source->describe();
  auto started = commands::start_audio_stream(
      client.state(), commands::StartAudioStreamPayload{
                          audio::kBlockSampleRate, audio::kBlockChannels, audio::kBlockFrames});
  if (!started) {
    say("audio stream failed: {}", started.error());
    client.disconnect("manual_disconnect");
    return kExitMedia;
  }
  say("audio stream open: {} at {} Hz mono, {} ms frames", description, audio::kBlockSampleRate,
      audio::kBlockMs);

  // Turns seconds into a frame limit: with 10 ms blocks, 2.5 s becomes 2.5 x 100 = 250 frames.
  // Zero means no limit.
  const std::uint64_t max_frames =
      options.duration_s > 0
          ? static_cast<std::uint64_t>(std::llround(options.duration_s * (1000 / audio::kBlockMs)))
          : 0;
  AudioStreamer streamer(client.state(), std::move(options.source), options.shaper, max_frames,
                         options.clock_ppm);
  // Set before the start, so a session that is already muted sends no live audio in its first
  // frames.
  streamer.set_muted(commands::get_core_snapshot(client.state()).session.muted);
  streamer.start();

  const auto start = Clock::now();
  auto last_poll = start;
  auto last_progress = start;
  StdinCommands stdin_commands(options.stdin_commands);
  bool mute_done = false;
  bool unmute_done = false;
  bool session_lost = false;
  bool quit = false;

  while (!interrupted() && !quit && !streamer.finished()) {
    std::this_thread::sleep_for(kLoopPeriod);
    while (auto line = stdin_commands.poll_line()) {
      if (*line == "m" || *line == "mute") {
        toggle(client, streamer);
      } else if (*line == "q" || *line == "quit") {
        quit = true;
      } else if (!line->empty()) {
        say("unknown command `{}` (m: toggle mute, q: stop)", *line);
      }
    }
    const double elapsed = seconds_since(start);
    if (options.mute_after_s && !mute_done && elapsed >= *options.mute_after_s) {
      mute_done = true;
      // Toggling would unmute a session someone has already muted, so the state is checked first.
      // The done flag is set either way: the timed change is tried once.
      if (!commands::get_core_snapshot(client.state()).session.muted) {
        toggle(client, streamer);
      }
    }
    if (options.unmute_after_s && !unmute_done && elapsed >= *options.unmute_after_s) {
      unmute_done = true;
      if (commands::get_core_snapshot(client.state()).session.muted) {
        toggle(client, streamer);
      }
    }
    if (Clock::now() - last_poll >= kSessionPollPeriod) {
      last_poll = Clock::now();
      auto polled = client.poll();
      // A failed poll is not taken as the end of the session; the next one follows a period later.
      if (polled) {
        if (!core::session_live(polled->session.state)) {
          session_lost = true;
          break;
        }
        // Picks up a mute change made on the desktop's side.
        streamer.set_muted(polled->session.muted);
      }
    }
    if (options.progress_s > 0 &&
        std::chrono::duration<double>(Clock::now() - last_progress).count() >= options.progress_s) {
      last_progress = Clock::now();
      const auto report = streamer.report();
      say("sent {} frames ({:.1f} s of audio), peak {}", report.frames_sent,
          static_cast<double>(report.frames_sent) / 100.0, dbfs(report.last_peak));
    }
  }

  streamer.stop();
  // A desktop that ends the session also closes the audio connection; when the failed write
  // came first, the session's end is still what happened.
  if (!session_lost && !interrupted() && !quit &&
      !core::session_live(commands::get_core_snapshot(client.state()).session.state)) {
    session_lost = true;
  }
  const auto report = streamer.report();
  say("stopped: {} frames captured, {} sent (sequence 1..{}), {} as silence, {} send errors",
      report.frames_captured, report.frames_sent, report.frames_captured, report.frames_muted,
      report.send_errors);
  if (session_lost) {
    say("the desktop ended the session");
    (void)commands::stop_audio_stream(client.state(),
                                      commands::StopAudioStreamPayload{"session_inactive"});
    return kExitSessionLost;
  }
  // Disconnects before looking at the failure, so the desktop is told on both the clean and the
  // broken path.
  client.disconnect("manual_disconnect");
  if (report.failure) {
    say("{}", *report.failure);
    return kExitMedia;
  }
  say("disconnected");
  return kExitOk;
}

}  // namespace voxt::phone
