// Audio frame parsing throughput next to a plain memcpy of the same bytes (the floor any
// receive path pays once), and the cost of one spectrum telemetry refresh.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <variant>
#include <vector>

#include "voxt_audio_runtime/audio_runtime.hpp"
#include "voxt_audio_runtime/audio_spectrum.hpp"
#include "voxt_audio_runtime/levels.hpp"
#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/pcm16.hpp"
#include "voxt_net/media_peer.hpp"
#include "voxt_protocol/types.hpp"

namespace {

using namespace voxt::audio;

std::vector<std::uint8_t> tone(std::size_t frames, std::uint16_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(frames * channels * 2);
  for (std::size_t n = 0; n < frames; ++n) {
    const double value = 0.5 * std::sin(2.0 * std::numbers::pi * 997.0 * n / 48'000.0);
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(value * 32767));
    for (std::uint16_t c = 0; c < channels; ++c) {
      out.push_back(static_cast<std::uint8_t>(bits & 0xFF));
      out.push_back(static_cast<std::uint8_t>(bits >> 8));
    }
  }
  return out;
}

// About 1 MiB of consecutive frames whose payload is `payload_bytes` long.
std::vector<std::uint8_t> frame_stream(std::size_t payload_bytes) {
  const auto payload = tone(payload_bytes / 2, 1);
  std::vector<std::uint8_t> stream;
  AudioFrameHeader header;
  header.sample_rate = 48'000;
  for (std::uint64_t sequence = 1; stream.size() < (1U << 20); ++sequence) {
    header.sequence = sequence;
    header.timestamp_ms = sequence * 10;
    (void)append_audio_frame(stream, header, payload);
  }
  return stream;
}

// Arg: payload bytes per frame (960 = 10 ms of 48 kHz mono, the phone's chunk).
void BM_ParseFrames(benchmark::State& state) {
  const auto stream = frame_stream(static_cast<std::size_t>(state.range(0)));
  std::uint64_t frames = 0;
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    std::uint64_t sequence_sum = 0;
    while (true) {
      const auto parsed = parse_audio_frame(rest);
      const auto* frame = std::get_if<ParsedAudioFrame>(&parsed);
      if (frame == nullptr) {
        break;
      }
      sequence_sum += frame->header.sequence + frame->payload.size();
      rest = rest.subspan(frame->consumed);
      ++frames;
    }
    benchmark::DoNotOptimize(sequence_sum);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseFrames)->Arg(960)->Arg(3840)->Arg(16'384);

// Parsing plus the per-frame peak measurement of the receive path: this one reads every
// payload byte, as delivery does.
void BM_ParseFramesAndMeasurePeak(benchmark::State& state) {
  const auto stream = frame_stream(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::span<const std::uint8_t> rest(stream);
    float loudest = 0.0F;
    while (true) {
      const auto parsed = parse_audio_frame(rest);
      const auto* frame = std::get_if<ParsedAudioFrame>(&parsed);
      if (frame == nullptr) {
        break;
      }
      loudest = std::max(loudest, measured_peak_level(frame->payload, frame->header.channels));
      rest = rest.subspan(frame->consumed);
    }
    benchmark::DoNotOptimize(loudest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_ParseFramesAndMeasurePeak)->Arg(960)->Arg(3840)->Arg(16'384);

void BM_MemcpySameBytes(benchmark::State& state) {
  const auto stream = frame_stream(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> copy(stream.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), stream.data(), stream.size());
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(copy.data());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}
BENCHMARK(BM_MemcpySameBytes)->Arg(960)->Arg(3840)->Arg(16'384);

// One spectrum analysis. Args: mono frames in the payload, channels.
void BM_SpectrumAnalyze(benchmark::State& state) {
  const auto payload =
      tone(static_cast<std::size_t>(state.range(0)), static_cast<std::uint16_t>(state.range(1)));
  SpectrumAnalyzer analyzer;
  for (auto _ : state) {
    auto result = analyzer.analyze(payload, 48'000, static_cast<std::uint16_t>(state.range(1)));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SpectrumAnalyze)->Args({480, 1})->Args({512, 1})->Args({1024, 2});

// The runtime's refresh as the send and receive paths call it, every call due (timestamps
// 80 ms apart), so each iteration is one full refresh of the status record.
void BM_TelemetryRefresh(benchmark::State& state) {
  auto runtime = AudioRuntime::create(
      voxt::protocol::mobile_device("bench", "Bench", voxt::protocol::DevicePlatform::Linux),
      voxt::net::make_media_peer_address());
  if (!runtime) {
    state.SkipWithError(runtime.error().c_str());
    return;
  }
  const auto payload = tone(480, 1);
  std::uint64_t timestamp = 1;
  for (auto _ : state) {
    runtime->maybe_refresh_telemetry(payload, 48'000, 1, timestamp);
    timestamp += kSpectrumRefreshIntervalMs;
  }
  benchmark::DoNotOptimize(runtime->base_status().dominant_frequency_hz);
}
BENCHMARK(BM_TelemetryRefresh);

}  // namespace

BENCHMARK_MAIN();
