// libpulse implementation of the output layer. Queries run on the caller's thread through a
// PulseClient; each OutputStream runs a threaded mainloop whose thread
// calls the data and error callbacks.
#include <pthread.h>
#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "voxt_audio_output/audio_output.hpp"
#include "voxt_audio_output/pulse_client.hpp"
#include "voxt_audio_output/queue.hpp"

namespace voxt::audio_output {
namespace {

constexpr const char* kStreamName = "Voxtrel playback";
constexpr const char* kMainloopThreadName = "voxtrel-audio-o";

// Process-wide: the queue of streams opened from now on, and the underflows of all streams.
std::mutex g_queue_mutex;
QueueSettings g_queue;  // guarded by g_queue_mutex
std::atomic<std::uint64_t> g_underflows{0};
std::atomic<std::uint32_t> g_queue_peak_ms{0};
std::atomic<std::uint64_t> g_realtime_refusals{0};

void note_queue_length(std::uint32_t ms) {
  std::uint32_t peak = g_queue_peak_ms.load(std::memory_order_relaxed);
  while (ms > peak && !g_queue_peak_ms.compare_exchange_weak(peak, ms)) {
  }
}

StreamConfig config_for(const pa_sample_spec& spec) {
  StreamConfig config;
  config.channels = spec.channels;
  config.sample_rate = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
      config.sample_format = SampleFormat::i16;
      break;
    default:
      config.sample_format = SampleFormat::f32;
      break;
  }
  return config;
}

struct SinkList {
  std::vector<Device> devices;
  bool failed = false;
};

void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
  auto* list = static_cast<SinkList*>(userdata);
  if (eol < 0) {
    list->failed = true;
    return;
  }
  if (eol > 0 || info == nullptr || info->name == nullptr || info->description == nullptr) {
    return;
  }
  list->devices.push_back(Device{info->description, info->name, config_for(info->sample_spec)});
}

std::expected<std::vector<Device>, std::string> list_sinks(PulseClient& client) {
  SinkList list;
  if (!client.finish(pa_context_get_sink_info_list(client.context(), on_sink_info, &list)) ||
      list.failed) {
    return std::unexpected(server_error(client.context(), "listing output devices failed"));
  }
  return std::move(list.devices);
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
  auto* name = static_cast<std::optional<std::string>*>(userdata);
  if (info != nullptr && info->default_sink_name != nullptr) {
    *name = info->default_sink_name;
  }
}

pa_buffer_attr buffer_attr(const QueueSettings& queue, std::size_t bytes_per_ms) {
  const auto bytes = [bytes_per_ms](std::uint32_t ms) {
    return static_cast<std::uint32_t>(bytes_per_ms * ms);
  };
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = bytes(queue.target_length_ms);
  attr.prebuf = queue.prebuffer_ms ? bytes(*queue.prebuffer_ms) : static_cast<std::uint32_t>(-1);
  attr.minreq = bytes(queue.min_request_ms);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  return attr;
}

}  // namespace

void set_default_queue(const QueueSettings& queue) {
  std::lock_guard lock(g_queue_mutex);
  g_queue = queue;
}

QueueSettings default_queue() {
  std::lock_guard lock(g_queue_mutex);
  return g_queue;
}

std::uint64_t output_underflows() {
  return g_underflows.load(std::memory_order_relaxed);
}

std::uint32_t output_queue_peak_ms() {
  return g_queue_peak_ms.load(std::memory_order_relaxed);
}

std::uint64_t realtime_refusals() {
  return g_realtime_refusals.load(std::memory_order_relaxed);
}

std::expected<std::vector<Device>, std::string> output_devices() {
  auto client = PulseClient::connect();
  if (!client) {
    return std::unexpected(client.error());
  }
  return list_sinks(**client);
}

std::expected<std::optional<Device>, std::string> default_output_device() {
  auto client = PulseClient::connect();
  if (!client) {
    return std::unexpected(client.error());
  }
  std::optional<std::string> default_name;
  if (!(*client)->finish(
          pa_context_get_server_info((*client)->context(), on_server_info, &default_name))) {
    return std::unexpected(server_error((*client)->context(), "reading the server info failed"));
  }
  if (!default_name) {
    return std::optional<Device>{};
  }
  auto devices = list_sinks(**client);
  if (!devices) {
    return std::unexpected(devices.error());
  }
  for (auto& device : *devices) {
    if (device.id == *default_name) {
      return std::optional<Device>{std::move(device)};
    }
  }
  return std::optional<Device>{};
}

std::expected<StreamConfig, std::string> default_output_config(const Device& device) {
  auto devices = output_devices();
  if (!devices) {
    return std::unexpected(devices.error());
  }
  for (const auto& candidate : *devices) {
    if (candidate.id == device.id) {
      return candidate.default_config;
    }
  }
  return std::unexpected("the output device is no longer available: " + device.name);
}

// ---------------------------------------------------------------------------------------------

struct OutputStream::Impl {
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  StreamConfig config;
  std::size_t frame_bytes = 0;
  std::size_t bytes_per_ms = 0;
  DataCallback on_data;
  ErrorCallback on_error;
  // Mainloop thread (or the owner with the mainloop locked).
  bool running = false;  // stream reached READY; failures from now on go to on_error
  bool error_reported = false;
  bool timed_out = false;
  bool closing = false;
  QueueSettings opened;  // the queue as opened; an adaptive one's length below
  std::uint32_t queue_length_ms = 0;
  pa_usec_t queue_changed_us = 0;      // when the length last changed (pa_rtclock_now)
  std::size_t silence_owed_bytes = 0;  // the part a lengthening added, not yet written
  std::optional<pa_usec_t> last_underflow_us;
  pa_usec_t uncorked_us = 0;  // when play() last uncorked the stream
  bool thread_priority_asked = false;

  ~Impl() {
    if (loop == nullptr) {
      return;
    }
    pa_threaded_mainloop_lock(loop);
    closing = true;
    if (stream != nullptr) {
      pa_stream_set_state_callback(stream, nullptr, nullptr);
      pa_stream_set_write_callback(stream, nullptr, nullptr);
      pa_stream_set_underflow_callback(stream, nullptr, nullptr);
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context != nullptr) {
      pa_context_set_state_callback(context, nullptr, nullptr);
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    pa_threaded_mainloop_unlock(loop);
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }

  void report_failure(const std::string& text) {
    if (running && !closing && !error_reported) {
      error_reported = true;
      if (on_error) {
        on_error(text);
      }
    }
  }

  static void on_context_state(pa_context* c, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c))) {
      self->report_failure(server_error(c, "audio output stream failed"));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_stream_state(pa_stream* s, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s))) {
      self->report_failure(server_error(self->context, "audio output stream failed"));
    }
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  bool adaptive() const { return opened.max_target_length_ms > opened.target_length_ms; }

  // With the mainloop locked: asks the server for a queue of `ms` (answered asynchronously).
  void set_queue_length(std::uint32_t ms) {
    queue_length_ms = ms;
    queue_changed_us = pa_rtclock_now();
    note_queue_length(ms);
    QueueSettings now = opened;
    now.target_length_ms = ms;
    const pa_buffer_attr attr = buffer_attr(now, bytes_per_ms);
    if (pa_operation* op = pa_stream_set_buffer_attr(stream, &attr, nullptr, nullptr);
        op != nullptr) {
      pa_operation_unref(op);
    }
  }

  static void on_underflow(pa_stream*, void* userdata) {
    g_underflows.fetch_add(1, std::memory_order_relaxed);
    auto* self = static_cast<Impl*>(userdata);
    const pa_usec_t now = pa_rtclock_now();
    // Just after uncorking, the server is still fitting the device's latency to the stream:
    // what runs dry then says nothing about the machine.
    if (now - self->uncorked_us < pa_usec_t{kQueueSettleMs} * PA_USEC_PER_MSEC) {
      return;
    }
    // A lone underflow (a hiccup of the machine) is not worth a longer queue for the next
    // half minute, and each step moves the latency by its length: only one that follows
    // another closely is.
    const bool repeated =
        self->last_underflow_us &&
        now - *self->last_underflow_us <= pa_usec_t{kQueueRepeatMs} * PA_USEC_PER_MSEC;
    self->last_underflow_us = now;
    if (repeated && self->adaptive() && self->queue_length_ms < self->opened.max_target_length_ms) {
      const std::uint32_t longer = std::min(self->queue_length_ms + self->opened.min_request_ms,
                                            self->opened.max_target_length_ms);
      self->silence_owed_bytes += (longer - self->queue_length_ms) * self->bytes_per_ms;
      self->set_queue_length(longer);
    }
  }

  // The server asks for a lengthened queue's extra part at once. It gets silence (the stream
  // has just run dry, so nothing is cut short) rather than audio taken from the caller's
  // buffer, which holds only what its own target needs and would run dry in turn. Returns
  // the bytes written.
  std::size_t write_owed_silence(pa_stream* s, std::size_t nbytes) {
    std::size_t size = std::min(nbytes, silence_owed_bytes);
    size -= size % frame_bytes;
    void* data = nullptr;
    if (size == 0 || pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) {
      return 0;
    }
    size -= size % frame_bytes;
    if (size == 0) {
      pa_stream_cancel_write(s);
      return 0;
    }
    std::memset(data, 0, size);  // silence in both of the server's formats (float, s16)
    if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
      return 0;
    }
    silence_owed_bytes -= size;
    return size;
  }

  // On the mainloop thread, at its first request: real-time scheduling if the queue wants it.
  void ask_thread_priority() {
    thread_priority_asked = true;
    if (!opened.realtime_thread) {
      return;
    }
    sched_param param{};
    param.sched_priority = kStreamThreadPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_RR | SCHED_RESET_ON_FORK, &param) != 0) {
      g_realtime_refusals.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // A calm adaptive queue comes down a step (never below where it started).
  void shorten_queue_if_calm() {
    if (adaptive() && queue_length_ms > opened.target_length_ms &&
        pa_rtclock_now() - queue_changed_us >= pa_usec_t{opened.calm_ms} * PA_USEC_PER_MSEC) {
      set_queue_length(std::max(queue_length_ms - opened.min_request_ms, opened.target_length_ms));
    }
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    if (!self->thread_priority_asked) {
      self->ask_thread_priority();
    }
    self->shorten_queue_if_calm();
    if (self->silence_owed_bytes > 0) {
      nbytes -= self->write_owed_silence(s, nbytes);
    }
    while (nbytes >= self->frame_bytes) {
      void* data = nullptr;
      std::size_t size = nbytes;
      if (pa_stream_begin_write(s, &data, &size) < 0 || data == nullptr) {
        return;
      }
      size -= size % self->frame_bytes;
      if (size == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      const Flow flow = self->fill(data, size);
      if (pa_stream_write(s, data, size, nullptr, 0, PA_SEEK_RELATIVE) < 0) {
        return;
      }
      if (flow == Flow::pause) {
        // Already on the mainloop thread with its lock held: the request is only queued, and
        // a later play() (which must take that lock) is ordered after it.
        if (pa_operation* op = pa_stream_cork(s, 1, nullptr, nullptr); op != nullptr) {
          pa_operation_unref(op);
        }
        return;
      }
      nbytes -= size;
    }
  }

  Flow fill(void* data, std::size_t size) {
    OutputBlock block;
    switch (config.sample_format) {
      case SampleFormat::f32:
        block.f32 = {static_cast<float*>(data), size / sizeof(float)};
        break;
      case SampleFormat::i16:
        block.i16 = {static_cast<std::int16_t*>(data), size / sizeof(std::int16_t)};
        break;
      default:
        block.u16 = {static_cast<std::uint16_t*>(data), size / sizeof(std::uint16_t)};
        break;
    }
    const Flow flow = on_data(block);
    // The server has no unsigned 16-bit format: flipping the sign bit turns offset binary
    // into two's complement in place.
    for (std::uint16_t& sample : block.u16) {
      sample ^= 0x8000U;
    }
    return flow;
  }

  static void on_timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
    auto* self = static_cast<Impl*>(userdata);
    self->timed_out = true;
    pa_threaded_mainloop_signal(self->loop, 0);
  }

  static void on_success(pa_stream*, int, void* userdata) {
    pa_threaded_mainloop_signal(static_cast<Impl*>(userdata)->loop, 0);
  }

  // With the mainloop locked: waits until `done()` or the server timeout.
  template <class Done>
  bool wait_until(Done done) {
    timed_out = false;
    pa_time_event* timer = pa_context_rttime_new(
        context, pa_rtclock_now() + static_cast<pa_usec_t>(kServerTimeoutMs) * PA_USEC_PER_MSEC,
        on_timeout, this);
    while (!done() && !timed_out) {
      pa_threaded_mainloop_wait(loop);
    }
    if (timer != nullptr) {
      pa_threaded_mainloop_get_api(loop)->time_free(timer);
    }
    return done();
  }

  std::expected<void, std::string> connect(const Device& device, const QueueSettings& queue) {
    loop = pa_threaded_mainloop_new();
    if (loop == nullptr) {
      return std::unexpected("audio output stream failed: out of memory");
    }
    pa_threaded_mainloop_set_name(loop, kMainloopThreadName);
    context = pa_context_new(pa_threaded_mainloop_get_api(loop), kPulseClientName);
    if (context == nullptr) {
      return std::unexpected("audio output stream failed: out of memory");
    }
    pa_context_set_state_callback(context, on_context_state, this);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return std::unexpected(server_error(context, "audio server connection failed"));
    }
    pa_threaded_mainloop_lock(loop);
    if (pa_threaded_mainloop_start(loop) < 0) {
      pa_threaded_mainloop_unlock(loop);
      return std::unexpected("audio output stream failed: cannot start the mainloop thread");
    }
    auto result = connect_locked(device, queue);
    pa_threaded_mainloop_unlock(loop);
    return result;
  }

  std::expected<void, std::string> connect_locked(const Device& device,
                                                  const QueueSettings& queue) {
    pa_context* c = context;
    const bool ready = wait_until([c] {
      const pa_context_state_t state = pa_context_get_state(c);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(c) != PA_CONTEXT_READY) {
      return std::unexpected(ready ? server_error(c, "audio server connection failed")
                                   : "audio server connection failed: timed out");
    }

    pa_sample_spec spec{};
    spec.format = config.sample_format == SampleFormat::f32 ? PA_SAMPLE_FLOAT32NE : PA_SAMPLE_S16NE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (pa_sample_spec_valid(&spec) == 0) {
      return std::unexpected("audio output stream failed: invalid stream configuration");
    }
    frame_bytes = pa_frame_size(&spec);
    bytes_per_ms = pa_bytes_per_second(&spec) / 1000;
    opened = queue;
    queue_length_ms = queue.target_length_ms;
    queue_changed_us = pa_rtclock_now();
    if (adaptive()) {
      note_queue_length(queue_length_ms);
    }

    pa_channel_map map;
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream = pa_stream_new(context, kStreamName, &spec, &map);
    if (stream == nullptr) {
      return std::unexpected(server_error(context, "audio output stream failed"));
    }
    pa_stream_set_state_callback(stream, on_stream_state, this);
    pa_stream_set_write_callback(stream, on_write, this);
    pa_stream_set_underflow_callback(stream, on_underflow, this);

    const pa_buffer_attr attr = buffer_attr(queue, bytes_per_ms);
    // DONT_MOVE: when the device goes away the stream fails instead of being moved silently
    // to another device (which would send the phone's audio to the speakers). No automatic
    // timing updates: nothing here reads the stream's clock, and they would ask the server
    // every 1.5 s, corked or not, waking an idle stream's thread for nothing.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE);
    if (queue.adjust_latency) {
      flags = static_cast<pa_stream_flags_t>(flags | PA_STREAM_ADJUST_LATENCY);
    }
    if (pa_stream_connect_playback(stream, device.id.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return std::unexpected(server_error(context, "audio output stream failed"));
    }
    pa_stream* s = stream;
    const bool settled = wait_until([s] {
      const pa_stream_state_t state = pa_stream_get_state(s);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
    if (!settled) {
      return std::unexpected("audio output stream failed: timed out");
    }
    if (pa_stream_get_state(s) != PA_STREAM_READY) {
      return std::unexpected(server_error(context, "audio output stream failed"));
    }
    running = true;
    return {};
  }
};

OutputStream::OutputStream(std::unique_ptr<Impl> impl, StreamConfig config)
    : impl_(std::move(impl)), config_(config) {}

OutputStream::~OutputStream() = default;

std::expected<std::unique_ptr<OutputStream>, std::string> OutputStream::build(
    const Device& device, const StreamConfig& config, DataCallback on_data, ErrorCallback on_error,
    std::optional<QueueSettings> queue) {
  if (config.sample_format != SampleFormat::f32 && config.sample_format != SampleFormat::i16 &&
      config.sample_format != SampleFormat::u16) {
    return std::unexpected("audio output stream failed: unsupported sample format " +
                           std::string(sample_format_name(config.sample_format)));
  }
  if (!on_data) {
    return std::unexpected("audio output stream failed: no data callback");
  }
  auto impl = std::make_unique<Impl>();
  impl->config = config;
  impl->on_data = std::move(on_data);
  impl->on_error = std::move(on_error);
  if (auto connected = impl->connect(device, queue.value_or(default_queue())); !connected) {
    return std::unexpected(connected.error());
  }
  return std::unique_ptr<OutputStream>(new OutputStream(std::move(impl), config));
}

std::uint32_t OutputStream::queue_length_ms() const {
  Impl& impl = *impl_;
  pa_threaded_mainloop_lock(impl.loop);
  const pa_buffer_attr* attr = pa_stream_get_buffer_attr(impl.stream);
  const std::uint32_t ms = attr != nullptr && impl.bytes_per_ms > 0
                               ? static_cast<std::uint32_t>(attr->tlength / impl.bytes_per_ms)
                               : 0;
  pa_threaded_mainloop_unlock(impl.loop);
  return ms;
}

std::expected<void, std::string> OutputStream::play() {
  Impl& impl = *impl_;
  pa_threaded_mainloop_lock(impl.loop);
  pa_operation* op = pa_stream_cork(impl.stream, 0, Impl::on_success, &impl);
  bool done = false;
  if (op != nullptr) {
    done = impl.wait_until([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; }) &&
           pa_operation_get_state(op) == PA_OPERATION_DONE;
    if (!done) {
      pa_operation_cancel(op);
    }
    pa_operation_unref(op);
  }
  std::string error;
  if (!done) {
    error = server_error(impl.context, "starting the audio output stream failed");
  } else {
    impl.uncorked_us = pa_rtclock_now();
  }
  pa_threaded_mainloop_unlock(impl.loop);
  if (!done) {
    return std::unexpected(error);
  }
  return {};
}

}  // namespace voxt::audio_output
