// A small audio output layer: list output devices by the names a user sees, read a device's
// default configuration, and run one output stream that pulls samples through a callback.
// The Linux implementation talks to a PulseAudio (or PipeWire-pulse) server through libpulse;
// PULSE_SERVER selects the server as usual for libpulse clients.
//
// Threads: every query connects, asks and disconnects on the caller's thread (it blocks for at
// most `kServerTimeoutMs`). An OutputStream owns one mainloop thread on which both of its
// callbacks run; dropping the stream stops that thread before the destructor returns.
#pragma once

#include "voxt_audio_output/queue.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace voxt::audio_output {

// How long a query or a stream set-up waits for the server before giving up.
inline constexpr int kServerTimeoutMs = 5000;

// Sample formats by the short names other audio layers use ("I16", "F32", ...). A stream
// can be opened in F32, I16 and U16 only; the others exist so callers can name what a device
// reports.
enum class SampleFormat : std::uint8_t { i8, i16, i24, i32, i64, u8, u16, u32, u64, f32, f64 };

std::string_view sample_format_name(SampleFormat format);
std::size_t sample_format_bytes(SampleFormat format);

struct StreamConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat sample_format = SampleFormat::f32;
};

// One output device. `name` is the human-readable description (what a sound menu shows);
// `id` is the server's own identifier used to open a stream on it.
struct Device {
  std::string name;
  std::string id;
  // The format a stream on this device is best opened in: the device's own format when the
  // layer can write it directly, else F32 (the server converts float losslessly to wider
  // integer formats).
  StreamConfig default_config;
};

// Devices in the order the server enumerates them.
std::expected<std::vector<Device>, std::string> output_devices();

// The server's default output device; nullopt when the server names none or it cannot be found.
std::expected<std::optional<Device>, std::string> default_output_device();

// The device's default configuration, read afresh from the server (the device may be gone).
std::expected<StreamConfig, std::string> default_output_config(const Device& device);

// Interleaved output block handed to the data callback; exactly one of the spans is non-empty,
// the one matching the stream's sample format. U16 uses 32768 for silence.
struct OutputBlock {
  std::span<float> f32;
  std::span<std::int16_t> i16;
  std::span<std::uint16_t> u16;
};

// What the data callback asks of the stream once it has filled a block.
enum class Flow : std::uint8_t {
  keep_playing,
  // Cork the stream once the block is written: the server stops asking for blocks, so an
  // idle output costs no wake-ups, until `play()` uncorks it again.
  pause,
};

// Runs on the stream's mainloop thread for every block the server asks for. It must fill the
// whole block and must not block for long or allocate.
using DataCallback = std::function<Flow(const OutputBlock& block)>;
// Runs on the stream's mainloop thread at most once, when the running stream fails (device
// removed, server gone). The stream is not reopened.
using ErrorCallback = std::function<void(const std::string& error)>;

class OutputStream {
 public:
  // Connects a corked stream on `device` in `config`'s format (F32, I16 or U16 only). The
  // stream asks the server for a small buffer so the caller's own buffering sets the latency:
  // `queue`, or the process default (default_queue() in queue.hpp).
  static std::expected<std::unique_ptr<OutputStream>, std::string> build(
      const Device& device, const StreamConfig& config, DataCallback on_data,
      ErrorCallback on_error, std::optional<QueueSettings> queue = std::nullopt);

  OutputStream(const OutputStream&) = delete;
  OutputStream& operator=(const OutputStream&) = delete;
  // Stops the mainloop thread; no callback runs after the destructor returns.
  ~OutputStream();

  // Uncorks the stream (at first, or after the data callback paused it): the data callback
  // is called again. Waits for the server to confirm (at most `kServerTimeoutMs`) without
  // holding anything a callback needs; never call it from a callback.
  std::expected<void, std::string> play();

  const StreamConfig& config() const { return config_; }
  // The queue the server keeps for the stream now (ms), as it last confirmed it: an adaptive
  // queue's current length. Never call it from a callback.
  std::uint32_t queue_length_ms() const;

  struct Impl;

 private:
  explicit OutputStream(std::unique_ptr<Impl> impl, StreamConfig config);
  std::unique_ptr<Impl> impl_;
  StreamConfig config_;
};

}  // namespace voxt::audio_output
