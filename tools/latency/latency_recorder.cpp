// voxt-latency-recorder: records a PulseAudio source (a sink's monitor) and prints the
// wall-clock time of every click onset it hears, for tools/measure. With --play-to it also
// plays a click train into a sink itself, paced like the phone's source (10 ms chunks), after
// 0.5 s of silence; that measures the server's own latency with no network in between. With
// --play-server the clicks go to a sink of another server (a peer's sending side).
//
// Output on standard output, times in milliseconds since the epoch (CLOCK_REALTIME):
//   "play start_ms=<t>"     the first played click's schedule time (with --play-to)
//   "onset ms=<t>"          one line per detected onset
//   "recorded samples=<n> anchor_spread_ms=<s>"
//
// A recorded sample's time comes from an anchor: each read gives "now - stream latency - samples
// read so far / rate" as an estimate of when sample 0 reached the monitor. An onset uses the
// median of the estimates of the reads within 5 s of it, which keeps scheduling noise of single
// reads out of the figures and follows the server's sample clock where it runs apart from the
// wall clock: over minutes a few hundred ppm between the two would otherwise read as latency
// growing or shrinking by tens of milliseconds.
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48'000;
constexpr std::uint32_t kSamplesPerMs = kRate / 1000;
constexpr std::size_t kReadSamples = 240;  // 5 ms
constexpr std::uint32_t kChunkMs = 10;
// Silence played before the first click: the start of a new stream is not what is measured.
constexpr std::uint32_t kLeadInMs = 500;

struct Options {
  std::string source = "voxtrel_virtual_mic.monitor";
  std::optional<std::string> play_to;
  std::optional<std::string> play_server;  // another server to play into (default: PULSE_SERVER)
  double seconds = 10;
  std::uint32_t period_ms = 300;
  double click_ms = 1;
  float threshold = 0.05F;
  std::uint32_t refractory_ms = 100;
  std::uint32_t play_target_ms = 30;  // the same queued length as the desktop's output stream
};

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void usage(const char* message) {
  std::fprintf(stderr,
               "voxt-latency-recorder: %s\n"
               "usage: voxt-latency-recorder [--source NAME] [--seconds S] [--play-to SINK]\n"
               "       [--period-ms P] [--click-ms M] [--threshold T] [--refractory-ms R]\n"
               "       [--play-target-ms L] [--play-server SERVER]\n",
               message);
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    if (i + 1 >= argc) {
      usage(("missing value for " + flag).c_str());
    }
    const std::string value = argv[++i];
    if (flag == "--source") {
      options.source = value;
    } else if (flag == "--play-to") {
      options.play_to = value;
    } else if (flag == "--play-server") {
      options.play_server = value;
    } else if (flag == "--seconds") {
      options.seconds = std::stod(value);
    } else if (flag == "--period-ms") {
      options.period_ms = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--click-ms") {
      options.click_ms = std::stod(value);
    } else if (flag == "--threshold") {
      options.threshold = std::stof(value);
    } else if (flag == "--refractory-ms") {
      options.refractory_ms = static_cast<std::uint32_t>(std::stoul(value));
    } else if (flag == "--play-target-ms") {
      options.play_target_ms = static_cast<std::uint32_t>(std::stoul(value));
    } else {
      usage(("unknown option " + flag).c_str());
    }
  }
  if (options.seconds <= 0 || options.period_ms == 0) {
    usage("--seconds and --period-ms must be positive");
  }
  return options;
}

// Plays rectangular clicks at -6 dBFS (the phone's default level) at the start of every period,
// writing one 10 ms chunk when its time has come, as the phone's generated source does.
void play_clicks(const Options& options, double seconds, std::atomic<bool>& failed) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, kRate, 1};
  const std::uint32_t bytes_per_ms = kSamplesPerMs * 2;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes_per_ms * options.play_target_ms;
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = bytes_per_ms * kChunkMs;
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int error = 0;
  pa_simple* stream = pa_simple_new(
      options.play_server ? options.play_server->c_str() : nullptr, "voxt-latency-recorder",
      PA_STREAM_PLAYBACK, options.play_to->c_str(), "floor clicks", &spec, nullptr, &attr, &error);
  if (stream == nullptr) {
    std::fprintf(stderr, "voxt-latency-recorder: playback: %s\n", pa_strerror(error));
    failed = true;
    return;
  }
  const std::uint64_t period_samples = std::uint64_t{options.period_ms} * kSamplesPerMs;
  const auto click_samples = std::max<std::uint64_t>(
      1, static_cast<std::uint64_t>(std::lround(options.click_ms * kSamplesPerMs)));
  const auto level = static_cast<std::int16_t>(std::lround(32767.0 * std::pow(10.0, -6.0 / 20)));
  const auto chunks = static_cast<std::uint64_t>((seconds * 1000 + kLeadInMs) / kChunkMs);
  const std::uint64_t lead_in = std::uint64_t{kLeadInMs} * kSamplesPerMs;
  std::vector<std::int16_t> chunk(kChunkMs * kSamplesPerMs);
  const auto start = std::chrono::steady_clock::now();
  std::printf("play start_ms=%.3f\n", wall_ms() + kLeadInMs);
  std::fflush(stdout);
  std::uint64_t position = 0;
  for (std::uint64_t n = 0; n < chunks && !failed; ++n) {
    std::this_thread::sleep_until(start + std::chrono::milliseconds(n * kChunkMs));
    for (auto& sample : chunk) {
      const bool click =
          position >= lead_in && ((position - lead_in) % period_samples) < click_samples;
      sample = click ? level : std::int16_t{0};
      ++position;
    }
    if (pa_simple_write(stream, chunk.data(), chunk.size() * sizeof(std::int16_t), &error) < 0) {
      std::fprintf(stderr, "voxt-latency-recorder: write: %s\n", pa_strerror(error));
      failed = true;
    }
  }
  (void)pa_simple_drain(stream, &error);
  pa_simple_free(stream);
}

// One read's estimate of when sample 0 reached the monitor, and how many samples were read then.
struct Anchor {
  std::uint64_t read = 0;
  double sample_zero_ms = 0;
};

constexpr std::uint64_t kAnchorWindowSamples = std::uint64_t{5'000} * kSamplesPerMs;

double median(std::vector<double> values) {
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// The median estimate of the reads within 5 s of sample INDEX (anchors is in read order and
// not empty; with none that close, the nearest read's).
double local_anchor(const std::vector<Anchor>& anchors, std::uint64_t index) {
  const auto first =
      std::lower_bound(anchors.begin(), anchors.end(),
                       index > kAnchorWindowSamples ? index - kAnchorWindowSamples : 0,
                       [](const Anchor& anchor, std::uint64_t read) { return anchor.read < read; });
  const auto last =
      std::upper_bound(first, anchors.end(), index + kAnchorWindowSamples,
                       [](std::uint64_t read, const Anchor& anchor) { return read < anchor.read; });
  if (first == last) {
    return (first == anchors.end() ? anchors.back() : *first).sample_zero_ms;
  }
  std::vector<double> window;
  window.reserve(static_cast<std::size_t>(last - first));
  for (auto it = first; it != last; ++it) {
    window.push_back(it->sample_zero_ms);
  }
  return median(std::move(window));
}

// The 10th to 90th percentile of the reads' estimates around their local medians: how much
// single reads are scheduled late.
double anchor_spread(const std::vector<Anchor>& anchors) {
  std::vector<double> residuals;
  residuals.reserve(anchors.size());
  for (const auto& anchor : anchors) {
    residuals.push_back(anchor.sample_zero_ms - local_anchor(anchors, anchor.read));
  }
  std::sort(residuals.begin(), residuals.end());
  return residuals[residuals.size() * 9 / 10] - residuals[residuals.size() / 10];
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  try {
    options = parse(argc, argv);
  } catch (const std::exception&) {  // std::stod and friends on a malformed number
    usage("malformed number");
  }
  const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(kReadSamples * sizeof(float));
  int error = 0;
  pa_simple* record =
      pa_simple_new(nullptr, "voxt-latency-recorder", PA_STREAM_RECORD, options.source.c_str(),
                    "latency probe", &spec, nullptr, &attr, &error);
  if (record == nullptr) {
    std::fprintf(stderr, "voxt-latency-recorder: record %s: %s\n", options.source.c_str(),
                 pa_strerror(error));
    return 1;
  }

  std::atomic<bool> failed{false};
  std::thread player;
  // After its lead-in the player clicks until 0.5 s before the recording ends, so that its last
  // clicks are still recorded.
  if (options.play_to) {
    const double click_seconds = options.seconds - 0.5 - kLeadInMs / 1000.0;
    if (click_seconds <= 0) {
      usage("--seconds is too short to play clicks");
    }
    player = std::thread(play_clicks, std::cref(options), click_seconds, std::ref(failed));
  }

  const auto total = static_cast<std::uint64_t>(options.seconds * kRate);
  const std::uint64_t refractory = std::uint64_t{options.refractory_ms} * kSamplesPerMs;
  std::vector<float> block(kReadSamples);
  std::vector<Anchor> anchors;
  std::vector<std::uint64_t> onsets;
  std::uint64_t read = 0;
  std::optional<std::uint64_t> last_onset;
  while (read < total && !failed) {
    if (pa_simple_read(record, block.data(), block.size() * sizeof(float), &error) < 0) {
      std::fprintf(stderr, "voxt-latency-recorder: read: %s\n", pa_strerror(error));
      failed = true;
      break;
    }
    const double now = wall_ms();
    for (std::size_t i = 0; i < block.size(); ++i) {
      const std::uint64_t index = read + i;
      if (std::fabs(block[i]) >= options.threshold &&
          (!last_onset || index - *last_onset >= refractory)) {
        onsets.push_back(index);
        last_onset = index;
      }
    }
    read += block.size();
    const pa_usec_t latency = pa_simple_get_latency(record, &error);
    if (latency != static_cast<pa_usec_t>(-1)) {
      anchors.push_back({.read = read,
                         .sample_zero_ms = now - static_cast<double>(latency) / 1000.0 -
                                           static_cast<double>(read) / kSamplesPerMs});
    }
  }
  if (player.joinable()) {
    player.join();
  }
  pa_simple_free(record);
  if (failed || anchors.empty()) {
    return 1;
  }
  for (const auto index : onsets) {
    std::printf("onset ms=%.3f\n",
                local_anchor(anchors, index) + static_cast<double>(index) / kSamplesPerMs);
  }
  const double spread = anchor_spread(anchors);
  std::printf("recorded samples=%llu anchor_spread_ms=%.3f\n",
              static_cast<unsigned long long>(read), spread);
  return 0;
}
