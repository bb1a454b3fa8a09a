#include "voxt_playback/playback_engine.hpp"

#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "playback_log.hpp"
#include "voxt_net/clock.hpp"
#include "voxt_playback/low_latency_render.hpp"
#include "voxt_playback/output_render.hpp"

namespace voxt::playback {

namespace ao = voxt::audio_output;

// Shared by the engine (enqueue, clear, snapshot), its worker thread and the output callback.
// Lock order: buffer_mutex, then snapshot_mutex. control_mutex is never held with another.
struct EngineShared {
  explicit EngineShared(std::size_t capacity, EngineOptions options)
      : buffer(capacity),
        bypass(options.bypass),
        output_queue(options.low_latency && !options.bypass ? std::optional(low_latency_queue())
                                                            : std::nullopt) {
    if (output_queue) {
      low_latency.emplace();
    }
  }

  std::mutex buffer_mutex;
  SampleRingBuffer buffer;  // guarded by buffer_mutex
  // The output stream is corked, or the callback has just asked for it: set by the callback
  // when it pauses the stream, cleared by the enqueue that then asks the worker to uncork it.
  // Both sides decide under the buffer mutex, so no audio can land in a stream that stays
  // corked. Starts true: a new stream is corked until the first audio arrives.
  bool output_paused = true;  // guarded by buffer_mutex
  // Set in the low-latency mode: its controller (fed by enqueue, run by the callback).
  // Guarded by buffer_mutex.
  std::optional<LowLatencyState> low_latency;
  std::mutex snapshot_mutex;
  PlaybackSnapshot snapshot;  // guarded by snapshot_mutex
  const bool bypass;
  // The server-side queue of the output streams (nullopt: the output layer's default); read
  // once, so the low-latency target and the stream agree on its request size.
  const std::optional<ao::QueueSettings> output_queue;

  // What the worker waits for: the engine dropped, or audio for a corked stream.
  std::mutex control_mutex;
  std::condition_variable control_signal;
  bool stop = false;            // guarded by control_mutex; set by the engine when dropped
  bool play_requested = false;  // guarded by control_mutex; set by enqueue, taken by the worker
};

namespace {

// The low-latency queue of this process (set_low_latency_queue).
std::mutex g_low_latency_queue_mutex;
ao::QueueSettings g_low_latency_queue = kLowLatencyQueue;

std::expected<ao::Device, std::string> choose_device(const std::optional<std::string>& name) {
  if (!name) {
    auto device = ao::default_output_device();
    if (!device || !*device) {
      return std::unexpected(std::string(kNoDefaultDeviceError));
    }
    return std::move(**device);
  }
  auto devices = ao::output_devices();
  if (devices) {
    for (auto& device : *devices) {
      if (device.name == *name) {
        return std::move(device);
      }
    }
  }
  return std::unexpected(std::string(kDeviceNotFoundPrefix) + *name);
}

// The line is written before the snapshot shows the error, so whoever reads the error from a
// snapshot also finds its line in the log.
void on_stream_error(EngineShared& shared, const std::string& error) {
  playback_logger()->warn("desktop playback stream error: {}", error);
  std::lock_guard lock(shared.snapshot_mutex);
  shared.snapshot.last_error = error;
  shared.snapshot.active = false;
}

// The low-latency callback, with both mutexes held. The resampler is made for 48 kHz audio;
// a stream of another rate (no phone sends one today) gets its own, made here once.
void render_low(EngineShared& shared, LowLatencyOutput& output, OutputCallbackState& state,
                const ao::OutputBlock& block) {
  const std::uint32_t source_rate = std::max<std::uint32_t>(shared.snapshot.sample_rate, 1);
  if (output.resampler.input_rate() != source_rate) {
    if (auto resampler = DriftResampler::create(source_rate, state.output_sample_rate)) {
      output.resampler = std::move(*resampler);
    }
  }
  LowLatencyState& mode = *shared.low_latency;
  const std::int64_t now_us = static_cast<std::int64_t>(net::monotonic_us());
  if (!block.f32.empty()) {
    render_low_latency(shared.buffer, shared.snapshot, mode, output, state, now_us, block.f32);
  } else if (!block.i16.empty()) {
    render_low_latency(shared.buffer, shared.snapshot, mode, output, state, now_us, block.i16);
  } else if (!block.u16.empty()) {
    render_low_latency(shared.buffer, shared.snapshot, mode, output, state, now_us, block.u16);
  }
}

std::expected<std::unique_ptr<ao::OutputStream>, std::string> build_output_stream(
    const std::shared_ptr<EngineShared>& shared, const ao::Device& device,
    const ao::StreamConfig& config) {
  OutputCallbackState state;
  state.output_channels = config.channels;
  state.output_sample_rate = config.sample_rate;
  state.bypass = shared->bypass;
  // The callback owns `state`; it holds the shared block by raw pointer because the worker
  // keeps the block alive for longer than the stream.
  EngineShared* raw = shared.get();
  std::shared_ptr<LowLatencyOutput> low_latency_output;
  if (shared->low_latency) {
    auto resampler = DriftResampler::create(kStreamStartSampleRate, config.sample_rate);
    if (!resampler) {
      return std::unexpected(resampler.error());
    }
    low_latency_output = std::make_shared<LowLatencyOutput>(std::move(*resampler));
  }
  auto on_data = [raw, state, low_latency_output](const ao::OutputBlock& block) mutable {
    std::lock_guard buffer_lock(raw->buffer_mutex);
    {
      std::lock_guard snapshot_lock(raw->snapshot_mutex);
      if (low_latency_output && raw->low_latency) {
        render_low(*raw, *low_latency_output, state, block);
      } else if (!block.f32.empty()) {
        render_output(raw->buffer, raw->snapshot, state, block.f32);
      } else if (!block.i16.empty()) {
        render_output(raw->buffer, raw->snapshot, state, block.i16);
      } else if (!block.u16.empty()) {
        render_output(raw->buffer, raw->snapshot, state, block.u16);
      }
    }
    if (!take_idle_pause(state)) {
      return ao::Flow::keep_playing;
    }
    raw->output_paused = true;
    return ao::Flow::pause;
  };
  auto on_error = [raw](const std::string& error) { on_stream_error(*raw, error); };
  return ao::OutputStream::build(device, config, std::move(on_data), std::move(on_error),
                                 shared->output_queue);
}

// A failed uncork leaves output_paused clear, so later audio asks no more: the stream is
// broken and only a new engine brings it back. It is a stream error, logged once: the error
// callback (which clears `active`) has often said so already.
void play(EngineShared& shared, ao::OutputStream& stream) {
  if (auto played = stream.play(); !played) {
    bool reported = false;
    {
      std::lock_guard lock(shared.snapshot_mutex);
      reported = !shared.snapshot.active;
    }
    if (!reported) {
      on_stream_error(shared, played.error());
    }
  }
}

enum class StreamOutcome { engine_dropped, let_go_while_idle };

// The worker's life with an open stream: uncork it whenever audio arrives for it corked,
// until the engine is dropped. The stream corks itself (from its callback) once idle; found
// corked at two looks in a row, it is let go: connected, even corked, it keeps its small
// latency request on the device, and the audio server goes on waking for it hundreds of times
// a second.
StreamOutcome serve_stream(EngineShared& shared, ao::OutputStream& stream) {
  bool seen_corked = false;
  for (;;) {
    bool audio_arrived = false;
    {
      std::unique_lock lock(shared.control_mutex);
      audio_arrived = shared.control_signal.wait_for(
          lock, kLetGoLookInterval, [&] { return shared.stop || shared.play_requested; });
      if (shared.stop) {
        return StreamOutcome::engine_dropped;
      }
      shared.play_requested = false;
    }
    if (audio_arrived) {
      seen_corked = false;
      play(shared, stream);
      continue;
    }
    bool corked = false;
    {
      // The enqueue that clears output_paused also asks for play, so audio that arrives after
      // this look finds the stream gone and has a new one opened for it.
      std::lock_guard lock(shared.buffer_mutex);
      corked = shared.output_paused;
    }
    if (corked && seen_corked) {
      return StreamOutcome::let_go_while_idle;
    }
    seen_corked = corked;
  }
}

// Waits, with no stream, until audio arrives (true) or the engine is dropped (false).
bool wait_for_audio(EngineShared& shared) {
  std::unique_lock lock(shared.control_mutex);
  shared.control_signal.wait(lock, [&] { return shared.stop || shared.play_requested; });
  shared.play_requested = false;
  return !shared.stop;
}

std::expected<void, std::string> run_stream(const std::shared_ptr<EngineShared>& shared,
                                            const std::optional<std::string>& device_name) {
  auto device = choose_device(device_name);
  if (!device) {
    return std::unexpected(device.error());
  }
  auto config = ao::default_output_config(*device);
  if (!config) {
    return std::unexpected(config.error());
  }
  {
    std::lock_guard lock(shared->snapshot_mutex);
    shared->snapshot.active = true;
    shared->snapshot.sample_rate = kStreamStartSampleRate;
    shared->snapshot.channels = 1;
    shared->snapshot.last_error.reset();
  }
  if (auto unsupported = unsupported_format_error(config->sample_format)) {
    return std::unexpected(*unsupported);
  }
  // The first stream waits corked for audio; one opened again after an idle spell is opened
  // for audio that is already waiting, well within pre-roll.
  for (bool audio_waiting = false;; audio_waiting = true) {
    auto stream = build_output_stream(shared, *device, *config);
    if (!stream) {
      return std::unexpected(stream.error());
    }
    if (audio_waiting) {
      play(*shared, **stream);
    }
    const StreamOutcome outcome = serve_stream(*shared, **stream);
    stream->reset();
    if (outcome == StreamOutcome::engine_dropped || !wait_for_audio(*shared)) {
      break;
    }
  }
  std::lock_guard lock(shared->snapshot_mutex);
  shared->snapshot.active = false;
  return {};
}

void spawn_playback_worker(std::shared_ptr<EngineShared> shared,
                           std::optional<std::string> device_name) {
  pthread_setname_np(pthread_self(), std::string(kPlaybackThreadName).c_str());
  auto result = run_stream(shared, device_name);
  if (!result) {
    playback_logger()->warn("desktop playback worker exited: {}", result.error());
    std::lock_guard lock(shared->snapshot_mutex);
    shared->snapshot.active = false;
    shared->snapshot.last_error = result.error();
  }
}

}  // namespace

void set_low_latency_queue(const ao::QueueSettings& queue) {
  std::lock_guard lock(g_low_latency_queue_mutex);
  g_low_latency_queue = queue;
}

ao::QueueSettings low_latency_queue() {
  std::lock_guard lock(g_low_latency_queue_mutex);
  return g_low_latency_queue;
}

std::optional<std::string> unsupported_format_error(ao::SampleFormat format) {
  switch (format) {
    case ao::SampleFormat::f32:
    case ao::SampleFormat::i16:
    case ao::SampleFormat::u16:
      return std::nullopt;
    default:
      return std::string(kUnsupportedFormatPrefix) + std::string(ao::sample_format_name(format));
  }
}

PlaybackEngine PlaybackEngine::with_failure(std::string failure) {
  PlaybackEngine engine;
  engine.failure_ = std::move(failure);
  return engine;
}

std::expected<PlaybackEngine, std::string> PlaybackEngine::create(
    std::optional<std::string> device_name, bool bypass) {
  return create(std::move(device_name), EngineOptions{.bypass = bypass});
}

std::expected<PlaybackEngine, std::string> PlaybackEngine::create(
    std::optional<std::string> device_name, EngineOptions options) {
  const bool bypass = options.bypass;
  auto shared = std::make_shared<EngineShared>(
      bypass ? kBypassBufferCapacity : kJitterBufferCapacity, options);
  {
    std::lock_guard lock(shared->snapshot_mutex);
    shared->snapshot.low_latency = shared->low_latency.has_value();
  }
  try {
    std::thread(spawn_playback_worker, shared, std::move(device_name)).detach();
  } catch (const std::system_error& error) {
    return std::unexpected(error.code().message());
  }
  PlaybackEngine engine;
  engine.shared_ = std::move(shared);
  engine.bypass_ = bypass;
  engine.low_latency_ = options.low_latency && !bypass;
  if (engine.low_latency_) {
    engine.jitter_.emplace();
  }
  return engine;
}

PlaybackEngine::PlaybackEngine(PlaybackEngine&& other) noexcept
    : failure_(std::move(other.failure_)),
      shared_(std::move(other.shared_)),
      bypass_(other.bypass_),
      low_latency_(other.low_latency_),
      jitter_(std::move(other.jitter_)) {
  other.failure_.reset();
}

PlaybackEngine& PlaybackEngine::operator=(PlaybackEngine&& other) noexcept {
  if (this != &other) {
    release();
    failure_ = std::move(other.failure_);
    other.failure_.reset();
    shared_ = std::move(other.shared_);
    bypass_ = other.bypass_;
    low_latency_ = other.low_latency_;
    jitter_ = std::move(other.jitter_);
  }
  return *this;
}

PlaybackEngine::~PlaybackEngine() {
  release();
}

void PlaybackEngine::release() {
  if (!shared_) {
    return;
  }
  {
    std::lock_guard lock(shared_->control_mutex);
    shared_->stop = true;
  }
  shared_->control_signal.notify_all();
  shared_.reset();
}

std::expected<void, std::string> PlaybackEngine::enqueue_pcm16(
    std::span<const std::uint8_t> payload, std::uint32_t sample_rate, std::uint16_t channels,
    float gain, std::optional<std::uint64_t> sender_timestamp_ms) {
  if (!shared_) {
    return {};
  }
  if (channels == 0) {
    return std::unexpected(std::string(kZeroChannelsError));
  }
  // The jitter measure sorts a few seconds of arrivals: done here, not under the buffer lock
  // the output callback waits for.
  std::int64_t arrival_us = 0;  // read only in the low-latency mode, which times arrivals
  std::optional<ArrivalMeasure> arrival;
  if (jitter_ && sender_timestamp_ms) {
    arrival_us = static_cast<std::int64_t>(net::monotonic_us());
    const std::uint32_t lateness_us = jitter_->add(*sender_timestamp_ms, arrival_us);
    arrival = ArrivalMeasure{lateness_us, jitter_->spread_us()};
  }
  bool wake_output = false;
  {
    std::lock_guard buffer_lock(shared_->buffer_mutex);
    std::lock_guard snapshot_lock(shared_->snapshot_mutex);
    const WriteResult written =
        write_pcm16(shared_->buffer, shared_->snapshot, payload, sample_rate, channels, gain);
    wake_output = written.written > 0 && std::exchange(shared_->output_paused, false);
    if (shared_->low_latency && arrival) {
      low_latency_arrival(*shared_->low_latency, shared_->buffer.count(), written.written, *arrival,
                          arrival_us);
    }
  }
  // Uncorking waits for the audio server, so the worker does it, not this thread (which holds
  // the audio runtime's lock). The stream then runs well before pre-roll is reached.
  if (wake_output) {
    {
      std::lock_guard lock(shared_->control_mutex);
      shared_->play_requested = true;
    }
    shared_->control_signal.notify_one();
  }
  return {};
}

void PlaybackEngine::clear() {
  if (!shared_) {
    return;
  }
  // A new stream has its own network and clock: the measures start afresh.
  if (jitter_) {
    jitter_->reset();
  }
  std::lock_guard buffer_lock(shared_->buffer_mutex);
  if (shared_->low_latency) {
    shared_->low_latency->playing = false;
    shared_->low_latency->controller.restart();
  }
  std::lock_guard snapshot_lock(shared_->snapshot_mutex);
  end_stream(shared_->buffer, shared_->snapshot);
}

void PlaybackEngine::reset_stream_counters() {
  if (!shared_) {
    return;
  }
  std::lock_guard snapshot_lock(shared_->snapshot_mutex);
  playback::reset_stream_counters(shared_->snapshot);
}

PlaybackSnapshot PlaybackEngine::snapshot() const {
  if (!shared_) {
    PlaybackSnapshot empty;
    empty.last_error = failure_;
    return empty;
  }
  std::size_t count = 0;
  {
    std::lock_guard lock(shared_->buffer_mutex);
    count = shared_->buffer.count();
  }
  PlaybackSnapshot copy;
  {
    std::lock_guard lock(shared_->snapshot_mutex);
    copy = shared_->snapshot;
  }
  copy.buffered_frames = count;
  copy.estimated_latency_ms = latency_ms(count, copy.sample_rate);
  return copy;
}

nlohmann::ordered_json encode(const AudioDeviceInfo& device) {
  nlohmann::ordered_json json;
  json["name"] = device.name;
  json["isDefault"] = device.is_default;
  return json;
}

std::vector<AudioDeviceInfo> get_output_devices() {
  std::optional<std::string> default_name;
  if (auto device = ao::default_output_device(); device && *device) {
    default_name = (*device)->name;
  }
  auto devices = ao::output_devices();
  if (!devices) {
    return {};
  }
  std::vector<AudioDeviceInfo> out;
  out.reserve(devices->size());
  for (const auto& device : *devices) {
    out.push_back(AudioDeviceInfo{device.name, default_name && device.name == *default_name});
  }
  return out;
}

bool is_virtual_driver_candidate(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("blackhole") != std::string::npos || lower.find("voxtrel") != std::string::npos;
}

}  // namespace voxt::playback
