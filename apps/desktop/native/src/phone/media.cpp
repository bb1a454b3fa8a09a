/*
 * Generates or decodes the audio a phone sends, times its frames and reads picture sizes out of
 * JPEG headers, all on memory the caller supplies. A WAV file passes through decoding to mono
 * floats, linear resampling and conversion to 16-bit before a sample source hands it out frame by
 * frame. The tone and click sources compute their samples directly. Sources and the shaper keep
 * their position between calls without any locking, so each instance should be driven by one
 * thread, in stream order.
 */
#include "voxt_phone/media.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numbers>

#include "voxt_media_format/block_format.hpp"
#include "voxt_media_format/little_endian.hpp"

namespace voxt::phone {

namespace {

using media_format::get_le;

constexpr std::uint16_t kWaveFormatPcm = 1;
constexpr std::uint16_t kWaveFormatFloat = 3;
constexpr std::uint16_t kWaveFormatExtensible = 0xFFFE;

// This and the two helpers below do no bounds check; the caller must have made sure that the bytes
// from `at` on exist.
std::uint16_t u16_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return get_le<std::uint16_t>(&bytes[at]);
}
std::uint32_t u32_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  return get_le<std::uint32_t>(&bytes[at]);
}
bool tag_at(std::span<const std::uint8_t> bytes, std::size_t at, const char (&tag)[5]) {
  return std::memcmp(bytes.data() + at, tag, 4) == 0;
}

// One sample of the given encoding as -1..1.
float sample_at(const std::uint8_t* p, std::uint16_t format, std::uint16_t bits) {
  if (format == kWaveFormatFloat) {
    if (bits == 32) {
      const auto value = std::bit_cast<float>(get_le<std::uint32_t>(p));
      // NaN or infinity becomes silence, since one such sample would otherwise spoil the average
      // over all channels of its frame.
      return std::isfinite(value) ? value : 0.0F;
    }
    const auto value = std::bit_cast<double>(get_le<std::uint64_t>(p));
    return std::isfinite(value) ? static_cast<float>(value) : 0.0F;
  }
  switch (bits) {
    case 8:
      // 8-bit WAVE samples are unsigned with silence at 128: 0 gives -1, 128 gives 0 and 255 gives
      // about 0.99. The wider integer formats are signed.
      return (static_cast<float>(p[0]) - 128.0F) / 128.0F;
    case 16:
      return static_cast<float>(static_cast<std::int16_t>(get_le<std::uint16_t>(p))) / 32768.0F;
    case 24: {
      std::int32_t value = p[0] | (p[1] << 8) | (p[2] << 16);
      // Extends the 24-bit sign by hand: bytes FF FF FF read as 0xFFFFFF, and subtracting
      // 0x1000000 gives -1.
      if ((value & 0x800000) != 0) {
        value -= 0x1000000;
      }
      return static_cast<float>(value) / 8388608.0F;
    }
    // Only 32-bit PCM gets here, because decode_wav rejects other widths before it calls this.
    default: {
      const auto value = static_cast<std::int32_t>(get_le<std::uint32_t>(p));
      return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    }
  }
}

}  // namespace

// Amplitude rather than power, hence the 20: -20 dB gives 0.1.
float db_to_amplitude(float db) {
  return std::pow(10.0F, db / 20.0F);
}

ToneSource::ToneSource(float frequency_hz, float amplitude)
    : frequency_hz_(frequency_hz), amplitude_(std::clamp(amplitude, 0.0F, 1.0F)) {}

// Never ends. The phase carries over from frame to frame so that the wave has no jump at the
// joins; at 1000 Hz the step is 1/48 cycle, one full wave in 48 samples.
std::expected<bool, std::string> ToneSource::read(std::span<std::int16_t> frame) {
  const double step = static_cast<double>(frequency_hz_) / audio::kBlockSampleRate;
  for (auto& sample : frame) {
    const double value = amplitude_ * std::sin(2.0 * std::numbers::pi * phase_);
    sample = static_cast<std::int16_t>(std::lround(value * 32767.0));
    phase_ += step;
    // Keeping only the fraction stops the phase from growing, which would cost precision in a long
    // stream.
    phase_ -= std::floor(phase_);
  }
  return true;
}

std::string ToneSource::describe() const {
  return "tone " + std::to_string(static_cast<int>(std::lround(frequency_hz_))) + " Hz";
}

// Turns times into sample counts at 48 kHz: 500 ms is 24000 samples, a 1 ms click 48. Both are at
// least 1, so a zero period can't cause a modulo by zero in read() and a very short click is still
// heard.
ClickSource::ClickSource(std::uint32_t period_ms, float click_ms, float amplitude)
    : period_samples_(
          std::max<std::uint64_t>(1, std::uint64_t{period_ms} * audio::kBlockSampleRate / 1000)),
      click_samples_(std::max<std::uint64_t>(
          1, static_cast<std::uint64_t>(
                 std::lround(std::max(click_ms, 0.0F) * audio::kBlockSampleRate / 1000)))),
      level_(static_cast<std::int16_t>(std::lround(std::clamp(amplitude, 0.0F, 1.0F) * 32767.0F))),
      period_ms_(period_ms) {}

// The position counts samples over the whole stream, so a click may start in one frame and finish
// in the next.
std::expected<bool, std::string> ClickSource::read(std::span<std::int16_t> frame) {
  for (auto& sample : frame) {
    sample = (position_ % period_samples_) < click_samples_ ? level_ : std::int16_t{0};
    ++position_;
  }
  return true;
}

std::string ClickSource::describe() const {
  return "clicks every " + std::to_string(period_ms_) + " ms";
}

std::expected<DecodedAudio, std::string> decode_wav(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 12 || !tag_at(bytes, 0, "RIFF") || !tag_at(bytes, 8, "WAVE")) {
    return std::unexpected("not a RIFF WAVE file");
  }
  std::optional<std::span<const std::uint8_t>> format_chunk;
  std::optional<std::span<const std::uint8_t>> data_chunk;
  std::size_t at = 12;
  // Walks the chunks in whatever order they come, skipping unknown ones, and stops once it has
  // both. Each needs 8 bytes of header: a tag and a size.
  while (at + 8 <= bytes.size() && !(format_chunk && data_chunk)) {
    const auto size = u32_at(bytes, at + 4);
    const std::size_t body = at + 8;
    // A truncated data chunk (recording cut short) still holds usable samples.
    const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
    const auto chunk = bytes.subspan(body, available);
    if (tag_at(bytes, at, "fmt ")) {
      format_chunk = chunk;
    } else if (tag_at(bytes, at, "data")) {
      data_chunk = chunk;
    }
    // The padding byte may put `at` one past the end of the input; the loop condition then ends
    // the walk.
    at = body + available + (available % 2);  // chunks are padded to even sizes
  }
  if (!format_chunk || format_chunk->size() < 16) {
    return std::unexpected("WAVE file has no format chunk");
  }
  if (!data_chunk) {
    return std::unexpected("WAVE file has no data chunk");
  }
  const auto fmt = *format_chunk;
  std::uint16_t format = u16_at(fmt, 0);
  const std::uint16_t channels = u16_at(fmt, 2);
  const std::uint32_t rate = u32_at(fmt, 4);
  const std::uint16_t bits = u16_at(fmt, 14);
  if (format == kWaveFormatExtensible) {
    if (fmt.size() < 26) {
      return std::unexpected("WAVE extensible format chunk is too short");
    }
    format = u16_at(fmt, 24);  // first two bytes of the sub-format GUID
  }
  // Besides refusing unknown encodings, this keeps `bits` to whole, nonzero bytes, which the frame
  // size below and sample_at rely on.
  const bool pcm =
      format == kWaveFormatPcm && (bits == 8 || bits == 16 || bits == 24 || bits == 32);
  const bool floating = format == kWaveFormatFloat && (bits == 32 || bits == 64);
  if (!pcm && !floating) {
    return std::unexpected("unsupported WAVE encoding (format " + std::to_string(format) + ", " +
                           std::to_string(bits) + " bits)");
  }
  if (channels == 0 || rate == 0) {
    return std::unexpected("WAVE file declares no channels or no sample rate");
  }
  const std::size_t frame_bytes = std::size_t{channels} * (bits / 8);
  // The division drops an incomplete last frame, so the loop stays inside the chunk. Stereo 16-bit
  // has 4 bytes a frame, so 1002 bytes give 250 frames.
  const std::size_t frames = data_chunk->size() / frame_bytes;
  DecodedAudio audio;
  audio.sample_rate = rate;
  audio.channels = channels;
  audio.mono.resize(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    float sum = 0;
    const auto* frame = data_chunk->data() + i * frame_bytes;
    for (std::uint16_t c = 0; c < channels; ++c) {
      sum += sample_at(frame + std::size_t{c} * (bits / 8), format, bits);
    }
    audio.mono[i] = sum / static_cast<float>(channels);
  }
  return audio;
}

// Each output sample is a blend of the two inputs around its position. From 44100 to 48000 Hz, 441
// samples become 480 at a step of 0.91875, so output 1 is 8% of input 0 and 92% of input 1. There
// is no low-pass filter, so lowering the rate can fold high tones into the result.
std::vector<float> resample_linear(std::span<const float> samples, std::uint32_t from_rate,
                                   std::uint32_t to_rate) {
  if (from_rate == to_rate || samples.empty() || from_rate == 0) {
    return {samples.begin(), samples.end()};
  }
  const auto count =
      static_cast<std::size_t>(static_cast<double>(samples.size()) * to_rate / from_rate);
  std::vector<float> out(count);
  const double step = static_cast<double>(from_rate) / to_rate;
  for (std::size_t i = 0; i < count; ++i) {
    const double position = static_cast<double>(i) * step;
    const auto index = static_cast<std::size_t>(position);
    const double fraction = position - static_cast<double>(index);
    // Both indexes are held to the last sample, which has no right-hand neighbour and is simply
    // repeated.
    const float a = samples[std::min(index, samples.size() - 1)];
    const float b = samples[std::min(index + 1, samples.size() - 1)];
    out[i] = static_cast<float>(a + (b - a) * fraction);
  }
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples, float gain) {
  std::vector<std::int16_t> out(samples.size());
  std::ranges::transform(samples, out.begin(), [gain](float value) {
    // Clamping comes before the conversion because a value beyond 16 bits would not fit. Scaling
    // by 32767 maps -1 to -32767, so -32768 does not occur.
    return static_cast<std::int16_t>(std::lround(std::clamp(value * gain, -1.0F, 1.0F) * 32767.0F));
  });
  return out;
}

SampleSource::SampleSource(std::vector<std::int16_t> samples, bool loop, std::string description)
    : samples_(std::move(samples)), loop_(loop), description_(std::move(description)) {}

// A partly filled last frame still returns true; the false comes with the call after it. An empty
// clip ends at once even when looping.
std::expected<bool, std::string> SampleSource::read(std::span<std::int16_t> frame) {
  if (position_ >= samples_.size() && (!loop_ || samples_.empty())) {
    return false;
  }
  for (auto& sample : frame) {
    if (position_ >= samples_.size()) {
      if (!loop_ || samples_.empty()) {
        sample = 0;
        continue;
      }
      // The wrap happens inside the frame, so a loop has no gap, and a clip shorter than a frame
      // repeats within it.
      position_ = 0;
    }
    sample = samples_[position_++];
  }
  return true;
}

NetworkShaper::NetworkShaper(ShaperOptions options) : options_(options), random_(options.seed) {}

// Depends on the previous result, so call it once per frame, in capture order. The same seed and
// options give the same delays.
std::uint64_t NetworkShaper::release_at(std::uint64_t captured_ms) {
  std::uint64_t release = captured_ms;
  if (options_.jitter_ms > 0) {
    // The + 1 makes the full jitter value itself possible.
    release += random_() % (std::uint64_t{options_.jitter_ms} + 1);
  }
  if (options_.stall_every_ms > 0 && options_.stall_ms > 0) {
    const std::uint64_t period = captured_ms / options_.stall_every_ms;
    const std::uint64_t stall_start = period * options_.stall_every_ms;
    // With a stall of 300 ms every 5000, a frame captured at 5100 falls in period 1, 100 ms into
    // the stall, and waits until at least 5300. Period 0 is left out so that the stream does not
    // begin with a stall.
    if (period >= 1 && captured_ms - stall_start < options_.stall_ms) {
      release = std::max(release, stall_start + options_.stall_ms);
    }
  }
  // Keeps a lucky frame from overtaking: if the last one leaves at 130 and this one draws 115, it
  // leaves at 130 too.
  release = std::max(release, last_release_);
  last_release_ = release;
  return release;
}

// Hops from marker to marker by their lengths without decoding anything, so the start of a file is
// enough if it reaches the frame header.
std::optional<std::pair<std::uint16_t, std::uint16_t>> jpeg_dimensions(
    std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4 || bytes[0] != 0xFF || bytes[1] != 0xD8) {
    return std::nullopt;
  }
  std::size_t at = 2;
  while (at + 4 <= bytes.size()) {
    if (bytes[at] != 0xFF) {
      return std::nullopt;
    }
    const std::uint8_t marker = bytes[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0xD8 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      at += 2;  // markers without a length
      continue;
    }
    if (marker == 0xD9 || marker == 0xDA) {
      return std::nullopt;  // image data begins before any frame header
    }
    const std::size_t length = (std::size_t{bytes[at + 2]} << 8) | bytes[at + 3];
    // The length counts its own two bytes, so a smaller value is malformed.
    if (length < 2) {
      return std::nullopt;
    }
    // C4, C8 and CC lie in the same range but are not frame headers: they mark Huffman tables, a
    // reserved code and arithmetic-coding conditioning.
    const bool start_of_frame =
        marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (start_of_frame) {
      // The size ends 9 bytes after the marker starts: marker 2, length 2, precision 1, height 2,
      // width 2. The loop has checked only the first 4.
      if (length < 7 || at + 9 > bytes.size()) {
        return std::nullopt;
      }
      // JPEG stores height before width; the pair returned is the other way round.
      const auto height = static_cast<std::uint16_t>((bytes[at + 5] << 8) | bytes[at + 6]);
      const auto width = static_cast<std::uint16_t>((bytes[at + 7] << 8) | bytes[at + 8]);
      return std::pair{width, height};
    }
    at += 2 + length;
  }
  return std::nullopt;
}

}  // namespace voxt::phone
