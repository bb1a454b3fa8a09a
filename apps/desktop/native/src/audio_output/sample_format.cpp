/*
 * Maps sample formats to short names and to bytes per sample through two separate switches, so a
 * new format needs a case in both.
 */
#include "voxt_audio_output/audio_output.hpp"

namespace voxt::audio_output {

std::string_view sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
      return "I8";
    case SampleFormat::i16:
      return "I16";
    case SampleFormat::i24:
      return "I24";
    case SampleFormat::i32:
      return "I32";
    case SampleFormat::i64:
      return "I64";
    case SampleFormat::u8:
      return "U8";
    case SampleFormat::u16:
      return "U16";
    case SampleFormat::u32:
      return "U32";
    case SampleFormat::u64:
      return "U64";
    case SampleFormat::f32:
      return "F32";
    case SampleFormat::f64:
      return "F64";
  }
  // Reached only when no case matches; like the names above it is a string literal, so the
  // returned view never dangles.
  return "unknown";
}

std::size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::i8:
    case SampleFormat::u8:
      return 1;
    case SampleFormat::i16:
    case SampleFormat::u16:
      return 2;
    // Packed size: a stereo frame takes 2 * 3 = 6 bytes, not 8 as with 32-bit containers.
    case SampleFormat::i24:
      return 3;
    case SampleFormat::i32:
    case SampleFormat::u32:
    case SampleFormat::f32:
      return 4;
    case SampleFormat::i64:
    case SampleFormat::u64:
    case SampleFormat::f64:
      return 8;
  }
  // Zero means no case matched, so rule it out before dividing by the result.
  return 0;
}

}  // namespace voxt::audio_output
