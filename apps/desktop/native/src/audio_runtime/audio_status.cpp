#include "voxt_audio_runtime/audio_status.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace voxt::audio {

namespace {

using protocol::json::Json;

// A float widened to double prints its binary noise; go through the float's own shortest
// decimal so the page sees what the sender meant.
Json f32(float value) {
  if (!std::isfinite(value)) {
    return Json(nullptr);
  }
  char text[32];
  const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
  if (ec != std::errc{}) {
    return Json(static_cast<double>(value));
  }
  double widened = 0.0;
  std::from_chars(std::begin(text), end, widened);
  return Json(widened);
}

template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

Json to_json(const AudioStatus& status) {
  Json bands = Json::array();
  for (const float band : status.spectrum_bands) {
    bands.push_back(f32(band));
  }
  Json out = Json::object();
  out["transportConnected"] = status.transport_connected;
  out["streaming"] = status.streaming;
  out["framesSent"] = status.frames_sent;
  out["framesReceived"] = status.frames_received;
  out["bytesSent"] = status.bytes_sent;
  out["bytesReceived"] = status.bytes_received;
  out["lastSequence"] = optional_value(status.last_sequence);
  out["lastTimestampMs"] = optional_value(status.last_timestamp_ms);
  out["lastPeakLevel"] = f32(status.last_peak_level);
  out["dominantFrequencyHz"] = f32(status.dominant_frequency_hz);
  out["spectrumBands"] = std::move(bands);
  out["sampleRate"] = status.sample_rate;
  out["channels"] = status.channels;
  out["lastError"] = optional_value(status.last_error);
  out["virtualDeviceName"] = optional_value(status.virtual_device_name);
  out["virtualDriverReady"] = status.virtual_driver_ready;
  out["virtualDriverIssue"] = optional_value(status.virtual_driver_issue);
  out["playbackActive"] = status.playback_active;
  out["playbackBufferedFrames"] = status.playback_buffered_frames;
  out["playbackFramesRendered"] = status.playback_frames_rendered;
  out["playbackUnderruns"] = status.playback_underruns;
  out["playbackSampleRate"] = status.playback_sample_rate;
  out["playbackChannels"] = status.playback_channels;
  out["estimatedLatencyMs"] = status.estimated_latency_ms;
  out["playbackTargetLatencyMs"] = status.playback_target_latency_ms;
  out["playbackDroppedFrames"] = status.playback_dropped_frames;
  out["localPlaybackEnabled"] = status.local_playback_enabled;
  out["localPlaybackActive"] = status.local_playback_active;
  out["inputGainPercent"] = status.input_gain_percent;
  return out;
}

}  // namespace voxt::audio
