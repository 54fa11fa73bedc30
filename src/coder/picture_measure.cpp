/*
 * Sums squared colour error between a 16-bit picture and its 8-bit source in whole numbers, and
 * turns such a sum into decibels. The two separate measures share one scalar loop that differs
 * only in the weight it asks for. The combined measure first offers the pixels to an AVX2 loop,
 * which takes whole eights and reports where it stopped, and a scalar loop then finishes from that
 * index. Both loops add into the same totals with the same integer arithmetic, so the split never
 * changes the result. The picture's length drives each loop, and the source and weights are
 * indexed without a length check.
 */
#include "coder/picture_measure.h"

#include <cmath>
#include <limits>

#include "common/vector_level.h"

#if QMX_X86_VECTORS
#include <immintrin.h>
#endif

namespace qmx {

namespace {

// One pixel's squared error, shown against its 8-bit source.
std::uint64_t pixel_error(Rgb565 picture, Rgb888 source) {
  const Rgb888 shown = widen_rgb565(picture);
  // Each difference lies in -255..255, so the three squares add up to at most 3 x 65025 = 195075,
  // which fits an int.
  const int r = shown.red - source.red;
  const int g = shown.green - source.green;
  const int b = shown.blue - source.blue;
  return static_cast<std::uint64_t>(r * r + g * g + b * b);
}

// The squared error summed over pixels, each pixel's at weight_of(i).
template <class WeightOf>
std::uint64_t weighed_error(std::span<const Rgb565> picture, std::span<const Rgb888> source, WeightOf weight_of) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) total += weight_of(i) * pixel_error(picture[i], source[i]);
  return total;
}

}  // namespace

std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source) {
  return weighed_error(picture, source, [](std::size_t) { return std::uint64_t{1}; });
}

// `weights` must hold at least picture.size() entries. A pixel of weight 0 drops out of the sum.
std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                               std::span<const std::uint16_t> weights) {
  return weighed_error(picture, source, [weights](std::size_t i) { return std::uint64_t{weights[i]}; });
}

namespace {

// Pixels [first, picture.size()) added to `total`, one at a time.
void add_plain_and_weighted_error(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                                  std::span<const std::uint16_t> weights, std::size_t first,
                                  PlainAndWeightedError& total) {
  // With `first` equal to picture.size() nothing is added, which is the case when the vector loop
  // took every pixel.
  for (std::size_t i = first; i < picture.size(); ++i) {
    const std::uint64_t error = pixel_error(picture[i], source[i]);
    total.plain += error;
    total.weighted += weights[i] * error;
  }
}

#if QMX_X86_VECTORS

// The sum of the four 64-bit lanes.
[[gnu::target("avx2")]] std::uint64_t lane_sum(__m256i v) {
  // Folds the upper two lanes onto the lower two, then adds the remaining pair.
  const __m128i half = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<std::uint64_t>(_mm_cvtsi128_si64(half)) + static_cast<std::uint64_t>(_mm_extract_epi64(half, 1));
}

// Eight pixels at a time, as far as whole eights go; returns the pixels
// taken.
[[gnu::target("avx2")]] std::size_t add_plain_and_weighted_error_avx2(std::span<const Rgb565> picture,
                                                                      std::span<const Rgb888> source,
                                                                      std::span<const std::uint16_t> weights,
                                                                      PlainAndWeightedError& total) {
  // The loads below address pixel i at byte 3 * i, which holds only while the struct has no
  // padding.
  static_assert(sizeof(Rgb888) == 3);
  // Eight sources are 24 bytes, loaded as bytes 0..15 and 8..23: each
  // component of the first four pixels from the first load, of the last
  // four from the second, into the low byte of a 32-bit lane.
  const __m256i pick_red = _mm256_setr_epi8(0, -1, -1, -1, 3, -1, -1, -1, 6, -1, -1, -1, 9, -1, -1, -1,  //
                                            4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1, 13, -1, -1, -1);
  // The shuffle works within each 128-bit half, and an index of -1 writes zero. Pixel 4 starts at
  // byte 12, which is byte 4 of the second load, hence green at 5 there against 1 in the first
  // half.
  const __m256i pick_green = _mm256_setr_epi8(1, -1, -1, -1, 4, -1, -1, -1, 7, -1, -1, -1, 10, -1, -1, -1,  //
                                              5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1, 14, -1, -1, -1);
  const __m256i pick_blue = _mm256_setr_epi8(2, -1, -1, -1, 5, -1, -1, -1, 8, -1, -1, -1, 11, -1, -1, -1,  //
                                             6, -1, -1, -1, 9, -1, -1, -1, 12, -1, -1, -1, 15, -1, -1, -1);
  const __m256i mask5 = _mm256_set1_epi32(0x1F);
  const __m256i mask6 = _mm256_set1_epi32(0x3F);
  const __m256i low16 = _mm256_set1_epi32(0xFFFF);
  __m256i plain = _mm256_setzero_si256();
  __m256i weighted = _mm256_setzero_si256();
  const auto* const bytes = reinterpret_cast<const std::uint8_t*>(source.data());
  std::size_t i = 0;
  // For 21 pixels this runs at i = 0 and 8 and stops at 16, leaving five to the scalar loop.
  for (; i + 8 <= picture.size(); i += 8) {
    const __m256i u = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(picture.data() + i)));
    const __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights.data() + i)));
    // The second load starts at byte 8, not 12, so that it ends exactly at byte 24 and reads
    // nothing past the eighth pixel.
    const __m256i s = _mm256_setr_m128i(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 3 * i)),
                                        _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + 3 * i + 8)));
    const __m256i red = _mm256_shuffle_epi8(s, pick_red);
    const __m256i green = _mm256_shuffle_epi8(s, pick_green);
    const __m256i blue = _mm256_shuffle_epi8(s, pick_blue);
    // Red needs no mask: the pixel was zero-extended, so only its top five bits remain after the
    // shift.
    const __m256i r = _mm256_srli_epi32(u, 11);
    const __m256i g = _mm256_and_si256(_mm256_srli_epi32(u, 5), mask6);
    const __m256i b = _mm256_and_si256(u, mask5);
    // The same widening as the scalar path's, by repeating top bits: red 31 gives 248 | 7 = 255.
    const __m256i dr = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(r, 3), _mm256_srli_epi32(r, 2)), red);
    const __m256i dg = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(g, 2), _mm256_srli_epi32(g, 4)), green);
    const __m256i db = _mm256_sub_epi32(_mm256_or_si256(_mm256_slli_epi32(b, 3), _mm256_srli_epi32(b, 2)), blue);
    // Red and green share a lane's two halves: one multiply-add squares
    // and adds them.
    const __m256i red_green = _mm256_or_si256(_mm256_and_si256(dr, low16), _mm256_slli_epi32(dg, 16));
    // The mask clears the sign bits of a negative difference from the upper half, which would
    // otherwise be squared as a second component.
    const __m256i blue_only = _mm256_and_si256(db, low16);
    const __m256i e = _mm256_add_epi32(_mm256_madd_epi16(red_green, red_green), _mm256_madd_epi16(blue_only, blue_only));
    // Widened to 64 bits before adding, since a 32-bit lane could wrap after some 22,000 pixels of
    // the largest error.
    plain = _mm256_add_epi64(plain, _mm256_add_epi64(_mm256_cvtepu32_epi64(_mm256_castsi256_si128(e)),
                                                     _mm256_cvtepu32_epi64(_mm256_extracti128_si256(e, 1))));
    // 32 by 32 bits to 64, the even lanes and then the odd ones.
    weighted = _mm256_add_epi64(weighted, _mm256_add_epi64(_mm256_mul_epu32(e, w),
                                                           _mm256_mul_epu32(_mm256_srli_epi64(e, 32),
                                                                            _mm256_srli_epi64(w, 32))));
  }
  total.plain += lane_sum(plain);
  total.weighted += lane_sum(weighted);
  // A multiple of eight, and the index of the first pixel not yet counted.
  return i;
}

#endif

// How many pixels from the start the vector code has added to `total`.
std::size_t add_plain_and_weighted_error_vector([[maybe_unused]] std::span<const Rgb565> picture,
                                                [[maybe_unused]] std::span<const Rgb888> source,
                                                [[maybe_unused]] std::span<const std::uint16_t> weights,
                                                [[maybe_unused]] PlainAndWeightedError& total) {
#if QMX_X86_VECTORS
  // The callee is compiled for AVX2 whatever the rest of the build targets, so it must stay behind
  // this check.
  if (can_use(VectorLevel::avx2)) return add_plain_and_weighted_error_avx2(picture, source, weights, total);
#endif
  // Zero makes the scalar loop measure the whole picture.
  return 0;
}

}  // namespace

PlainAndWeightedError plain_and_weighted_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                                                  std::span<const std::uint16_t> weights) {
  PlainAndWeightedError total;
  // The vector part must run first, as its return value is where the scalar part begins; a wrong
  // index would count pixels twice or skip them.
  const std::size_t first = add_plain_and_weighted_error_vector(picture, source, weights, total);
  add_plain_and_weighted_error(picture, source, weights, first, total);
  return total;
}

double psnr_of(std::uint64_t squared_error, std::uint64_t pixel_count) {
  // Returning here also keeps both divisions below away from zero.
  if (squared_error == 0 || pixel_count == 0) return std::numeric_limits<double>::infinity();
  // The mean is per component, hence the 3: an error of 300 over 100 pixels is a mean of 1, or
  // about 48.13 dB.
  const double mse = static_cast<double>(squared_error) / (3.0 * static_cast<double>(pixel_count));
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qmx
