// The two things voxtrel-phone does once paired: stream audio, or send JPEG images as video.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "voxt_phone/media.hpp"
#include "voxt_phone/phone_client.hpp"

namespace voxt::phone {

struct AudioRunOptions {
  std::unique_ptr<AudioSource> source;
  ShaperOptions shaper;
  // The sender's sample clock runs this many ppm fast (negative: slow): a scheduled source
  // sends its frames that much more often, and the timestamps follow that clock.
  double clock_ppm = 0;
  double duration_s = 0;  // 0: until Ctrl-C or the end of the source
  std::optional<double> mute_after_s;
  std::optional<double> unmute_after_s;
  double progress_s = 1.0;
  bool stdin_commands = true;
};

// Runs the audio stream of an established session and ends it as the phone page does.
// Returns the exit status.
int run_audio_stream(PhoneClient& client, AudioRunOptions options);

struct JpegFrame {
  std::string name;
  std::vector<std::uint8_t> bytes;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
};

// Reads the files and checks that each is a JPEG image no larger than a frame may be.
std::expected<std::vector<JpegFrame>, std::string> load_jpeg_frames(
    const std::vector<std::filesystem::path>& paths);

struct VideoRunOptions {
  std::vector<JpegFrame> frames;
  // Instead of `frames`: the moving test pattern, drawn and encoded afresh for every frame.
  bool pattern = false;
  double fps = 15;
  std::uint64_t count =
      0;  // 0: every image once (the pattern: until Ctrl-C), unless a duration is given
  double duration_s = 0;
  std::optional<std::uint16_t> video_port;
  // Beside an audio stream: the session is the audio's to end, so the video never disconnects.
  bool beside_audio = false;
};

int run_video_stream(PhoneClient& client, const VideoRunOptions& options);

}  // namespace voxt::phone
