/*
 * Records the microphone through PulseAudio's simple API as blocking reads of 16-bit samples.
 * open() creates the stream, read() fills one span at a time, and the destructor frees the stream.
 */
#include "voxt_phone/pulse_source.hpp"

#include <pulse/error.h>
#include <pulse/simple.h>

#include "voxt_media_format/block_format.hpp"

namespace voxt::phone {

std::expected<std::unique_ptr<PulseSource>, std::string> PulseSource::open(
    std::optional<std::string> device) {
  const pa_sample_spec spec{PA_SAMPLE_S16LE, audio::kBlockSampleRate,
                            static_cast<std::uint8_t>(audio::kBlockChannels)};
  // Ask for one frame per fragment: the server then hands over audio every 10 ms instead of
  // in its default (much longer) blocks.
  pa_buffer_attr attributes{};
  attributes.maxlength = static_cast<std::uint32_t>(-1);
  attributes.fragsize = audio::kBlockBytes;
  // The all-ones value asks for the server's default; these three fields matter for playback only.
  attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<std::uint32_t>(-1);
  int error = 0;
  // A null server or device name selects PulseAudio's default.
  pa_simple* stream =
      pa_simple_new(nullptr, "voxtrel-phone", PA_STREAM_RECORD, device ? device->c_str() : nullptr,
                    "microphone", &spec, nullptr, &attributes, &error);
  if (stream == nullptr) {
    return std::unexpected(std::string("cannot open the microphone") +
                           (device ? " `" + *device + "`" : std::string()) + ": " +
                           pa_strerror(error));
  }
  // From here the object owns the stream and its destructor frees it.
  return std::unique_ptr<PulseSource>(new PulseSource(stream, std::move(device)));
}

PulseSource::~PulseSource() {
  pa_simple_free(stream_);
}

// Blocks until the whole span is filled. PulseAudio counts bytes, so 480 samples are a read of
// 960. Success is always true: a microphone has no end.
std::expected<bool, std::string> PulseSource::read(std::span<std::int16_t> frame) {
  int error = 0;
  if (pa_simple_read(stream_, frame.data(), frame.size_bytes(), &error) < 0) {
    return std::unexpected(std::string("microphone read failed: ") + pa_strerror(error));
  }
  return true;
}

std::string PulseSource::describe() const {
  return device_ ? "microphone `" + *device_ + "`" : std::string("default microphone");
}

}  // namespace voxt::phone
