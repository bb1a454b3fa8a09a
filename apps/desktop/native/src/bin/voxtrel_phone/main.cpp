// voxtrel-phone: makes a Linux machine a wireless microphone (and test camera) for a Voxtrel
// desktop, speaking exactly what the phone app speaks: discovery, pairing, the control channel
// and the audio and video streams.
#include <CLI/CLI.hpp>

#include <fstream>
#include <iterator>
#include <thread>

#include "senders.hpp"
#include "voxt_commands/connection_commands.hpp"
#include "voxt_logging/logging.hpp"
#include "voxt_media_format/block_format.hpp"
#include "voxt_phone/phone_client.hpp"
#include "voxt_phone/pulse_source.hpp"
#include "voxt_protocol/ports.hpp"
#include "voxt_version/version.hpp"

namespace {

using namespace voxt::phone;

// Printed below the help text. The numbers describe the kExit constants returned further down, so
// a changed or added status has to be changed here too.
constexpr std::string_view kFooter = R"(Exit status:
  0    done (stream ended by time, end of file, Ctrl-C or "q")
  1    setup failed (identity file, sockets, microphone, input files)
  2    bad command line, or several desktops in sight for --code or --auto (choose one
       with --address or --qr)
  3    no desktop found, or connecting or pairing failed
  4    the audio or video stream could not be opened or broke
  5    the desktop ended the session or the connection dropped
  130  interrupted before a session was established

Examples:
  voxtrel-phone list
  voxtrel-phone stream --code 123456                 # pair by code, stream the microphone
  voxtrel-phone stream --qr 'voxtrel://connect?ip=192.168.1.20&controlPort=38218&audioPort=38219&code=123456'
  voxtrel-phone stream --address 192.168.1.20 --source tone --tone-hz 1000 --duration 10
  voxtrel-phone stream --auto --source clicks --jitter-ms 20 --stall-every-ms 3000 --stall-ms 100
  voxtrel-phone send-video --code 123456 --jpeg a.jpg --jpeg b.jpg --fps 10 --duration 5
  voxtrel-phone send-video --code 123456 --pattern --fps 30)";

// What the user said about which desktop to reach. An empty string means the option was not given,
// and connect_request relies on that to pick the mode. Both subcommands that connect have their
// own instance.
struct ConnectOptions {
  bool automatic = false;
  std::string code;
  std::string qr;
  std::string address;
  std::string device_id;
  std::uint16_t audio_port = voxt::protocol::kAudioPort;
  std::optional<std::uint16_t> video_port;
  // Covers discovery and a desktop user's answer to a request without a code (up to 30 s).
  double timeout_s = 45;
};

// Registers the same connection options on a subcommand. CLI11 keeps references to the fields and
// writes them during parsing, so the options object must still exist when parse runs.
void add_connect_options(CLI::App& command, ConnectOptions& options) {
  const auto* group = "Choosing the desktop (one of; --auto when none is given)";
  auto* automatic =
      command
          .add_flag("--auto", options.automatic,
                    "Connect to the desktop discovery finds (only when it is the only one)")
          ->group(group);
  auto* qr = command
                 .add_option("--qr", options.qr,
                             "Connect with the text of the desktop's QR code (voxtrel://connect?…)")
                 ->group(group);
  auto* address = command
                      .add_option("--address", options.address,
                                  "Connect to this desktop address, HOST[:CONTROL_PORT]")
                      ->group(group);
  auto* device = command
                     .add_option("--device-id", options.device_id,
                                 "Connect to the desktop with this id (as `list` shows it)")
                     ->group(group);
  // Left out of the exclusions below because a code can go together with an address or a device
  // id.
  command
      .add_option("--code", options.code,
                  "Pairing code shown by the desktop; alone it pairs with the desktop found by "
                  "discovery (only when it is the only one), with --address or --device-id it is "
                  "sent to that desktop")
      ->group(group);
  command.add_option("--audio-port", options.audio_port, "Audio port with --address")
      ->check(CLI::Range(1, 65535))
      ->group(group);
  command
      .add_option("--timeout", options.timeout_s,
                  "Seconds to wait for discovery and pairing; without a code the desktop's user "
                  "may take up to 30 s to allow this phone, which is waited for in any case")
      ->check(CLI::PositiveNumber)
      ->group(group);
  // Makes the four ways of naming a desktop mutually exclusive, pair by pair: three pairs here,
  // then two, then one. CLI11 records an exclusion on both options, so each pair is listed once. A
  // new way of choosing needs a pair with each of the others.
  automatic->excludes(qr)->excludes(address)->excludes(device);
  qr->excludes(address)->excludes(device);
  address->excludes(device);
}

// Turns the parsed options into one request with a single mode. The branches test the explicit
// choices first, so a code given with an address or a device id travels as an extra and does not
// select the mode itself.
ConnectRequest connect_request(const ConnectOptions& options) {
  ConnectRequest request;
  // Seconds may be fractional: 2.5 becomes 2500 ms, and anything below a millisecond is cut off.
  request.timeout = std::chrono::milliseconds(static_cast<long long>(options.timeout_s * 1000));
  request.audio_port = options.audio_port;
  request.video_port = options.video_port;
  const auto code = options.code.empty() ? std::nullopt : std::optional(options.code);
  if (!options.qr.empty()) {
    request.mode = ConnectRequest::Mode::Qr;
    // The QR text goes on unparsed, and request.code stays unset in this mode.
    request.value = options.qr;
  } else if (!options.address.empty()) {
    request.mode = ConnectRequest::Mode::Address;
    request.value = options.address;
    request.code = code;
  } else if (!options.device_id.empty()) {
    request.mode = ConnectRequest::Mode::DeviceId;
    request.value = options.device_id;
    // A code alone selects Code mode and becomes the value itself. With --auto, or with nothing
    // given at all, the last branch leaves it to discovery.
    request.code = code;
  } else if (code && !options.automatic) {
    request.mode = ConnectRequest::Mode::Code;
    request.value = *code;
  } else {
    request.mode = ConnectRequest::Mode::Auto;
  }
  return request;
}

struct SourceOptions {
  std::string kind = "mic";
  std::string device;
  std::string wav;
  bool loop = false;
  float tone_hz = 440;
  // Optional because the default depends on the kind of source: -12 dBFS for a tone, -6 for clicks
  // and 0, meaning unchanged, for a WAV file. A plain number could not tell "not given" from a
  // chosen level.
  std::optional<float> level_db;
  std::uint32_t click_period_ms = 500;
  float click_ms = 1;
};

// Builds the source for the chosen kind or returns a text for the user. Anything that can go wrong
// with a file or the microphone shows up here, which is why main calls it before connecting.
std::expected<std::unique_ptr<AudioSource>, std::string> open_source(const SourceOptions& options) {
  // Naming a WAV file is enough: it wins over --source, so "--wav a.wav" works without "--source
  // wav".
  const auto kind = options.wav.empty() ? options.kind : std::string("wav");
  if (kind == "tone") {
    return std::make_unique<ToneSource>(options.tone_hz,
                                        db_to_amplitude(options.level_db.value_or(-12.0F)));
  }
  if (kind == "clicks") {
    return std::make_unique<ClickSource>(options.click_period_ms, options.click_ms,
                                         db_to_amplitude(options.level_db.value_or(-6.0F)));
  }
  if (kind == "wav") {
    // Reached for "--source wav" without a file, since a given file name has already set the kind.
    if (options.wav.empty()) {
      return std::unexpected(std::string("--source wav needs --wav FILE"));
    }
    std::ifstream in(options.wav, std::ios::binary);
    if (!in) {
      return std::unexpected("cannot read " + options.wav);
    }
    // The stream-buffer iterators copy raw bytes without skipping whitespace, which formatted
    // reading would do and so corrupt the data. The whole file is held in memory.
    const std::vector<std::uint8_t> bytes(std::istreambuf_iterator<char>(in),
                                          std::istreambuf_iterator<char>{});
    auto decoded = decode_wav(bytes);
    if (!decoded) {
      return std::unexpected(options.wav + ": " + decoded.error());
    }
    // The stream has one fixed rate, so the file is converted up front: one second at 44100 Hz,
    // 44100 samples, becomes about 48000. The gain is applied afterwards, in the conversion to 16
    // bits.
    const auto mono =
        resample_linear(decoded->mono, decoded->sample_rate, voxt::audio::kBlockSampleRate);
    const float gain = db_to_amplitude(options.level_db.value_or(0.0F));
    // The description gives the file's own rate and channels, not those sent. Its length comes
    // from the samples before resampling, divided by their own rate: 88200 / 44100 is 2.0 s.
    return std::make_unique<SampleSource>(
        to_pcm16(mono, gain), options.loop,
        fmt::format("{} ({} Hz, {} channel(s), {:.1f} s{})", options.wav, decoded->sample_rate,
                    decoded->channels,
                    static_cast<double>(decoded->mono.size()) / decoded->sample_rate,
                    options.loop ? ", looped" : ""));
  }
  // An absent name, not an empty one, stands for the default source.
  auto mic =
      PulseSource::open(options.device.empty() ? std::nullopt : std::optional(options.device));
  if (!mic) {
    return std::unexpected(mic.error());
  }
  return std::unique_ptr<AudioSource>(std::move(*mic));
}

// Creates the client, or prints the reason and returns null, which the callers turn into
// kExitSetup without a message of their own. An empty data_dir leaves the option unset, so the
// client's default applies.
std::unique_ptr<PhoneClient> make_client(const std::string& data_dir, const std::string& name) {
  PhoneClient::Options options;
  if (!data_dir.empty()) {
    options.data_dir = data_dir;
  }
  options.device_name = name;
  auto client = PhoneClient::create(options);
  if (!client) {
    say("cannot start: {}", client.error());
    return nullptr;
  }
  return std::move(*client);
}

// Connects, or explains why not; the exit status is set when it fails.
bool connect(PhoneClient& client, const ConnectOptions& options, int& status) {
  const auto request = connect_request(options);
  auto connected = client.connect(request);
  // This case is told apart by comparing the error text with the shared constant, so that text
  // must stay the same on both sides. It is tested before the general failure because it needs a
  // list of candidates and another exit status.
  if (!connected && connected.error() == voxt::commands::kSeveralDesktopsText) {
    // Nothing was sent to any of them: which one is meant is the user's call.
    const auto desktops = client.desktops_in_sight(request);
    say("not connected: {} desktops are in sight, none was chosen:", desktops.size());
    for (const auto& candidate : desktops) {
      say("  {}", describe(candidate));
    }
    say("choose one with --address HOST[:PORT] (and --code) or --qr TEXT");
    // Counts as a usage error: the same command succeeds once the user names a desktop.
    status = kExitUsage;
    return false;
  }
  if (!connected) {
    say("not connected: {}", connected.error());
    // An interrupted attempt also comes back as a failed connect, so the signal flag decides
    // between the two statuses.
    status = interrupted() ? kExitInterrupted : kExitNotConnected;
    // A pairing in progress is abandoned politely: the desktop hears of it.
    client.disconnect("manual_disconnect");
    return false;
  }
  // A connection without a known candidate still counts as success and just prints no name.
  if (auto candidate = client.session_candidate()) {
    say("paired with {}", describe(*candidate));
  }
  return true;
}

}  // namespace

// Declares the options, parses them, checks the combinations CLI11 was not told about, then runs
// the one chosen subcommand. The option variables live in this function because CLI11 writes to
// them by reference during parse; until then they hold the defaults that the help shows.
int main(int argc, char** argv) {
  CLI::App app{
      "voxtrel-phone: use this Linux machine as a wireless microphone for a Voxtrel desktop on "
      "the same network. It finds desktops, pairs by code, QR text or address, and streams 48 kHz "
      "mono audio in 10 ms frames from the microphone, a WAV file, a tone or a click train; it "
      "can also send JPEG images as camera frames. Progress is printed on standard output; "
      "Ctrl-C stops the stream and disconnects cleanly.",
      "voxtrel-phone"};
  app.footer(std::string(kFooter));
  // Exactly one subcommand is required. The end of this function depends on it: once list and
  // stream are ruled out, what is left is send-video.
  app.require_subcommand(1, 1);
  app.get_formatter()->column_width(40);
  app.set_version_flag("--version", "voxtrel-phone " + std::string(voxt::kApplicationVersion));

  std::string data_dir;
  std::string name(kDefaultDeviceName);
  app.add_option("--data-dir", data_dir,
                 "Where this phone keeps its device id (default $XDG_DATA_HOME/voxtrel-phone, "
                 "else ~/.local/share/voxtrel-phone)");
  app.add_option("--name", name, "Name the desktop shows for this phone")->capture_default_str();
  bool verbose = false;
  app.add_flag("--verbose,-v", verbose,
               "Also print the runtimes' INFO log lines (warnings and errors always show)");

  // list
  auto* list = app.add_subcommand("list", "List the desktops nearby and exit");
  double list_wait_s = 4;
  list->add_option("--wait", list_wait_s, "Seconds to listen (the TCP sweep starts after 2.5 s)")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();

  // stream
  auto* stream = app.add_subcommand("stream", "Pair with a desktop and stream audio to it");
  ConnectOptions stream_connect;
  add_connect_options(*stream, stream_connect);
  SourceOptions source;
  const auto* source_group = "Audio source";
  stream->add_option("--source", source.kind, "mic, tone, clicks or wav")
      ->check(CLI::IsMember({"mic", "tone", "clicks", "wav"}))
      ->capture_default_str()
      ->group(source_group);
  stream->add_option("--device", source.device, "PulseAudio source name for mic (default source)")
      ->group(source_group);
  stream->add_option("--wav", source.wav, "WAV file to send (any rate and channel count)")
      ->check(CLI::ExistingFile)
      ->group(source_group);
  stream->add_flag("--loop", source.loop, "Start the WAV file again at its end")
      ->group(source_group);
  // The upper limit stays just below 24000 Hz, half the 48 kHz sample rate, above which a tone
  // would fold back to a lower frequency.
  stream->add_option("--tone-hz", source.tone_hz, "Tone frequency in Hz")
      ->check(CLI::Range(1.0F, 23999.0F))
      ->capture_default_str()
      ->group(source_group);
  stream
      ->add_option("--level", source.level_db,
                   "Level in dBFS: tone (default -12), clicks (-6), gain of a WAV file (0)")
      ->check(CLI::Range(-120.0F, 0.0F))
      ->group(source_group);
  stream->add_option("--click-period-ms", source.click_period_ms, "Time between clicks")
      ->check(CLI::Range(10U, 60000U))
      ->capture_default_str()
      ->group(source_group);
  stream->add_option("--click-ms", source.click_ms, "Length of one click")
      ->check(CLI::Range(0.02F, 100.0F))
      ->capture_default_str()
      ->group(source_group);

  // Filled partly by the parser and partly after it: the source and the standard input flag are
  // added once the stream subcommand is known to run.
  AudioRunOptions run;
  const auto* stream_group = "Streaming";
  stream->add_option("--duration", run.duration_s, "Seconds to stream (0: until Ctrl-C)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->group(stream_group);
  // Optional, so that 0 can mean "mute at once" while leaving the option out means no timed mute.
  stream->add_option("--mute-after", run.mute_after_s, "Mute after this many seconds")
      ->check(CLI::NonNegativeNumber)
      ->group(stream_group);
  stream->add_option("--unmute-after", run.unmute_after_s, "Unmute after this many seconds")
      ->check(CLI::NonNegativeNumber)
      ->group(stream_group);
  stream->add_option("--progress", run.progress_s, "Seconds between progress lines (0: none)")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str()
      ->group(stream_group);
  double pattern_fps = 0;
  stream
      ->add_option("--pattern-fps", pattern_fps,
                   "Also send the moving test pattern as camera frames at this rate (0: none)")
      ->check(CLI::Range(0.0, 120.0))
      ->group(stream_group);
  bool no_stdin = false;
  stream
      ->add_flag("--no-stdin", no_stdin,
                 "Ignore standard input (otherwise a line \"m\" toggles mute, \"q\" stops)")
      ->group(stream_group);
  const auto* network_group = "Simulated network trouble";
  stream->add_option("--jitter-ms", run.shaper.jitter_ms, "Hold each frame back by 0..N ms")
      ->group(network_group);
  stream
      ->add_option("--stall-every-ms", run.shaper.stall_every_ms,
                   "Stop sending this often, then send the held frames in a burst")
      ->group(network_group);
  stream->add_option("--stall-ms", run.shaper.stall_ms, "Length of each stall")
      ->group(network_group);
  stream->add_option("--seed", run.shaper.seed, "Seed of the jitter")->group(network_group);
  // With N = 100000, the upper limit, the period is 10 ms x (1 - 0.1) = 9 ms; with -100000 it is
  // 11 ms. The check against the microphone is made after parsing, since it depends on another
  // option.
  stream
      ->add_option("--clock-ppm", run.clock_ppm,
                   "Send on a clock running N ppm fast (negative: slow): frames every "
                   "10 ms x (1 - N/1e6), timestamped on that clock (not with --source mic)")
      ->check(CLI::Range(-100'000.0, 100'000.0))
      ->group(network_group);

  // send-video
  auto* video = app.add_subcommand("send-video",
                                   "Pair with a desktop and send JPEG images, or a moving test "
                                   "pattern, as camera frames to its video port");
  ConnectOptions video_connect;
  add_connect_options(*video, video_connect);
  std::vector<std::string> jpegs;
  VideoRunOptions video_run;
  auto* jpeg_option =
      video->add_option("--jpeg", jpegs, "JPEG image to send; repeat for several (sent in turn)")
          ->check(CLI::ExistingFile);
  auto* pattern_option = video->add_flag(
      "--pattern", video_run.pattern,
      "Send a moving test pattern (540x960 colour JPEG, q85, frame number drawn in) until Ctrl-C, "
      "--frames or --duration");
  // This rules out giving both. Giving neither is caught after parsing, where the frames are
  // loaded.
  jpeg_option->excludes(pattern_option);
  video->add_option("--fps", video_run.fps, "Frames per second")
      ->check(CLI::Range(0.1, 120.0))
      ->capture_default_str();
  video->add_option("--frames", video_run.count, "Frames to send (default: each image once)");
  video
      ->add_option("--duration", video_run.duration_s,
                   "Seconds to keep sending (overrides --frames)")
      ->check(CLI::NonNegativeNumber);
  video
      ->add_option("--video-port", video_run.video_port,
                   "Desktop video port (default: announced, else 38220)")
      ->check(CLI::Range(1, 65535));

  // Success derives from ParseError in CLI11, so it has to be caught first, or asking for help
  // would end as a usage error. In both cases app.exit prints the text; for a real error its own
  // return code is dropped in favour of the documented status.
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --help-all, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    (void)app.exit(e);
    return kExitUsage;
  }

  voxt::logging::set_program_prefix("voxtrel_phone");
  // The progress lines say what a user needs; the runtimes' own INFO lines are for debugging.
  voxt::logging::set_minimum_level(verbose ? spdlog::level::info : spdlog::level::warn);
  // Installed before any network work, so Ctrl-C during discovery or pairing is noticed through
  // interrupted() and can end with a polite disconnect.
  install_signal_handlers();

  // A stall length means nothing without an interval. This is checked by hand because it depends
  // on the values: an explicit "--stall-ms 0" is accepted on its own.
  if (run.shaper.stall_ms > 0 && run.shaper.stall_every_ms == 0) {
    say("--stall-ms needs --stall-every-ms");
    return kExitUsage;
  }
  if (run.clock_ppm != 0 && source.kind == "mic") {
    say("--clock-ppm needs a scheduled source (tone, clicks or wav): the microphone keeps its own "
        "clock");
    return kExitUsage;
  }

  if (list->parsed()) {
    auto client = make_client(data_dir, name);
    if (!client) {
      return kExitSetup;
    }
    // Waits as long as asked, 4 s or 4000 ms by default. An empty result has the same exit status
    // as a failed connection, so scripts can test for "no desktop".
    const auto found =
        client->discover(std::chrono::milliseconds(static_cast<long long>(list_wait_s * 1000)));
    if (found.empty()) {
      say("no desktop found");
      return kExitNotConnected;
    }
    std::printf("%zu desktop(s):\n", found.size());
    for (const auto& candidate : found) {
      std::printf("  %s\n", describe(candidate).c_str());
    }
    return kExitOk;
  }

  if (stream->parsed()) {
    // The source opens first: no pairing for a stream that cannot start.
    auto opened = open_source(source);
    if (!opened) {
      say("cannot open the audio source: {}", opened.error());
      return kExitSetup;
    }
    // The source must be in place before the run starts, because run_audio_stream reads its
    // description first.
    run.source = std::move(*opened);
    run.stdin_commands = !no_stdin;
    auto client = make_client(data_dir, name);
    if (!client) {
      return kExitSetup;
    }
    int status = kExitOk;
    if (!connect(*client, stream_connect, status)) {
      return status;
    }
    // Without a pattern rate, the audio run has the client to itself and no second thread is
    // started.
    if (pattern_fps <= 0) {
      return run_audio_stream(*client, std::move(run));
    }
    // Camera frames beside the audio, in the same session, which the audio's end ends.
    VideoRunOptions video_beside;
    video_beside.pattern = true;
    video_beside.fps = pattern_fps;
    video_beside.duration_s = run.duration_s;
    video_beside.beside_audio = true;
    // The thread uses the client and its options by reference, so both must outlive it. Its result
    // is dropped: the exit status is that of the audio run.
    std::thread video_thread(
        [&client, &video_beside] { (void)run_video_stream(*client, video_beside); });
    status = run_audio_stream(*client, std::move(run));
    // Needed before returning: destroying a thread that is still joinable ends the process, and
    // the client would be destroyed under it.
    video_thread.join();
    return status;
  }

  // The pattern needs no files. Otherwise the images are loaded before the client is created, so
  // an unreadable one ends the command before any desktop is contacted.
  if (!video_run.pattern) {
    if (jpegs.empty()) {
      say("send-video needs --jpeg FILE or --pattern");
      return kExitUsage;
    }
    std::vector<std::filesystem::path> paths(jpegs.begin(), jpegs.end());
    auto frames = load_jpeg_frames(paths);
    if (!frames) {
      say("{}", frames.error());
      return kExitSetup;
    }
    video_run.frames = std::move(*frames);
  }
  auto client = make_client(data_dir, name);
  if (!client) {
    return kExitSetup;
  }
  // From here on the status is connect's to set: it is written on failure, and after a successful
  // connection the video run supplies the exit status.
  int status = kExitOk;
  if (!connect(*client, video_connect, status)) {
    return status;
  }
  return run_video_stream(*client, video_run);
}
