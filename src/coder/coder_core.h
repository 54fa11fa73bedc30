// The frame coder's internals, shared by the default coder and the
// optimizing one: per-frame state, the neighbour tests and the run
// follower. Not part of the library's interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "coder/pixel_match.h"
#include "coder/search_order.h"
#include "stream/stream_format.h"
#include "common/rgb565.h"
#include "common/vector_level.h"

namespace qmx::coder_core {

// Per-frame state. The two cursors point at the pixel being coded and
// advance together; neighbours are read at cursor + dx + dy * width.
struct CoderState {
  Rgb565* work = nullptr;
  const Rgb565* prev = nullptr;  // null when there is no previous frame
  int width = 0;
  int height = 0;
  int tolerance = 0;
  std::array<std::ptrdiff_t, kCodeCount> offset{};
  // kSearchOrder without the codes that cannot match in this frame.
  std::array<std::uint8_t, kCodeCount> search{};
  int search_count = 0;
  unsigned available = 0;  // bit code - 1 set for every code with a source
#if QMX_X86_VECTORS
  // Whether the SSE2 twins run (asked once per frame: they are inlined
  // into the per-pixel loops), and their form of the tolerance.
  bool sse2 = false;
  LaneTolerance lanes{};
#endif
};

inline const Rgb565* source_of(const CoderState& s, int code) {
  return kPredictorTable[code].from_previous ? s.prev : s.work;
}

// The neighbour of `code` for the pixel at the cursor. Only codes of
// s.search (and a code that fitted before) are asked for, so a
// previous-frame code always has a previous frame.
inline Rgb565 neighbour_value(const CoderState& s, int code) { return source_of(s, code)[s.offset[code]]; }

// Rows 2 .. height - 2 and columns 2 .. width - 2: every neighbour of the
// table lies inside the frame.
inline bool is_interior(const CoderState& s, int x, int y) {
  return y >= 2 && y <= s.height - 2 && x >= 2 && x <= s.width - 2;
}

inline bool neighbour_in_frame(const CoderState& s, int x, int y, int code) {
  const int column = x + kPredictorTable[code].dx;
  const int row = y + kPredictorTable[code].dy;
  return column >= 0 && column < s.width && row >= 0 && row < s.height;
}

// Inside a run of a left code (14 or 15, `period` 2 or 1) pixel i of the
// run repeats the value `period` pixels back: the two pixels before the
// run, alternating, or the one before it.
inline Rgb565 left_pattern(const Rgb565* run, std::ptrdiff_t period, std::size_t i) {
  return run[static_cast<std::ptrdiff_t>(i & static_cast<std::size_t>(period - 1)) - period];
}

// The border variant: the bounds tested, the code kept while it fits,
// else the first fitting code of the search order. The interior, where
// every neighbour lies inside the frame, uses follow_run and
// search_interior, which give the same codes and substitutions.
inline int choose_code_checked(const CoderState& s, int x, int y, int last_code) {
  const Rgb565 v = *s.work;
  const auto fits = [&](int code) {
    if (!neighbour_in_frame(s, x, y, code)) return false;
    const Rgb565 u = neighbour_value(s, code);
    if (!within_tolerance(u, v, s.tolerance)) return false;
    *s.work = u;
    return true;
  };
  if (last_code != kLiteralCode && fits(last_code)) return last_code;
  for (int i = 0; i < s.search_count; ++i)
    if (fits(s.search[i])) return s.search[i];
  return kLiteralCode;
}

// The plain twin of follow_run from pixel i of the run on.
template <bool kApply>
std::size_t follow_run_plain(const CoderState& s, int code, std::size_t i, std::size_t limit) {
  Rgb565* const work = s.work;
  const PredictorEntry& entry = kPredictorTable[code];
  // Left neighbours (codes 14, 15): inside a run every pixel repeats the
  // value `period` pixels back, so the neighbours form a fixed pattern.
  const bool left = copies_from_own_row(entry);
  const std::ptrdiff_t period = -entry.dx;
  const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
  for (; i < limit; ++i) {
    const Rgb565 u = left ? left_pattern(work, period, i) : neighbour[i];
    if (!within_tolerance(u, work[i], s.tolerance)) return i;
    if constexpr (kApply) work[i] = u;
  }
  return limit;
}

#if QMX_X86_VECTORS
// The SSE2 twin: eight pixels at a time, the rest by the plain one.
template <bool kApply>
std::size_t follow_run_sse2(const CoderState& s, int code, std::size_t limit) {
  Rgb565* const work = s.work;
  const PredictorEntry& entry = kPredictorTable[code];
  const std::ptrdiff_t period = -entry.dx;
  const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
  const bool exact = s.lanes.exact;
  std::size_t i = 0;
  const auto block = [&](__m128i u) {
    // Returns the count of leading lanes that keep the code (8: all).
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(work + i));
    // Equal pixels fit whatever the tolerance, and need no substitution.
    if (_mm_movemask_epi8(_mm_cmpeq_epi16(u, v)) == 0xFFFF) return std::size_t{8};
    const unsigned bits = lane_bits(lanes_within(u, v, s.lanes));
    if (bits == 0xFF) {
      if (kApply && !exact) _mm_storeu_si128(reinterpret_cast<__m128i*>(work + i), u);
      return std::size_t{8};
    }
    const std::size_t kept = static_cast<std::size_t>(__builtin_ctz(~bits));
    if (kApply) {
      alignas(16) Rgb565 values[8];
      _mm_store_si128(reinterpret_cast<__m128i*>(values), u);
      for (std::size_t j = 0; j < kept; ++j) work[i + j] = values[j];
    }
    return kept;
  };
  if (copies_from_own_row(entry)) {
    const __m128i pattern =
        period == 1 ? _mm_set1_epi16(static_cast<short>(work[-1]))
                    : _mm_set1_epi32(static_cast<int>(work[-2] | static_cast<std::uint32_t>(work[-1]) << 16));
    for (; i + 8 <= limit; i += 8) {
      const std::size_t kept = block(pattern);
      if (kept < 8) return i + kept;
    }
  } else {
    // Neighbours in the previous frame or in rows above (the up-right one
    // stays left of the row's end): none of them changes while the run is
    // coded.
    for (; i + 8 <= limit; i += 8) {
      const std::size_t kept = block(_mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbour + i)));
      if (kept < 8) return i + kept;
    }
  }
  return follow_run_plain<kApply>(s, code, i, limit);
}
#endif

// Follows a run of `code` from the cursor over at most `limit` pixels and
// returns how many keep it. With kApply, each of them takes its
// neighbour's value on the way, exactly as coding them one by one would;
// without, nothing is written (the length such a run would have).
// The pixels [cursor, cursor + limit) lie in the interior of one row.
// kFirstFits: the caller knows that the first pixel keeps the code.
template <bool kApply, bool kFirstFits = false>
std::size_t follow_run(const CoderState& s, int code, std::size_t limit) {
  // Most runs that end, end at once: one pixel decides before a block
  // (unless the caller knows that the first pixel fits).
  if (!kFirstFits && limit > 0 && !within_tolerance(neighbour_value(s, code), *s.work, s.tolerance)) return 0;
#if QMX_X86_VECTORS
  if (s.sse2) return follow_run_sse2<kApply>(s, code, limit);
#endif
  return follow_run_plain<kApply>(s, code, 0, limit);
}

#if QMX_X86_VECTORS
// `x` with only lanes kFirst .. kFirst + kCount - 1 kept.
template <int kFirst, int kCount>
__m128i keep_lanes(__m128i x) {
  const __m128i ones = _mm_set1_epi16(-1);
  return _mm_and_si128(x, _mm_slli_si128(_mm_srli_si128(ones, 16 - 2 * kCount), 2 * kFirst));
}
#endif

// The plain twin of interior_fit_mask.
inline unsigned interior_fit_mask_plain(const CoderState& s) {
  unsigned mask = 0;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (within_tolerance(neighbour_value(s, code), *s.work, s.tolerance)) mask |= 1u << (code - 1);
  }
  return mask;
}

#if QMX_X86_VECTORS
// The SSE2 twin: all fifteen neighbours in two vectors.
inline unsigned interior_fit_mask_sse2(const CoderState& s) {
  const Rgb565* const w = s.work;
  const Rgb565* const p = s.prev;
  const std::ptrdiff_t row = s.width;
  const LanePixels v = lane_pixels(_mm_set1_epi16(static_cast<short>(*w)));
  const auto load4 = [](const Rgb565* at) { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(at)); };
  // Lane k - 1 holds the neighbour of code k: codes 1..8 in `low`, 9..15 in
  // `high`. Four-pixel loads stay inside the frame: the last one ends at
  // the next row's first pixel, or right of the cursor.
  __m128i low = _mm_setzero_si128();
  __m128i down = _mm_setzero_si128();  // previous frame, row below, columns -2..+1
  if (p != nullptr) {
    down = load4(p + row - 2);
    low = _mm_or_si128(_mm_or_si128(keep_lanes<0, 3>(load4(p - row - 1)), keep_lanes<3, 3>(_mm_slli_si128(load4(p - 1), 6))),
                       keep_lanes<6, 2>(_mm_slli_si128(down, 10)));
  }
  __m128i high = _mm_or_si128(_mm_or_si128(keep_lanes<0, 1>(_mm_srli_si128(down, 6)), keep_lanes<2, 3>(_mm_slli_si128(load4(w - row - 1), 4))),
                              keep_lanes<5, 2>(_mm_slli_si128(load4(w - 2), 10)));
  high = _mm_insert_epi16(high, w[-2 * row], 1);
  return lane_bits(lanes_within(low, v, s.lanes), lanes_within(high, v, s.lanes)) & s.available;
}
#endif

// The codes that fit the interior pixel at the cursor: bit code - 1 for
// each. Nothing is written.
inline unsigned interior_fit_mask(const CoderState& s) {
#if QMX_X86_VECTORS
  if (s.sse2) return interior_fit_mask_sse2(s);
#endif
  return interior_fit_mask_plain(s);
}

// The codes that fit the pixel at the cursor, at (x, y), anywhere in the
// frame. Nothing is written.
inline unsigned fit_mask_checked(const CoderState& s, int x, int y) {
  unsigned mask = 0;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (neighbour_in_frame(s, x, y, code) && within_tolerance(neighbour_value(s, code), *s.work, s.tolerance))
      mask |= 1u << (code - 1);
  }
  return mask;
}

// The first code of the search order among `mask`, or a literal.
inline int first_in_search_order(const CoderState& s, unsigned mask) {
  if (mask == 0) return kLiteralCode;
  for (int i = 0; i < s.search_count; ++i)
    if (mask >> (s.search[i] - 1) & 1u) return s.search[i];
  return kLiteralCode;
}

// The full search for an interior pixel whose previous code does not fit.
inline int search_interior(const CoderState& s) {
  const int code = first_in_search_order(s, interior_fit_mask(s));
  if (code != kLiteralCode) *s.work = neighbour_value(s, code);
  return code;
}

// Sets up the state for one frame; the cursors point at the first pixel.
inline CoderState start_frame(std::span<const Rgb565> previous, std::span<Rgb565> working, int width,
                              int height, int tolerance) {
  CoderState s;
  s.work = working.data();
  s.prev = previous.empty() ? nullptr : previous.data();
  s.width = width;
  s.height = height;
  s.tolerance = tolerance;
#if QMX_X86_VECTORS
  s.sse2 = can_use(VectorLevel::sse2);
  s.lanes = lane_tolerance(tolerance);
#endif
  for (int code = 1; code < kCodeCount; ++code)
    s.offset[code] = kPredictorTable[code].dx + static_cast<std::ptrdiff_t>(kPredictorTable[code].dy) * width;
  for (const std::int32_t code : kSearchOrder) {
    if (code == kLiteralCode) break;
    if (kPredictorTable[code].from_previous && s.prev == nullptr) continue;
    s.search[s.search_count++] = static_cast<std::uint8_t>(code);
    s.available |= 1u << (code - 1);
  }
  return s;
}

inline void advance(CoderState& s, std::size_t pixels) {
  s.work += pixels;
  if (s.prev != nullptr) s.prev += pixels;
}

}  // namespace qmx::coder_core
