// The golden frames (golden_frames.json, also read by the browser phone's frame writer test): the
// writers must produce exactly the recorded bytes from the recorded inputs, and the readers must
// give the inputs back from those bytes. The file is the one place both languages meet.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <variant>
#include <vector>

#include "voxt_media_format/audio_frame.hpp"
#include "voxt_media_format/pcm16.hpp"
#include "voxt_media_format/video_frame.hpp"

namespace voxt {
namespace {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// Reads and parses the file anew on each call. If it cannot be opened, the expectation records the
// path, but the run goes on into the parse, which throws on the empty input.
Json golden() {
  std::ifstream in(VOXT_GOLDEN_FRAMES_PATH);
  EXPECT_TRUE(in.good()) << VOXT_GOLDEN_FRAMES_PATH;
  return Json::parse(in);
}

// Takes two digits per byte, so "0aff" becomes 0A FF. An odd length is recorded as a failure, and
// the last single digit is then left out.
Bytes from_hex(const std::string& hex) {
  EXPECT_EQ(hex.size() % 2, 0U) << hex;
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

TEST(GoldenFrames, AudioWriterAndReaderMatchTheRecordedBytes) {
  const Json cases = golden().at("audio");
  // With an empty list the loop below would check nothing and the test would still pass.
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const auto samples = c.at("samples").get<std::vector<std::int16_t>>();
    // Sized up front because write_pcm16le fills exactly two bytes per sample and does not grow
    // its output.
    Bytes payload(2 * samples.size());
    audio::write_pcm16le(samples, payload);
    audio::AudioFrameHeader header;
    header.channels = c.at("channels").get<std::uint8_t>();
    header.sample_rate = c.at("sampleRate");
    header.sequence = c.at("sequence");
    header.timestamp_ms = c.at("timestampMs");
    // The file's number is read as a double and narrowed here, so the header carries the nearest
    // float, whose bits are compared with the recorded frame.
    header.peak_level = static_cast<float>(c.at("peak").get<double>());
    Bytes written;
    ASSERT_TRUE(audio::append_audio_frame(written, header, payload)) << name;
    const Bytes recorded = from_hex(c.at("frame"));
    EXPECT_EQ(written, recorded) << name;

    // The reader gets the recorded bytes, not the ones just written, so it is tested independently
    // of the writer.
    const auto parsed = audio::parse_audio_frame(recorded);
    const auto* frame = std::get_if<audio::ParsedAudioFrame>(&parsed);
    ASSERT_NE(frame, nullptr) << name;
    EXPECT_EQ(frame->consumed, recorded.size()) << name;
    // The header above never sets version or codec, so this and the next check tie the recorded
    // bytes to the constants.
    EXPECT_EQ(frame->header.version, audio::kAudioFrameVersion) << name;
    EXPECT_EQ(frame->header.codec, audio::kAudioCodecPcm16le) << name;
    EXPECT_EQ(frame->header.channels, header.channels) << name;
    EXPECT_EQ(frame->header.sample_rate, header.sample_rate) << name;
    EXPECT_EQ(frame->header.sequence, header.sequence) << name;
    EXPECT_EQ(frame->header.timestamp_ms, header.timestamp_ms) << name;
    // Exact comparison is right here: the float's bits travel unchanged, without any rounding.
    EXPECT_EQ(frame->header.peak_level, header.peak_level) << name;
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), payload) << name;
  }
}

TEST(GoldenFrames, VideoWriterAndReaderMatchTheRecordedBytes) {
  const Json cases = golden().at("video");
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const Bytes payload = from_hex(c.at("payload"));
    // Values go by position: width and height have the same type, so swapping them would still
    // compile. The last one, the payload length, can stay 0 because append_video_frame sets it
    // from the payload.
    const video::VideoFrameHeader header{c.at("width"), c.at("height"), c.at("sequence"),
                                         c.at("timestampMs"), 0};
    Bytes written;
    video::append_video_frame(written, header, payload);
    const Bytes recorded = from_hex(c.at("frame"));
    EXPECT_EQ(written, recorded) << name;

    const auto parsed = video::parse_video_frame(recorded);
    const auto* frame = std::get_if<video::ParsedVideoFrame>(&parsed);
    ASSERT_NE(frame, nullptr) << name;
    // The recorded frame must be used up entirely, with no bytes left behind it.
    EXPECT_EQ(frame->consumed, recorded.size()) << name;
    EXPECT_EQ(frame->header.width, header.width) << name;
    EXPECT_EQ(frame->header.height, header.height) << name;
    EXPECT_EQ(frame->header.sequence, header.sequence) << name;
    EXPECT_EQ(frame->header.timestamp_ms, header.timestamp_ms) << name;
    // Compared with the payload and not with `header`, whose length is still 0: the writer filled
    // in its own copy.
    EXPECT_EQ(frame->header.payload_length, payload.size()) << name;
    EXPECT_EQ(Bytes(frame->payload.begin(), frame->payload.end()), payload) << name;
  }
}

}  // namespace
}  // namespace voxt
