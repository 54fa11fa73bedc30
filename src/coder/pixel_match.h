// The tolerance test, for one pixel and for eight at once.
#pragma once

#include <algorithm>
#include <cstdlib>

#include "common/rgb565.h"
#include "common/vector_level.h"

#if QMX_X86_VECTORS
#include <emmintrin.h>
#endif

namespace qmx {

// Components differ by at most 63 (green's range): any tolerance from 63 up
// lets every pair match, and the coders' arithmetic works with the cap.
inline constexpr int kToleranceCap = 63;
constexpr int capped_tolerance(int tolerance) { return tolerance < kToleranceCap ? tolerance : kToleranceCap; }

// True when every component of u and v differs by at most `tolerance`.
inline bool within_tolerance(Rgb565 u, Rgb565 v, int tolerance) {
  if (u == v) return true;
  const Components a = unpack_rgb565(u);
  const Components b = unpack_rgb565(v);
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

#if QMX_X86_VECTORS

// Eight pixels against eight neighbours: all-ones lanes where they match.
struct LaneTolerance {
  bool exact;              // tolerance 0: plain equality
  __m128i limit_plus_one;  // tolerance + 1, at most 64 (every 6-bit difference fits)
};

inline LaneTolerance lane_tolerance(int tolerance) {
  return {tolerance == 0, _mm_set1_epi16(static_cast<short>(capped_tolerance(tolerance) + 1))};
}

// The three components of eight pixels, one per 16-bit lane.
struct LaneComponents {
  __m128i red, green, blue;
};

inline LaneComponents split_lanes(__m128i x) {
  const __m128i green_mask = _mm_set1_epi16(0x3F);
  const __m128i blue_mask = _mm_set1_epi16(0x1F);
  return {_mm_srli_epi16(x, 11), _mm_and_si128(_mm_srli_epi16(x, 5), green_mask), _mm_and_si128(x, blue_mask)};
}

// `v` both as pixels (for equality) and split (for the component test).
struct LanePixels {
  __m128i pixels;
  LaneComponents parts;
};

inline LanePixels lane_pixels(__m128i v) { return {v, split_lanes(v)}; }

inline __m128i lanes_within(__m128i u, const LanePixels& v, const LaneTolerance& t) {
  if (t.exact) return _mm_cmpeq_epi16(u, v.pixels);
  const auto absolute_difference = [](__m128i a, __m128i b) {
    return _mm_or_si128(_mm_subs_epu16(a, b), _mm_subs_epu16(b, a));
  };
  const LaneComponents a = split_lanes(u);
  const __m128i largest = _mm_max_epi16(absolute_difference(a.red, v.parts.red),
                                        _mm_max_epi16(absolute_difference(a.green, v.parts.green),
                                                      absolute_difference(a.blue, v.parts.blue)));
  return _mm_cmplt_epi16(largest, t.limit_plus_one);
}

inline __m128i lanes_within(__m128i u, __m128i v, const LaneTolerance& t) {
  if (t.exact) return _mm_cmpeq_epi16(u, v);
  return lanes_within(u, lane_pixels(v), t);
}

// One bit per lane, lane 0 lowest: eight bits for `low`, eight more for
// `high`.
inline unsigned lane_bits(__m128i low, __m128i high = _mm_setzero_si128()) {
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
}

#endif

}  // namespace qmx
