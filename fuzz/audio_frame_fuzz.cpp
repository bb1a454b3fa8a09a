// The audio frame parser over an arbitrary byte stream, the way the receiver walks it: frames
// are consumed from the front until more bytes are needed or the stream is unusable. Every
// parsed frame must lie inside the input and re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <variant>
#include <vector>

#include "voxt_media_format/audio_frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace voxt::audio;
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty()) {
    const auto parsed = parse_audio_frame(rest);
    if (const auto* frame = std::get_if<ParsedAudioFrame>(&parsed)) {
      if (frame->consumed == 0 || frame->consumed > rest.size() ||
          frame->payload.data() < rest.data() ||
          frame->payload.data() + frame->payload.size() > rest.data() + frame->consumed) {
        std::abort();
      }
      std::vector<std::uint8_t> again;
      append_audio_frame(again, frame->header, frame->payload);
      if (again.size() != frame->consumed ||
          std::memcmp(again.data(), rest.data(), again.size()) != 0) {
        std::abort();
      }
      (void)check_audio_frame_decodable(frame->header);
      rest = rest.subspan(frame->consumed);
    } else if (const auto* more = std::get_if<AudioFrameNeedMore>(&parsed)) {
      if (more->needed <= rest.size()) {
        std::abort();
      }
      return 0;
    } else {
      return 0;
    }
  }
  return 0;
}
