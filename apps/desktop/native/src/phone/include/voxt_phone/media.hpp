// What a phone sends (voxtrel-phone, the desktop program's phone role, the latency tools),
// without any I/O: generated audio (tone, click train), WAV files turned into 48 kHz mono, the
// pacing that simulates a bad network, and the camera test pattern.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace voxt::phone {

// Sources deliver the block format of voxt_media_format/block_format.hpp (48 kHz mono, 10 ms
// frames); the peak of a frame is voxt_media_format/pcm16.hpp's.

// dBFS to a linear amplitude (0 dBFS is 1.0).
float db_to_amplitude(float db);

// One frame of mono samples at a time; false once the source has nothing more.
class AudioSource {
 public:
  virtual ~AudioSource() = default;
  virtual std::expected<bool, std::string> read(std::span<std::int16_t> frame) = 0;
  // A source that waits for real time itself (a microphone); the others are paced by the caller.
  virtual bool paced() const { return false; }
  virtual std::string describe() const = 0;
};

class ToneSource final : public AudioSource {
 public:
  ToneSource(float frequency_hz, float amplitude);
  std::expected<bool, std::string> read(std::span<std::int16_t> frame) override;
  std::string describe() const override;

 private:
  float frequency_hz_;
  float amplitude_;
  double phase_ = 0.0;  // in cycles, kept below 1
};

// Rectangular clicks of `click_ms` at the start of every period, silence between: the onsets
// fall on exact sample counts, which a latency meter can find again on the other side.
class ClickSource final : public AudioSource {
 public:
  ClickSource(std::uint32_t period_ms, float click_ms, float amplitude);
  std::expected<bool, std::string> read(std::span<std::int16_t> frame) override;
  std::string describe() const override;

 private:
  std::uint64_t period_samples_;
  std::uint64_t click_samples_;
  std::int16_t level_;
  std::uint32_t period_ms_;
  std::uint64_t position_ = 0;
};

// Decoded audio: mono float samples in -1..1 at `sample_rate`.
struct DecodedAudio {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;  // of the file, before mixing down
  std::vector<float> mono;
};

// RIFF WAVE with PCM 8/16/24/32-bit or IEEE float 32/64-bit samples (plain or extensible
// format), any channel count (averaged to mono). Never reads past the input.
std::expected<DecodedAudio, std::string> decode_wav(std::span<const std::uint8_t> bytes);

// Linear interpolation to `to_rate`.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate);

class SampleSource final : public AudioSource {
 public:
  // 48 kHz samples; `loop` starts again at the end, otherwise the last frame is padded with
  // silence and the source ends.
  SampleSource(std::vector<std::int16_t> samples, bool loop, std::string description);
  std::expected<bool, std::string> read(std::span<std::int16_t> frame) override;
  std::string describe() const override { return description_; }

 private:
  std::vector<std::int16_t> samples_;
  bool loop_;
  std::string description_;
  std::size_t position_ = 0;
};

// Float -1..1 to 16-bit with clipping, times `gain`.
std::vector<std::int16_t> to_pcm16(std::span<const float> samples, float gain);

// When each frame may leave, to imitate a poor network that the lab cannot simulate: every
// frame is held back by a random 0..jitter ms, and every `stall_every_ms` the stream stops for
// `stall_ms`, after which the held frames go out in a burst. Order is always kept.
struct ShaperOptions {
  std::uint32_t jitter_ms = 0;
  std::uint32_t stall_every_ms = 0;
  std::uint32_t stall_ms = 0;
  std::uint64_t seed = 1;
};

class NetworkShaper {
 public:
  explicit NetworkShaper(ShaperOptions options);
  // `captured_ms` counts from the start of the stream; so does the result.
  std::uint64_t release_at(std::uint64_t captured_ms);

 private:
  ShaperOptions options_;
  std::mt19937_64 random_;
  std::uint64_t last_release_ = 0;
};

// The moving test pattern of `send-video --pattern`: colour bars that scroll, a square that
// travels, a grey ramp, and the frame number in large digits, so that a picture on the other side
// shows at a glance that frames arrive, in order and in colour.
inline constexpr int kPatternWidth = 540;
inline constexpr int kPatternHeight = 960;
// Draws frame `index` into `rgb` (kPatternWidth × kPatternHeight × 3 bytes, packed RGB).
void draw_test_pattern(std::uint64_t index, std::span<std::uint8_t> rgb);

// Width and height from the first start-of-frame marker of a JPEG image; nothing when the
// bytes are not a JPEG image or end before one.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_dimensions(
    std::span<const std::uint8_t> bytes);

}  // namespace voxt::phone
