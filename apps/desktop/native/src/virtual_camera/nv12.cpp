#include "voxt_virtual_camera/nv12.hpp"

#include <cassert>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace voxt::camera {

namespace {

// The plain form: any row, any machine. Also finishes the pixels a vector step leaves over.
void convert_rows_scalar(const std::uint8_t* top, const std::uint8_t* bottom, std::uint8_t* y_top,
                         std::uint8_t* y_bottom, std::uint8_t* uv, std::size_t first,
                         std::size_t width) {
  for (std::size_t x = first; x < width; x += 2) {
    const std::uint8_t* p[4] = {top + 3 * x, top + 3 * x + 3, bottom + 3 * x, bottom + 3 * x + 3};
    int cb = 0;
    int cr = 0;
    for (const std::uint8_t* px : p) {
      cb += bt601_cb_term(px[0], px[1], px[2]);
      cr += bt601_cr_term(px[0], px[1], px[2]);
    }
    y_top[x] = bt601_luma(p[0][0], p[0][1], p[0][2]);
    y_top[x + 1] = bt601_luma(p[1][0], p[1][1], p[1][2]);
    y_bottom[x] = bt601_luma(p[2][0], p[2][1], p[2][2]);
    y_bottom[x + 1] = bt601_luma(p[3][0], p[3][1], p[3][2]);
    uv[x] = bt601_chroma(cb);
    uv[x + 1] = bt601_chroma(cr);
  }
}

#if defined(__x86_64__)

// Thirty-two pixels of two rows per step, with exactly the scalar arithmetic. Each weighted sum
// is built from two byte-pair multiply-adds (vpmaddubsw): (R, B) pairs times (kR, kB), and
// (G, 2) pairs times (kG, 64), the 2 × 64 supplying the +128 of rounding. No pair sum reaches
// the 16-bit saturation limit (the largest, 127 G + 128, stays below 32514), the chroma sums stay
// within -28432..28688, and the luma sum (below 56229) wraps into an unsigned 16-bit lane whole;
// luma's 129 G is 127 G + 2 G, 129 being too large for a signed byte. Packing and unpacking
// work inside each 128-bit half, so pixels 0-7 and 16-23 share one register, 8-15 and 24-31 the
// other, and every result is stored in memory order.
#define VOXT_AVX2 __attribute__((target("avx2")))

struct Pairs {
  __m256i rb_lo, rb_hi;  // (R, B) byte pairs of pixels 0-7 | 16-23, and 8-15 | 24-31
  __m256i g2_lo, g2_hi;  // (G, 2) byte pairs, same pixels
};

// Bytes of two or three registers gathered by masks (-1 leaves a zero).
VOXT_AVX2 __m128i gather(__m128i a0, __m128i a1, __m128i m0, __m128i m1) {
  return _mm_or_si128(_mm_shuffle_epi8(a0, m0), _mm_shuffle_epi8(a1, m1));
}
VOXT_AVX2 __m128i gather(__m128i a0, __m128i a1, __m128i a2, __m128i m0, __m128i m1, __m128i m2) {
  return _mm_or_si128(gather(a0, a1, m0, m1), _mm_shuffle_epi8(a2, m2));
}

// 16 packed RGB pixels (48 bytes) to (R, B) pairs of pixels 0-7 and 8-15, and the 16 G bytes.
VOXT_AVX2 void split16(const std::uint8_t* rgb, __m128i& rb0, __m128i& rb1, __m128i& g) {
  const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb));
  const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 16));
  const __m128i a2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rgb + 32));
  rb0 = gather(a0, a1, _mm_setr_epi8(0, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, -1, -1, -1, -1, -1),
               _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 1, 2, 4, 5, 7));
  rb1 = gather(a1, a2, _mm_setr_epi8(8, 10, 11, 13, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
               _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 1, 3, 4, 6, 7, 9, 10, 12, 13, 15));
  g = gather(a0, a1, a2, _mm_setr_epi8(1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, 0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1),
             _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 5, 8, 11, 14));
}

VOXT_AVX2 __m256i join(__m128i low, __m128i high) {
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

VOXT_AVX2 Pairs load32(const std::uint8_t* rgb) {
  __m128i rb0, rb1, g0, rb2, rb3, g1;
  split16(rgb, rb0, rb1, g0);
  split16(rgb + 48, rb2, rb3, g1);
  const __m256i g = join(g0, g1);
  const __m256i twos = _mm256_set1_epi8(2);
  return {join(rb0, rb2), join(rb1, rb3), _mm256_unpacklo_epi8(g, twos),
          _mm256_unpackhi_epi8(g, twos)};
}

// (first, second) signed byte coefficients as a 16-bit lane pattern.
constexpr short coefficients(int first, int second) {
  return static_cast<short>(((second & 0xFF) << 8) | (first & 0xFF));
}

// k_r R + k_g G + k_b B + 128 in 16-bit lanes; k_g must fit a signed byte.
VOXT_AVX2 __m256i weigh(__m256i rb, __m256i g2, short rb_weights, short g_weights) {
  return _mm256_add_epi16(_mm256_maddubs_epi16(rb, _mm256_set1_epi16(rb_weights)),
                          _mm256_maddubs_epi16(g2, _mm256_set1_epi16(g_weights)));
}

VOXT_AVX2 __m256i luma16(__m256i rb, __m256i g2) {
  const __m256i g = _mm256_and_si256(g2, _mm256_set1_epi16(0x00FF));
  __m256i sum = weigh(rb, g2, coefficients(66, 25), coefficients(127, 64));
  sum = _mm256_add_epi16(sum, _mm256_add_epi16(g, g));
  return _mm256_add_epi16(_mm256_srli_epi16(sum, 8), _mm256_set1_epi16(16));
}

VOXT_AVX2 __m256i chroma_term(__m256i rb, __m256i g2, short rb_weights, short g_weights) {
  return _mm256_srai_epi16(weigh(rb, g2, rb_weights, g_weights), 8);
}

// One chroma component of the 2 × 2 blocks of 32 columns: 16 values in 16-bit lanes.
VOXT_AVX2 __m256i chroma16(const Pairs& top, const Pairs& bottom, short rb_weights,
                           short g_weights) {
  // Vertical pairs first, then neighbouring columns (within each 128-bit half, in order).
  const __m256i lo =
      _mm256_add_epi16(chroma_term(top.rb_lo, top.g2_lo, rb_weights, g_weights),
                       chroma_term(bottom.rb_lo, bottom.g2_lo, rb_weights, g_weights));
  const __m256i hi =
      _mm256_add_epi16(chroma_term(top.rb_hi, top.g2_hi, rb_weights, g_weights),
                       chroma_term(bottom.rb_hi, bottom.g2_hi, rb_weights, g_weights));
  const __m256i sums = _mm256_hadd_epi16(lo, hi);
  return _mm256_srai_epi16(_mm256_add_epi16(sums, _mm256_set1_epi16(512)), 2);
}

VOXT_AVX2 std::size_t convert_rows_avx2(const std::uint8_t* top, const std::uint8_t* bottom,
                                        std::uint8_t* y_top, std::uint8_t* y_bottom,
                                        std::uint8_t* uv, std::size_t width) {
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) {
    const Pairs t = load32(top + 3 * x);
    const Pairs b = load32(bottom + 3 * x);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_top + x),
                        _mm256_packus_epi16(luma16(t.rb_lo, t.g2_lo), luma16(t.rb_hi, t.g2_hi)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y_bottom + x),
                        _mm256_packus_epi16(luma16(b.rb_lo, b.g2_lo), luma16(b.rb_hi, b.g2_hi)));
    const __m256i cb = chroma16(t, b, coefficients(-38, 112), coefficients(-74, 64));
    const __m256i cr = chroma16(t, b, coefficients(112, -18), coefficients(-94, 64));
    // Cb in the low byte of each 16-bit lane, Cr in the high one: Cb, Cr in memory order.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(uv + x),
                        _mm256_or_si256(cb, _mm256_slli_epi16(cr, 8)));
  }
  return x;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

#endif

}  // namespace

void rgb_to_nv12(std::span<const std::uint8_t> rgb, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> nv12) {
  assert(width % 2 == 0 && height % 2 == 0);
  assert(rgb.size() >= width * height * 3 && nv12.size() >= nv12_size(width, height));
  const std::size_t stride = width * 3;
  std::uint8_t* const luma = nv12.data();
  std::uint8_t* const chroma = nv12.data() + width * height;
  for (std::size_t row = 0; row < height; row += 2) {
    const std::uint8_t* top = rgb.data() + row * stride;
    const std::uint8_t* bottom = top + stride;
    std::uint8_t* y_top = luma + row * width;
    std::uint8_t* y_bottom = y_top + width;
    std::uint8_t* uv = chroma + (row / 2) * width;
    std::size_t done = 0;
#if defined(__x86_64__)
    if (has_avx2()) {
      done = convert_rows_avx2(top, bottom, y_top, y_bottom, uv, width);
    }
#endif
    convert_rows_scalar(top, bottom, y_top, y_bottom, uv, done, width);
  }
}

void nv12_to_rgb(std::span<const std::uint8_t> nv12, std::size_t width, std::size_t height,
                 std::span<std::uint8_t> rgb) {
  assert(nv12.size() >= nv12_size(width, height) && rgb.size() >= width * height * 3);
  const auto clamp = [](int value) {
    return static_cast<std::uint8_t>(value < 0 ? 0 : (value > 255 ? 255 : value));
  };
  const std::uint8_t* const chroma = nv12.data() + width * height;
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t x = 0; x < width; ++x) {
      const int c = nv12[row * width + x] - 16;
      const std::uint8_t* uv = chroma + (row / 2) * width + (x / 2) * 2;
      const int d = uv[0] - 128;
      const int e = uv[1] - 128;
      std::uint8_t* out = rgb.data() + (row * width + x) * 3;
      out[0] = clamp((298 * c + 409 * e + 128) >> 8);
      out[1] = clamp((298 * c - 100 * d - 208 * e + 128) >> 8);
      out[2] = clamp((298 * c + 516 * d + 128) >> 8);
    }
  }
}

}  // namespace voxt::camera
