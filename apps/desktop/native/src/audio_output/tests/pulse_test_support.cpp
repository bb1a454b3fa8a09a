/*
 * Captures sound from a PulseAudio source, runs pactl to change or query the server, and does the
 * arithmetic on samples that tests compare. Errors from PulseAudio and pactl come back as text in
 * std::expected. load_null_sink and corked_streams_on both go through pactl and parse what it
 * prints, so they depend on its wording. The tone functions keep no state: a test can make a
 * signal with sine_pcm16, cut a recording with loudest_window and pass the cut to measure_tone.
 */
#include "pulse_test_support.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>
#include <sys/wait.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <optional>
#include <sstream>

namespace voxt::pulse_test {

std::expected<std::unique_ptr<MonitorRecorder>, std::string> MonitorRecorder::open(
    const std::string& source, std::uint32_t rate) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_FLOAT32NE;
  spec.rate = rate;
  spec.channels = 1;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  // Counted in bytes of mono float: at 48000 Hz this is 1920 bytes, or 480 samples. Small
  // fragments keep read from waiting on a large block.
  attr.fragsize = rate * 4 / 100;  // 10 ms
  int error = 0;
  pa_simple* simple = pa_simple_new(nullptr, "voxtrel-test-recorder", PA_STREAM_RECORD,
                                    source.c_str(), "monitor", &spec, nullptr, &attr, &error);
  if (simple == nullptr) {
    return std::unexpected(std::string("recording ") + source + " failed: " + pa_strerror(error));
  }
  // The constructor is private, so std::make_unique cannot reach it. Once handle_ is set, the
  // destructor frees the connection.
  auto recorder = std::unique_ptr<MonitorRecorder>(new MonitorRecorder());
  recorder->handle_ = simple;
  return recorder;
}

MonitorRecorder::~MonitorRecorder() {
  if (handle_ != nullptr) {
    pa_simple_free(static_cast<pa_simple*>(handle_));
  }
}

std::expected<std::vector<float>, std::string> MonitorRecorder::read(std::size_t samples) {
  std::vector<float> out(samples);
  int error = 0;
  // Blocks until the whole request has arrived, and the size is in bytes: 480 samples ask for
  // 1920.
  if (pa_simple_read(static_cast<pa_simple*>(handle_), out.data(), samples * sizeof(float),
                     &error) < 0) {
    return std::unexpected(std::string("reading the recording failed: ") + pa_strerror(error));
  }
  return out;
}

std::expected<std::string, std::string> pactl(const std::string& args) {
  // The shell splits args into words. With stderr merged in, a failure message carries pactl's own
  // complaint.
  const std::string command = "LC_ALL=C pactl " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return std::unexpected("cannot run " + command);
  }
  std::string output;
  std::array<char, 512> chunk{};
  std::size_t n = 0;
  // Read to the end before pclose; closing early could break pactl off in the middle of its
  // output.
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
    output.append(chunk.data(), n);
  }
  // This is the raw wait status, not the bare exit code: on Linux an exit code of 1 shows as 256.
  const int status = pclose(pipe);
  if (status != 0) {
    return std::unexpected(command + " failed (" + std::to_string(status) + "): " + output);
  }
  return output;
}

std::expected<std::uint32_t, std::string> load_null_sink(const std::string& sink_name,
                                                         const std::string& description,
                                                         std::uint32_t rate,
                                                         const std::string& format) {
  auto out = pactl("load-module module-null-sink sink_name=" + sink_name +
                   " rate=" + std::to_string(rate) + " format=" + format +
                   " channels=2 sink_properties=device.description=" + description);
  if (!out) {
    return std::unexpected(out.error());
  }
  try {
    // stoul stops at the first non-digit, so "23" with its newline gives 23; output without a
    // leading number throws and becomes the error below.
    return static_cast<std::uint32_t>(std::stoul(*out));
  } catch (...) {
    return std::unexpected("unexpected pactl output: " + *out);
  }
}

std::expected<std::vector<bool>, std::string> corked_streams_on(const std::string& sink_name) {
  auto sinks = pactl("list short sinks");
  if (!sinks) {
    return std::unexpected(sinks.error());
  }
  // The long listing names a stream's sink by index only, so the name has to be turned into an
  // index first.
  std::optional<std::string> sink_index;
  std::istringstream sink_lines(*sinks);
  for (std::string line; std::getline(sink_lines, line);) {
    std::istringstream fields(line);
    std::string index;
    std::string name;
    fields >> index >> name;
    if (name == sink_name) {
      sink_index = index;
    }
  }
  if (!sink_index) {
    return std::unexpected("no sink named " + sink_name);
  }
  // The long listing: a "Sink Input #n" line opens each stream, whose "Sink: i" and
  // "Corked: yes|no" lines come before its properties. The C locale keeps the words English.
  auto inputs = pactl("list sink-inputs");
  if (!inputs) {
    return std::unexpected(inputs.error());
  }
  struct Input {
    std::string sink;
    bool corked = false;
    bool keeper = false;
  };
  std::vector<Input> listed;
  std::istringstream lines(*inputs);
  for (std::string line; std::getline(lines, line);) {
    // For a blank line find_first_not_of gives npos, which substr would reject with an exception;
    // the min turns it into an empty text.
    const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
    if (text.starts_with("Sink Input #")) {
      listed.emplace_back();
    } else if (listed.empty()) {
      continue;
    } else if (text.starts_with("Sink: ")) {
      listed.back().sink = text.substr(6);
    } else if (text.starts_with("Corked: ")) {
      listed.back().corked = text.substr(8) == "yes";
    } else if (text == std::string("application.name = \"") + kKeeperClientName + "\"") {
      listed.back().keeper = true;
    }
  }
  std::vector<bool> corked;
  // Filtering waits until everything is parsed, because the application name that marks a keeper
  // comes after the stream's Sink and Corked lines.
  for (const Input& input : listed) {
    if (input.sink == *sink_index && !input.keeper) {
      corked.push_back(input.corked);
    }
  }
  return corked;
}

ToneMeasure measure_tone(std::span<const float> samples, std::uint32_t rate) {
  ToneMeasure m;
  if (samples.empty()) {
    return m;
  }
  double sum_sq = 0.0;
  for (float s : samples) {
    sum_sq += static_cast<double>(s) * s;
    m.peak = std::max(m.peak, std::abs(static_cast<double>(s)));
  }
  m.rms = std::sqrt(sum_sq / static_cast<double>(samples.size()));

  double first = -1.0;
  double last = -1.0;
  std::size_t crossings = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    const float a = samples[i - 1];
    const float b = samples[i];
    // With one strict and one open comparison, a sample of exactly zero counts once: -0.1, 0, 0.1
    // is a single crossing.
    if (a < 0.0F && b >= 0.0F) {
      // Linear interpolation between the neighbours: a = -0.25 and b = 0.75 at i = 5 give 4.25.
      // The divisor is above zero because a is negative and b is not.
      const double at = static_cast<double>(i - 1) + static_cast<double>(-a) / (b - a);
      if (first < 0.0) {
        first = at;
      }
      last = at;
      ++crossings;
    }
  }
  if (crossings >= 2 && last > first) {
    // n crossings enclose n - 1 periods: 11 crossings spread over 480 samples at 48000 Hz give 10
    // * 48000 / 480 = 1000 Hz. With fewer than two the frequency stays 0.
    m.frequency_hz = static_cast<double>(crossings - 1) * rate / (last - first);
  }
  return m;
}

std::span<const float> loudest_window(std::span<const float> samples, std::size_t length) {
  if (samples.size() <= length || length == 0) {
    return samples;
  }
  // At least 1, since a length below 4 would give a step of 0 and an endless loop.
  const std::size_t step = std::max<std::size_t>(length / 4, 1);
  std::size_t best = 0;
  double best_energy = -1.0;
  for (std::size_t start = 0; start + length <= samples.size(); start += step) {
    double energy = 0.0;
    for (float s : samples.subspan(start, length)) {
      energy += static_cast<double>(s) * s;
    }
    // The strict comparison keeps the earliest of equally loud windows.
    if (energy > best_energy) {
      best_energy = energy;
      best = start;
    }
  }
  return samples.subspan(best, length);
}

std::vector<std::uint8_t> sine_pcm16(double frequency_hz, std::uint32_t rate, double amplitude,
                                     std::size_t first_sample, std::size_t samples,
                                     std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(samples * channels * 2);
  for (std::size_t i = 0; i < samples; ++i) {
    // Counting from first_sample keeps the phase continuous across calls: a block of 480 followed
    // by one with first_sample 480 joins without a click.
    const double t = static_cast<double>(first_sample + i) / rate;
    // An amplitude of 1.0 peaks at 32767; anything larger would not fit 16 bits.
    const auto value = static_cast<std::int16_t>(
        std::lround(amplitude * 32767.0 * std::sin(2.0 * std::numbers::pi * frequency_hz * t)));
    const auto bits = static_cast<std::uint16_t>(value);
    for (std::uint16_t ch = 0; ch < channels; ++ch) {
      out.push_back(static_cast<std::uint8_t>(bits & 0xFFU));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
  }
  return out;
}

}  // namespace voxt::pulse_test
