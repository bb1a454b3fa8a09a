/*
 * Turns one AudioStatus record into a JSON object with camelCase keys, leaving the record
 * unchanged.
 */
#include "voxt_audio_runtime/audio_status.hpp"

#include <cmath>
#include <cstdlib>

namespace voxt::audio {

using protocol::json::Json;
using protocol::json::optional_value;
using protocol::json::shortest_float;

// The keys are set without conditions, so a reader finds the same set whether or not audio has
// flowed. The key strings are the contract with that reader: renaming one here still compiles but
// breaks whoever looks it up. driftPpm leaves as an integer with halves rounded away from zero:
// 12.4 becomes 12 and -12.5 becomes -13.
Json to_json(const AudioStatus& status) {
  Json bands = Json::array();
  // The order is kept, so a level's place in the array is its band number; with no bands the array
  // stays empty.
  for (const float band : status.spectrum_bands) {
    bands.push_back(shortest_float(band));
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
  out["lastPeakLevel"] = shortest_float(status.last_peak_level);
  out["dominantFrequencyHz"] = shortest_float(status.dominant_frequency_hz);
  // Moved, not copied, so bands must not be read after this.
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
  out["lowLatencyMode"] = status.low_latency_mode;
  out["targetBufferMs"] = status.target_buffer_ms;
  // Whole ppm: the measure is no finer, and the page shows it as it is.
  out["driftPpm"] = std::lround(status.drift_ppm);
  return out;
}

}  // namespace voxt::audio
