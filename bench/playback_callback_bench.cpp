// Cost of one 10 ms output callback of a playback engine with jitter control: 48 kHz mono
// source audio rendered into a stereo float device at 48 kHz (no resampling) and at 44.1 kHz
// (linear resampling), with the two locks the real callback takes.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <mutex>
#include <numbers>
#include <vector>

#include "voxt_playback/output_render.hpp"

namespace {

using namespace voxt::playback;

constexpr std::uint32_t kSourceRate = 48'000;
constexpr std::size_t kSourceBlock = kSourceRate / 100;  // 10 ms

std::vector<std::uint8_t> tone_payload() {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < kSourceBlock; ++i) {
    const auto v =
        static_cast<std::int16_t>(8'000.0 * std::sin(2.0 * std::numbers::pi * 1'000.0 *
                                                     static_cast<double>(i) / kSourceRate));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) & 0xFFU));
    out.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(v) >> 8));
  }
  return out;
}

struct Engine {
  explicit Engine(std::uint32_t output_rate) : buffer(kJitterBufferCapacity) {
    state.output_channels = 2;
    state.output_sample_rate = output_rate;
    out.resize(static_cast<std::size_t>(output_rate / 100) * 2);
    snapshot.sample_rate = kSourceRate;
    snapshot.started = true;
  }
  void callback() {
    std::lock_guard buffer_lock(buffer_mutex);
    std::lock_guard snapshot_lock(snapshot_mutex);
    render_output(buffer, snapshot, state, std::span<float>(out));
  }
  void enqueue(const std::vector<std::uint8_t>& payload) {
    std::lock_guard buffer_lock(buffer_mutex);
    std::lock_guard snapshot_lock(snapshot_mutex);
    write_pcm16(buffer, snapshot, payload, kSourceRate, 1, 1.6F);
  }

  std::mutex buffer_mutex;
  SampleRingBuffer buffer;
  std::mutex snapshot_mutex;
  PlaybackSnapshot snapshot;
  OutputCallbackState state;
  std::vector<float> out;
};

// The callback alone; the buffer is topped up to 2,500 samples (between target and soft limit)
// outside the timed region.
void BM_OutputCallback(benchmark::State& bench) {
  Engine engine(static_cast<std::uint32_t>(bench.range(0)));
  const auto payload = tone_payload();
  for (auto _ : bench) {
    bench.PauseTiming();
    while (engine.buffer.count() < 2'500) {
      engine.enqueue(payload);
    }
    bench.ResumeTiming();
    engine.callback();
    benchmark::DoNotOptimize(engine.out.data());
  }
  bench.counters["frames"] = static_cast<double>(engine.out.size() / 2);
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(engine.out.size() / 2));
}
BENCHMARK(BM_OutputCallback)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

// Steady state of a stream: one 10 ms enqueue and one 10 ms callback.
void BM_EnqueueAndCallback(benchmark::State& bench) {
  Engine engine(static_cast<std::uint32_t>(bench.range(0)));
  const auto payload = tone_payload();
  for (int i = 0; i < 5; ++i) {
    engine.enqueue(payload);
  }
  for (auto _ : bench) {
    engine.enqueue(payload);
    engine.callback();
    benchmark::DoNotOptimize(engine.out.data());
  }
}
BENCHMARK(BM_EnqueueAndCallback)->Arg(48'000)->Arg(44'100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
