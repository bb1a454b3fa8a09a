/*
 * Turns audio frame headers into little-endian bytes and back, and judges separately whether a
 * parsed frame can be played. Appending puts the real payload size into a copy of the header,
 * encodes that and adds the payload behind it. Parsing checks only magic and length; version,
 * codec, channels and rate come back as read, so a caller that wants to decode passes the parsed
 * header to the decodable check next. No state is kept between calls.
 */
#include "voxt_media_format/audio_frame.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "voxt_media_format/little_endian.hpp"

namespace voxt::audio {

namespace {

using media_format::get_le;
using media_format::put_le;

constexpr std::size_t kPayloadLengthOffset = 32;

}  // namespace

std::array<std::uint8_t, kAudioFrameHeaderSize> encode_audio_frame_header(
    const AudioFrameHeader& header) {
  std::array<std::uint8_t, kAudioFrameHeaderSize> out{};
  std::copy(kAudioFrameMagic.begin(), kAudioFrameMagic.end(), out.begin());
  out[4] = header.version;
  out[5] = header.codec;
  out[6] = header.channels;
  out[7] = header.reserved;
  put_le(&out[8], header.sample_rate);
  put_le(&out[12], header.sequence);
  put_le(&out[20], header.timestamp_ms);
  // put_le shifts its value, which a float does not allow, so the raw 32 bits travel instead: 0.5
  // becomes 00 00 00 3F.
  put_le(&out[28], std::bit_cast<std::uint32_t>(header.peak_level));
  put_le(&out[kPayloadLengthOffset], header.payload_length);
  return out;
}

std::expected<void, std::string> append_audio_frame(std::vector<std::uint8_t>& out,
                                                    AudioFrameHeader header,
                                                    std::span<const std::uint8_t> payload) {
  // Refused before `out` is touched, so a failed append leaves no half-written frame behind.
  if (payload.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected("audio frame payload of " + std::to_string(payload.size()) +
                           " bytes does not fit the length field");
  }
  header.payload_length = static_cast<std::uint32_t>(payload.size());
  const auto encoded = encode_audio_frame_header(header);
  out.insert(out.end(), encoded.begin(), encoded.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return {};
}

AudioFrameParse parse_audio_frame(std::span<const std::uint8_t> input) {
  // Asked before the magic is looked at: a short input with a wrong start still gets need-more,
  // not an error.
  if (input.size() < kAudioFrameHeaderSize) {
    return AudioFrameNeedMore{kAudioFrameHeaderSize};
  }
  if (!std::equal(kAudioFrameMagic.begin(), kAudioFrameMagic.end(), input.begin())) {
    return AudioFrameError::bad_magic;
  }
  const std::uint8_t* in = input.data();
  AudioFrameHeader header;
  header.version = in[4];
  header.codec = in[5];
  header.channels = in[6];
  header.reserved = in[7];
  header.sample_rate = get_le<std::uint32_t>(in + 8);
  header.sequence = get_le<std::uint64_t>(in + 12);
  header.timestamp_ms = get_le<std::uint64_t>(in + 20);
  header.peak_level = std::bit_cast<float>(get_le<std::uint32_t>(in + 28));
  header.payload_length = get_le<std::uint32_t>(in + kPayloadLengthOffset);
  // Comes before the total is formed, so a reader is never told to wait for a payload above the
  // limit.
  if (header.payload_length > kMaxAudioPayloadBytes) {
    return AudioFrameError::payload_too_large;
  }
  const std::size_t total = kAudioFrameHeaderSize + header.payload_length;
  if (input.size() < total) {
    return AudioFrameNeedMore{total};
  }
  // The payload is a view into `input`, whose bytes must outlive it. Six payload bytes behind the
  // 36-byte header give a total of 42, where the next frame starts.
  return ParsedAudioFrame{header, input.subspan(kAudioFrameHeaderSize, header.payload_length),
                          total};
}

// Reports the first failure only, in the order version, codec, channels, rate.
std::expected<void, std::string> check_audio_frame_decodable(const AudioFrameHeader& header) {
  if (header.version != kAudioFrameVersion) {
    return std::unexpected("unsupported audio frame version: " + std::to_string(header.version));
  }
  if (header.codec != kAudioCodecPcm16le) {
    return std::unexpected("unsupported audio codec in frame: " + std::to_string(header.codec));
  }
  if (header.channels == 0) {
    return std::unexpected(std::string("discarding audio frame with zero channels"));
  }
  // Outside this range a rate is a forged or broken header: played, it would make the output
  // callback consume thousands of input samples per output sample.
  if (header.sample_rate < kMinAudioSampleRate || header.sample_rate > kMaxAudioSampleRate) {
    return std::unexpected("unsupported sample rate: " + std::to_string(header.sample_rate));
  }
  return {};
}

}  // namespace voxt::audio
