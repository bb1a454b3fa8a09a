// The microphone through PulseAudio (or PipeWire's PulseAudio server): 48 kHz mono 16-bit,
// one 10 ms frame per read, each read waiting for the audio to arrive.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "voxt_phone/media.hpp"

struct pa_simple;

namespace voxt::phone {

class PulseSource final : public AudioSource {
 public:
  // `device`: a source name (see `pactl list short sources`); nothing means the default.
  static std::expected<std::unique_ptr<PulseSource>, std::string> open(
      std::optional<std::string> device);
  ~PulseSource() override;

  std::expected<bool, std::string> read(std::span<std::int16_t> frame) override;
  bool paced() const override { return true; }
  std::string describe() const override;

 private:
  PulseSource(pa_simple* stream, std::optional<std::string> device)
      : stream_(stream), device_(std::move(device)) {}

  pa_simple* stream_;
  std::optional<std::string> device_;
};

}  // namespace voxt::phone
