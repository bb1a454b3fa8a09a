// The audio frame format of the TCP audio stream, written by the phone and read by the desktop.
// Both ends use these functions so the byte layout lives in one place. No sockets here: the
// parser works on any byte span, which keeps it fuzzable.
//
//   offset size field
//        0    4 magic "VXAF"
//        4    1 version (1)
//        5    1 codec (1 = signed 16-bit little-endian PCM)
//        6    1 channels (1..255)
//        7    1 reserved (0)
//        8    4 sample rate, Hz
//       12    8 sequence
//       20    8 timestamp, ms
//       28    4 peak level, f32
//       32    4 payload length, bytes
//       36    n payload: interleaved 16-bit samples
// All multi-byte fields are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace voxt::audio {

inline constexpr std::array<std::uint8_t, 4> kAudioFrameMagic = {'V', 'X', 'A', 'F'};
inline constexpr std::size_t kAudioFrameHeaderSize = 36;
inline constexpr std::uint8_t kAudioFrameVersion = 1;
inline constexpr std::uint8_t kAudioCodecPcm16le = 1;
// Largest payload the reader accepts; a bigger announced length is a protocol error.
inline constexpr std::uint32_t kMaxAudioPayloadBytes = 1'048'576;
// Sample rates a reader plays; frames with other rates are skipped.
inline constexpr std::uint32_t kMinAudioSampleRate = 8'000;
inline constexpr std::uint32_t kMaxAudioSampleRate = 384'000;
// One maximal frame, header included: the receive buffer never needs to hold more.
inline constexpr std::size_t kMaxAudioReceiveBufferBytes =
    kAudioFrameHeaderSize + kMaxAudioPayloadBytes;

// Header fields after the magic. The writer's defaults are the only values a reader decodes.
struct AudioFrameHeader {
  std::uint8_t version = kAudioFrameVersion;
  std::uint8_t codec = kAudioCodecPcm16le;
  std::uint8_t channels = 1;
  std::uint8_t reserved = 0;
  std::uint32_t sample_rate = 0;
  std::uint64_t sequence = 0;
  std::uint64_t timestamp_ms = 0;
  float peak_level = 0.0F;
  std::uint32_t payload_length = 0;
};

std::array<std::uint8_t, kAudioFrameHeaderSize> encode_audio_frame_header(
    const AudioFrameHeader& header);

// Appends header and payload to `out`; the header's payload_length is taken from `payload`.
// Fails only when the payload length does not fit the 32-bit length field.
std::expected<void, std::string> append_audio_frame(std::vector<std::uint8_t>& out,
                                                    AudioFrameHeader header,
                                                    std::span<const std::uint8_t> payload);

// A complete frame at the start of the input. `payload` points into the parsed input.
struct ParsedAudioFrame {
  AudioFrameHeader header;
  std::span<const std::uint8_t> payload;
  std::size_t consumed = 0;  // header plus payload
};

// The input holds only part of a frame; `needed` is the total byte count the frame requires
// as far as it is known (36 until the header is complete). A bad magic or length is only
// judged once the whole header is there.
struct AudioFrameNeedMore {
  std::size_t needed = 0;
};

// Errors after which the stream cannot be resynchronised.
enum class AudioFrameError { bad_magic, payload_too_large };

using AudioFrameParse = std::variant<ParsedAudioFrame, AudioFrameNeedMore, AudioFrameError>;

// Parses one frame from the front of `input`, never reading past it.
AudioFrameParse parse_audio_frame(std::span<const std::uint8_t> input);

// Why a well-framed frame cannot be played (unknown version or codec, zero channels, a sample
// rate outside 8,000..384,000 Hz); such a
// frame is skipped and the stream goes on. Success when the frame is playable.
std::expected<void, std::string> check_audio_frame_decodable(const AudioFrameHeader& header);

}  // namespace voxt::audio
