// The cost of one camera frame in the virtual camera output, for a 540 × 960 photo-like JPEG at
// quality 85: the whole push_jpeg (decode, convert, publish into the frame file), the decode
// alone (the floor), the conversion alone, and libyuv's RGB-to-NV12 road for the same decoded
// image as a reference (RAWToI420, then the chroma planes interleaved; libyuv has no direct
// packed-RGB-to-NV12 call).
#include <benchmark/benchmark.h>
#include <libyuv.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <vector>

#include "voxt_virtual_camera/frame_file_backend.hpp"
#include "voxt_virtual_camera/jpeg_codec.hpp"
#include "voxt_virtual_camera/nv12.hpp"

namespace {

using namespace voxt::camera;

constexpr int kWidth = 540;
constexpr int kHeight = 960;

// Something with the statistics of a photo: smooth shading, a few edges and textures, and
// sensor-like noise, so that the JPEG is neither trivially flat nor pure noise.
std::vector<std::uint8_t> photo_like_rgb() {
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  std::mt19937 random(42);
  std::normal_distribution<float> noise(0.0F, 4.0F);
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      const float sky = 1.0F - static_cast<float>(y) / kHeight;
      const float u = static_cast<float>(x) / kWidth;
      const float v = static_cast<float>(y) / kHeight;
      const float face = std::exp(-((u - 0.5F) * (u - 0.5F) * 18 + (v - 0.45F) * (v - 0.45F) * 10));
      const float texture = 20.0F * std::sin(x * 0.21F) * std::sin(y * 0.13F + x * 0.02F);
      const bool shelf = (y / 90) % 3 == 0 && x > 380;
      float r = 60 + 120 * sky + 110 * face + texture + noise(random);
      float g = 80 + 90 * sky + 70 * face + 0.5F * texture + noise(random);
      float b = 120 + 110 * sky + 40 * face - 0.5F * texture + noise(random);
      if (shelf) {
        r = 140 + noise(random);
        g = 90 + noise(random);
        b = 40 + noise(random);
      }
      std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * kWidth + x) * 3;
      p[0] = static_cast<std::uint8_t>(std::clamp(r, 0.0F, 255.0F));
      p[1] = static_cast<std::uint8_t>(std::clamp(g, 0.0F, 255.0F));
      p[2] = static_cast<std::uint8_t>(std::clamp(b, 0.0F, 255.0F));
    }
  }
  return rgb;
}

const std::vector<std::uint8_t>& photo_jpeg() {
  static const std::vector<std::uint8_t> jpeg = [] {
    auto encoder = JpegEncoder::create();
    return encoder->encode_rgb(photo_like_rgb(), kWidth, kHeight, 85).value();
  }();
  return jpeg;
}

const std::vector<std::uint8_t>& decoded_photo() {
  static const std::vector<std::uint8_t> rgb = [] {
    auto decoder = JpegDecoder::create();
    std::vector<std::uint8_t> out(static_cast<std::size_t>(kWidth) * kHeight * 3);
    (void)decoder->decode_rgb(photo_jpeg(), out, kWidth, kHeight);
    return out;
  }();
  return rgb;
}

void BM_PushJpeg(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("voxt-camera-bench-" + std::to_string(::getpid()));
  auto backend = FrameFileBackend::create(FrameFileLocation{dir / kFrameFileName, true}).value();
  const auto& jpeg = photo_jpeg();
  for (auto _ : state) {
    if (auto pushed = backend.push_jpeg(jpeg); !pushed) {
      state.SkipWithError(pushed.error().c_str());
      break;
    }
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PushJpeg)->Unit(benchmark::kMillisecond);

void BM_DecodeOnly(benchmark::State& state) {
  auto decoder = JpegDecoder::create().value();
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kWidth) * kHeight * 3);
  const auto& jpeg = photo_jpeg();
  for (auto _ : state) {
    const auto info = decoder.read_header(jpeg);
    benchmark::DoNotOptimize(decoder.decode_rgb(jpeg, rgb, info->width, info->height));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMillisecond);

void BM_ConvertOnly(benchmark::State& state) {
  const auto& rgb = decoded_photo();
  std::vector<std::uint8_t> nv12(nv12_size(kWidth, kHeight));
  for (auto _ : state) {
    rgb_to_nv12(rgb, kWidth, kHeight, nv12);
    benchmark::DoNotOptimize(nv12.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_ConvertOnly)->Unit(benchmark::kMicrosecond);

void BM_LibyuvRgbToNv12(benchmark::State& state) {
  const auto& rgb = decoded_photo();
  std::vector<std::uint8_t> y(static_cast<std::size_t>(kWidth) * kHeight);
  std::vector<std::uint8_t> u(static_cast<std::size_t>(kWidth / 2) * (kHeight / 2));
  std::vector<std::uint8_t> v(u.size());
  std::vector<std::uint8_t> uv(u.size() * 2);
  for (auto _ : state) {
    // "RAW" is libyuv's name for R, G, B byte order.
    libyuv::RAWToI420(rgb.data(), kWidth * 3, y.data(), kWidth, u.data(), kWidth / 2, v.data(),
                      kWidth / 2, kWidth, kHeight);
    libyuv::MergeUVPlane(u.data(), kWidth / 2, v.data(), kWidth / 2, uv.data(), kWidth, kWidth / 2,
                         kHeight / 2);
    benchmark::DoNotOptimize(uv.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LibyuvRgbToNv12)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
