// Helpers for tests against the private PulseAudio server of tests/pulse/pulse_server.sh:
// recording a sink's monitor, running pactl, and measuring a recorded tone.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

// Skips the test when no test server was started; when one was, the test must reach it.
#define VOXT_REQUIRE_PULSE_SERVER()                                                 \
  do {                                                                              \
    if (std::getenv("PULSE_SERVER") == nullptr) {                                   \
      GTEST_SKIP() << "PULSE_SERVER is not set: start the test server with "        \
                      "tests/pulse/pulse_server.sh (pulse_start) to run this test"; \
    }                                                                               \
  } while (false)

namespace voxt::pulse_test {

inline constexpr const char* kVirtualMicSink = "voxtrel_virtual_mic";
inline constexpr const char* kVirtualMicName = "Voxtrel Virtual Microphone";
inline constexpr const char* kSpeakersSink = "speakers";
inline constexpr const char* kSpeakersName = "Speakers";

// Mono float recording of a source (e.g. "voxtrel_virtual_mic.monitor"); opened at once so
// that nothing played after construction is missed.
class MonitorRecorder {
 public:
  static std::expected<std::unique_ptr<MonitorRecorder>, std::string> open(
      const std::string& source, std::uint32_t rate);
  ~MonitorRecorder();
  MonitorRecorder(const MonitorRecorder&) = delete;
  MonitorRecorder& operator=(const MonitorRecorder&) = delete;

  std::expected<std::vector<float>, std::string> read(std::size_t samples);

 private:
  MonitorRecorder() = default;
  void* handle_ = nullptr;
};

// Runs pactl with the arguments; returns its standard output, or an error with the exit status.
std::expected<std::string, std::string> pactl(const std::string& args);

// Loads a null sink of its own and returns the module index; unloading it is the caller's job.
std::expected<std::uint32_t, std::string> load_null_sink(const std::string& sink_name,
                                                         const std::string& description,
                                                         std::uint32_t rate,
                                                         const std::string& format);

// The client name of the silent streams that pulse_server.sh keeps playing into its sinks.
inline constexpr const char* kKeeperClientName = "voxt-test-keeper";

// The corked state of the streams playing into the sink named `sink_name` (its server name,
// e.g. "voxtrel_virtual_mic"), one entry per stream in the server's order, the test server's
// keeper streams left out; an error when pactl fails or the sink does not exist.
std::expected<std::vector<bool>, std::string> corked_streams_on(const std::string& sink_name);

struct ToneMeasure {
  double frequency_hz = 0.0;
  double rms = 0.0;
  double peak = 0.0;
};

// Frequency from the interpolated positive-going zero crossings, rms and peak of the samples.
ToneMeasure measure_tone(std::span<const float> samples, std::uint32_t rate);

// The loudest stretch of `length` samples (by rms, in steps of length/4), to skip the silence
// before the stream started and after it ended.
std::span<const float> loudest_window(std::span<const float> samples, std::size_t length);

// Interleaved s16le payload of a sine tone.
std::vector<std::uint8_t> sine_pcm16(double frequency_hz, std::uint32_t rate, double amplitude,
                                     std::size_t first_sample, std::size_t samples,
                                     std::uint16_t channels);

}  // namespace voxt::pulse_test
