/*
 * Wraps TurboJPEG handles so that their lifetime follows the C++ object and failures come back as
 * text. A decoder is asked for the header first, since decode_rgb takes the size from its caller
 * and does not compare it with the image. The encoder's two public methods check the input length,
 * then share encode for the compression itself.
 */
#include "voxt_virtual_camera/jpeg_codec.hpp"

#include <turbojpeg.h>

#include <cerrno>
#include <cstring>

namespace voxt::camera {

namespace {

// Returns a copy, since the library keeps the text in the handle, where a later failure overwrites
// it.
std::string error_of(void* handle) {
  return tjGetErrorStr2(static_cast<tjhandle>(handle));
}

// Stop at the first warning (a corrupt image is refused, not half-decoded) and bound the work a
// hostile progressive image can ask for.
constexpr int kDecodeFlags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;

}  // namespace

std::string_view colour_name(JpegColour colour) {
  switch (colour) {
    case JpegColour::rgb8:
      return "Rgb8";
    case JpegColour::l8:
      return "L8";
    case JpegColour::cmyk8:
      return "Cmyk8";
  }
  return "unknown";
}

void JpegDecoder::Free::operator()(void* handle) const {
  tjDestroy(static_cast<tjhandle>(handle));
}

void JpegEncoder::Free::operator()(void* handle) const {
  tjDestroy(static_cast<tjhandle>(handle));
}

std::expected<JpegDecoder, std::string> JpegDecoder::create() {
  tjhandle handle = tjInitDecompress();
  if (handle == nullptr) {
    // No handle exists to hold the error, so null asks for the library's handle-independent text.
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  return JpegDecoder(handle);
}

std::expected<JpegInfo, std::string> JpegDecoder::read_header(std::span<const std::uint8_t> jpeg) {
  int width = 0;
  int height = 0;
  int subsampling = 0;
  int colourspace = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(handle_.get()), jpeg.data(),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &subsampling,
                          &colourspace) != 0) {
    return std::unexpected(error_of(handle_.get()));
  }
  // The remaining colour spaces, YCbCr and RGB, both decode to RGB and keep this default.
  JpegInfo info{width, height, JpegColour::rgb8};
  if (colourspace == TJCS_GRAY) {
    info.colour = JpegColour::l8;
  } else if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
    info.colour = JpegColour::cmyk8;
  }
  return info;
}

std::expected<void, std::string> JpegDecoder::decode_rgb(std::span<const std::uint8_t> jpeg,
                                                         std::span<std::uint8_t> rgb, int width,
                                                         int height) {
  // Widened before multiplying, so the product is not computed in int; 540 × 960 needs 1555200
  // bytes.
  if (rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return std::unexpected(std::string("output buffer too small"));
  }
  // Pitch 0 means packed rows of width × 3 bytes. A size below the header's can make TurboJPEG
  // choose a scaled-down decode instead of failing. After an error, rgb may already hold part of
  // the picture.
  if (tjDecompress2(static_cast<tjhandle>(handle_.get()), jpeg.data(),
                    static_cast<unsigned long>(jpeg.size()), rgb.data(), width, 0, height, TJPF_RGB,
                    kDecodeFlags) != 0) {
    return std::unexpected(error_of(handle_.get()));
  }
  return {};
}

std::expected<JpegEncoder, std::string> JpegEncoder::create() {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) {
    return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  }
  return JpegEncoder(handle);
}

std::expected<std::vector<std::uint8_t>, std::string> JpegEncoder::encode(
    const std::uint8_t* pixels, int width, int height, int pixel_format, int subsampling,
    int quality) {
  unsigned char* out = nullptr;
  unsigned long size = 0;
  // A null out with no flags leaves allocating the JPEG buffer to TurboJPEG, so it goes back
  // through tjFree on both paths.
  const int result = tjCompress2(static_cast<tjhandle>(handle_.get()), pixels, width, 0, height,
                                 pixel_format, &out, &size, subsampling, quality, 0);
  if (result != 0) {
    tjFree(out);
    return std::unexpected(error_of(handle_.get()));
  }
  std::vector<std::uint8_t> bytes(out, out + size);
  tjFree(out);
  return bytes;
}

std::expected<std::vector<std::uint8_t>, std::string> JpegEncoder::encode_rgb(
    std::span<const std::uint8_t> rgb, int width, int height, int quality) {
  if (rgb.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) {
    return std::unexpected(std::string("input smaller than the image"));
  }
  return encode(rgb.data(), width, height, TJPF_RGB, TJSAMP_420, quality);
}

std::expected<std::vector<std::uint8_t>, std::string> JpegEncoder::encode_gray(
    std::span<const std::uint8_t> gray, int width, int height, int quality) {
  if (gray.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height)) {
    return std::unexpected(std::string("input smaller than the image"));
  }
  // One byte per pixel, hence no factor of three in the length test; TJSAMP_GRAY leaves chroma out
  // of the output.
  return encode(gray.data(), width, height, TJPF_GRAY, TJSAMP_GRAY, quality);
}

}  // namespace voxt::camera
