// JPEG decoding and encoding through libjpeg-turbo's TurboJPEG API, in RAII form. One handle is
// made once and reused for every image; a handle is not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace voxt::camera {

// The colour type an image decodes to, named the way the virtual camera reports it.
enum class JpegColour { rgb8, l8, cmyk8 };
std::string_view colour_name(JpegColour colour);

struct JpegInfo {
  int width = 0;
  int height = 0;
  JpegColour colour = JpegColour::rgb8;
};

class JpegDecoder {
 public:
  static std::expected<JpegDecoder, std::string> create();

  // Reads the header only. Errors are the decoder's own texts.
  std::expected<JpegInfo, std::string> read_header(std::span<const std::uint8_t> jpeg);
  // Decodes into packed 8-bit RGB of width × height (the header's size; `rgb` holds at least
  // width × height × 3 bytes). A corrupt or truncated image is an error, not a grey half.
  std::expected<void, std::string> decode_rgb(std::span<const std::uint8_t> jpeg,
                                              std::span<std::uint8_t> rgb, int width, int height);

 private:
  struct Free {
    void operator()(void* handle) const;
  };
  explicit JpegDecoder(void* handle) : handle_(handle) {}
  std::unique_ptr<void, Free> handle_;
};

class JpegEncoder {
 public:
  static std::expected<JpegEncoder, std::string> create();

  // Packed 8-bit RGB to a baseline JPEG with 4:2:0 chroma, quality 1..100.
  std::expected<std::vector<std::uint8_t>, std::string> encode_rgb(
      std::span<const std::uint8_t> rgb, int width, int height, int quality);
  // 8-bit greyscale to a single-component JPEG.
  std::expected<std::vector<std::uint8_t>, std::string> encode_gray(
      std::span<const std::uint8_t> gray, int width, int height, int quality);

 private:
  struct Free {
    void operator()(void* handle) const;
  };
  explicit JpegEncoder(void* handle) : handle_(handle) {}
  std::expected<std::vector<std::uint8_t>, std::string> encode(const std::uint8_t* pixels,
                                                               int width, int height,
                                                               int pixel_format, int subsampling,
                                                               int quality);
  std::unique_ptr<void, Free> handle_;
};

}  // namespace voxt::camera
