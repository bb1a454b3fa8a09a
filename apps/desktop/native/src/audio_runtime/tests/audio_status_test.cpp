/*
 * Pins the JSON text that an AudioStatus turns into. A default record is compared as a whole
 * string, which fixes key names, order and number forms; a filled record is then checked value by
 * value, and as text where a parsed value would hide the digits. The last test covers floats that
 * JSON cannot express.
 */
#include "voxt_audio_runtime/audio_status.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace voxt::audio {
namespace {

TEST(AudioStatusJson, InitialRecordHasAll32KeysInOrder) {
  // Unset optionals are written as null instead of being left out, and float fields keep a decimal
  // point (0.0) while counters do not (0). Changing a default, such as the 42 ms target latency or
  // the 100 percent gain, breaks this string too.
  const std::string expected =
      R"({"transportConnected":false,"streaming":false,"framesSent":0,"framesReceived":0,)"
      R"("bytesSent":0,"bytesReceived":0,"lastSequence":null,"lastTimestampMs":null,)"
      R"("lastPeakLevel":0.0,"dominantFrequencyHz":0.0,"spectrumBands":[],"sampleRate":0,)"
      R"("channels":0,"lastError":null,"virtualDeviceName":null,"virtualDriverReady":false,)"
      R"("virtualDriverIssue":null,"playbackActive":false,"playbackBufferedFrames":0,)"
      R"("playbackFramesRendered":0,"playbackUnderruns":0,"playbackSampleRate":0,)"
      R"("playbackChannels":0,"estimatedLatencyMs":0,"playbackTargetLatencyMs":42,)"
      R"("playbackDroppedFrames":0,"localPlaybackEnabled":false,"localPlaybackActive":false,)"
      R"("inputGainPercent":100,"lowLatencyMode":false,"targetBufferMs":0,"driftPpm":0})";
  const auto json = to_json(AudioStatus{});
  EXPECT_EQ(json.size(), 32U);
  EXPECT_EQ(protocol::json::dump(json), expected);
}

TEST(AudioStatusJson, SetValuesAreWrittenAsTheyAre) {
  AudioStatus status;
  status.transport_connected = true;
  // The largest 64-bit count is neither exact as a double nor representable as a signed 64-bit
  // integer, so a conversion through either would show.
  status.frames_received = std::numeric_limits<std::uint64_t>::max();
  status.last_sequence = 5;
  status.last_timestamp_ms = 1'700'000'000'000ULL;
  // 0.1 has no exact binary form: widened to double it would print as 0.10000000149011612. The
  // band values 0.25 and 1.0 are exact and would not reveal that.
  status.last_peak_level = 0.1F;
  status.dominant_frequency_hz = 1000.0F;
  status.spectrum_bands = {0.0F, 0.25F, 1.0F};
  status.last_error = "音频帧格式无效，连接已关闭。";
  status.virtual_device_name = "BlackHole 2ch";
  status.input_gain_percent = 200;
  status.low_latency_mode = true;
  status.target_buffer_ms = 13;
  // Written as an integer, rounded to nearest: -299.6 becomes -300, where truncation would give
  // -299.
  status.drift_ppm = -299.6;
  const auto json = to_json(status);
  EXPECT_EQ(json["transportConnected"], true);
  EXPECT_EQ(json["framesReceived"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json["lastSequence"], 5);
  EXPECT_EQ(json["lastTimestampMs"].get<std::uint64_t>(), 1'700'000'000'000ULL);
  EXPECT_EQ(json["lastError"], "音频帧格式无效，连接已关闭。");
  EXPECT_EQ(json["virtualDeviceName"], "BlackHole 2ch");
  EXPECT_EQ(json["inputGainPercent"], 200);
  EXPECT_EQ(json["lowLatencyMode"], true);
  EXPECT_EQ(json["targetBufferMs"], 13);
  EXPECT_EQ(json["driftPpm"], -300);
  const std::string text = protocol::json::dump(json);
  // f32 values keep their short decimal form instead of the widened double's digits.
  EXPECT_NE(text.find(R"("lastPeakLevel":0.1,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("dominantFrequencyHz":1000.0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("spectrumBands":[0.0,0.25,1.0],)"), std::string::npos) << text;
}

TEST(AudioStatusJson, NonFiniteLevelsBecomeNull) {
  AudioStatus status;
  // JSON has no literal for infinity or NaN, so both must come out as null for the record to stay
  // parseable.
  status.last_peak_level = std::numeric_limits<float>::infinity();
  status.dominant_frequency_hz = std::numeric_limits<float>::quiet_NaN();
  const auto json = to_json(status);
  EXPECT_TRUE(json["lastPeakLevel"].is_null());
  EXPECT_TRUE(json["dominantFrequencyHz"].is_null());
}

}  // namespace
}  // namespace voxt::audio
