#include "coder/frame_coder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdlib>

#include "coder/stream_format.h"
#include "coder/pixel_match.h"
#include "common/little_endian.h"

namespace qmx {
namespace {

// The coder's work buffers, sized for the largest frame, for the whole run.
std::array<std::uint8_t, kMaxPixels> code_buffer;
std::array<Rgb565, kMaxPixels> literal_buffer;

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
#if QMX_HAVE_SSE2
  LaneTolerance lanes{};
#endif
};

const Rgb565* source_of(const CoderState& s, int code) {
  return kPredictorTable[code].from_previous ? s.prev : s.work;
}

template <bool kChecked>
bool match_neighbour(const CoderState& s, int x, int y, Rgb565 v, int code) {
  const PredictorEntry& entry = kPredictorTable[code];
  if constexpr (kChecked) {
    const int column = x + entry.dx;
    const int row = y + entry.dy;
    if (column < 0 || column >= s.width || row < 0 || row >= s.height) return false;
  }
  const Rgb565* source = source_of(s, code);
  if (source == nullptr) return false;
  const Rgb565 u = source[s.offset[code]];
  if (!within_tolerance(u, v, s.tolerance)) return false;
  *s.work = u;
  return true;
}

// The checked variant serves the border. The interior, where every
// neighbour lies inside the frame, uses extend_run and search_interior,
// which give the same codes and substitutions without the bounds tests.
int choose_code_checked(const CoderState& s, int x, int y, int last_code) {
  const Rgb565 v = *s.work;
  if (last_code != kLiteralCode && match_neighbour<true>(s, x, y, v, last_code)) return last_code;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (match_neighbour<true>(s, x, y, v, code)) return code;
  }
  return kLiteralCode;
}

// How many pixels from the cursor on, at most `limit`, keep `code`; each
// of them takes its neighbour's value on the way, exactly as coding them
// one by one would.
std::size_t extend_run(const CoderState& s, int code, std::size_t limit) {
  Rgb565* const work = s.work;
  const PredictorEntry& entry = kPredictorTable[code];
  std::size_t i = 0;
#if QMX_HAVE_SSE2
  const bool exact = s.lanes.exact;
  if (!entry.from_previous && entry.dy == 0) {
    // Left neighbours (codes 14, 15): inside a run every pixel repeats the
    // value |dx| pixels back, so the neighbours form a fixed pattern.
    const __m128i pattern =
        entry.dx == -1 ? _mm_set1_epi16(static_cast<short>(work[-1]))
                       : _mm_set1_epi32(static_cast<int>(work[-2] | static_cast<std::uint32_t>(work[-1]) << 16));
    for (; i + 8 <= limit; i += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(work + i));
      // Equal pixels fit whatever the tolerance, and need no substitution.
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(v, pattern)) == 0xFFFF) continue;
      const unsigned bits = lane_bits(lanes_within(v, pattern, s.lanes));
      if (bits == 0xFF) {
        if (!exact) _mm_storeu_si128(reinterpret_cast<__m128i*>(work + i), pattern);
        continue;
      }
      const std::size_t kept = static_cast<std::size_t>(__builtin_ctz(~bits));
      for (std::size_t j = 0; j < kept; ++j) work[i + j] = work[static_cast<std::ptrdiff_t>(i + j) + entry.dx];
      return i + kept;
    }
  } else if (entry.from_previous || s.width > 8) {
    // Neighbours in the previous frame or in rows above: none of them
    // changes while this run is coded, as long as a block of 8 pixels
    // cannot reach back into itself (the up-right neighbour is width - 1
    // pixels back).
    const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
    for (; i + 8 <= limit; i += 8) {
      const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(neighbour + i));
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(work + i));
      if (_mm_movemask_epi8(_mm_cmpeq_epi16(u, v)) == 0xFFFF) continue;
      const unsigned bits = lane_bits(lanes_within(u, v, s.lanes));
      if (bits == 0xFF) {
        if (!exact) _mm_storeu_si128(reinterpret_cast<__m128i*>(work + i), u);
        continue;
      }
      const std::size_t kept = static_cast<std::size_t>(__builtin_ctz(~bits));
      for (std::size_t j = 0; j < kept; ++j) work[i + j] = neighbour[i + j];
      return i + kept;
    }
  }
#endif
  // One pixel at a time; current-frame neighbours are read after the
  // earlier pixels of the run took their values.
  const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
  for (; i < limit; ++i) {
    const Rgb565 u = neighbour[i];
    if (!within_tolerance(u, work[i], s.tolerance)) return i;
    work[i] = u;
  }
  return limit;
}

#if QMX_HAVE_SSE2
// `x` with only lanes kFirst .. kFirst + kCount - 1 kept.
template <int kFirst, int kCount>
__m128i keep_lanes(__m128i x) {
  const __m128i ones = _mm_set1_epi16(-1);
  return _mm_and_si128(x, _mm_slli_si128(_mm_srli_si128(ones, 16 - 2 * kCount), 2 * kFirst));
}
#endif

// The full search for an interior pixel whose previous code does not fit.
int search_interior(const CoderState& s) {
#if QMX_HAVE_SSE2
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
  const unsigned matching =
      lane_bits(lanes_within(low, v, s.lanes), lanes_within(high, v, s.lanes)) & s.available;
  if (matching == 0) return kLiteralCode;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (matching >> (code - 1) & 1u) {
      *s.work = source_of(s, code)[s.offset[code]];
      return code;
    }
  }
  return kLiteralCode;
#else
  const Rgb565 v = *s.work;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (match_neighbour<false>(s, 0, 0, v, code)) return code;
  }
  return kLiteralCode;
#endif
}

bool frame_arguments_valid(std::span<const Rgb565> previous, std::span<Rgb565> working,
                           int width, int height, int tolerance) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight || tolerance < 0)
    return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  return working.size() >= n && (previous.empty() || previous.size() >= n);
}

}  // namespace

std::size_t choose_codes(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         int width, int height, int tolerance, std::span<std::uint8_t> codes,
                         std::span<Rgb565> literals) {
  CoderState s;
  s.work = working.data();
  s.prev = previous.empty() ? nullptr : previous.data();
  s.width = width;
  s.height = height;
  s.tolerance = tolerance;
#if QMX_HAVE_SSE2
  s.lanes = lane_tolerance(tolerance);
#endif
  for (int code = 1; code < kCodeCount; ++code)
    s.offset[code] = kPredictorTable[code].dx +
                     static_cast<std::ptrdiff_t>(kPredictorTable[code].dy) * width;
  for (const std::int32_t code : kSearchOrder) {
    if (code == kLiteralCode) break;
    if (kPredictorTable[code].from_previous && s.prev == nullptr) continue;
    s.search[s.search_count++] = static_cast<std::uint8_t>(code);
    s.available |= 1u << (code - 1);
  }

  // Columns [0, interior_begin) and [interior_end, width) of every row, and
  // rows 0, 1 and height - 1 entirely, take the checked variant.
  const int interior_begin = std::min(2, width);
  const int interior_end = std::max(interior_begin, width - 1);
  std::size_t code_count = 0;
  std::size_t literal_count = 0;
  int last_code = kLiteralCode;  // carries over from one row to the next

  auto advance = [&](std::size_t pixels) {
    s.work += pixels;
    if (s.prev != nullptr) s.prev += pixels;
  };
  auto emit = [&](int code) {
    codes[code_count++] = static_cast<std::uint8_t>(code);
    if (code == kLiteralCode) literals[literal_count++] = *s.work;
    last_code = code;
    advance(1);
  };
  auto code_checked = [&](int x, int y) { emit(choose_code_checked(s, x, y, last_code)); };

  for (int y = 0; y < height; ++y) {
    const bool interior_row = y >= 2 && y <= height - 2;
    if (!interior_row) {
      for (int x = 0; x < width; ++x) code_checked(x, y);
      continue;
    }
    int x = 0;
    for (; x < interior_begin; ++x) code_checked(x, y);
    std::size_t remaining = static_cast<std::size_t>(interior_end - interior_begin);
    while (remaining > 0) {
      if (last_code != kLiteralCode) {
        const std::size_t kept = extend_run(s, last_code, remaining);
        std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(code_count), kept,
                    static_cast<std::uint8_t>(last_code));
        code_count += kept;
        advance(kept);
        remaining -= kept;
        if (remaining == 0) break;
      }
      emit(search_interior(s));
      --remaining;
    }
    for (x = interior_end; x < width; ++x) code_checked(x, y);
  }
  return literal_count;
}

std::size_t pack_codes_nibbles(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
  const std::size_t pairs = codes.size() / 2;
  for (std::size_t i = 0; i < pairs; ++i)
    out[i] = static_cast<std::uint8_t>(codes[2 * i] << 4 | codes[2 * i + 1]);
  std::size_t length = pairs;
  if (pairs % 2 != 0) out[length++] = 0x00;
  return length;
}

std::size_t pack_codes_runs(std::span<const std::uint8_t> codes, std::span<std::uint8_t> out) {
  // Greedy runs of at most 16 equal codes: each run is as long as it can be.
  const std::size_t n = codes.size();
  std::size_t length = 0;
  for (std::size_t i = 0; i < n;) {
    const std::uint8_t code = codes[i];
    std::size_t run = 1;
#if QMX_HAVE_SSE2
    if (i + 16 <= n) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.data() + i));
      const unsigned same = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(code)))));
      run = same == 0xFFFF ? 16 : static_cast<std::size_t>(__builtin_ctz(~same));
    } else
#endif
    {
      while (i + run < n && run < 16 && codes[i + run] == code) ++run;
    }
    out[length++] = static_cast<std::uint8_t>(code << 4 | (run - 1));
    i += run;
  }
  if (length % 2 != 0) out[length++] = 0x00;
  return length;
}

std::size_t write_payload(std::span<const std::uint8_t> codes, std::span<const Rgb565> literals,
                          int level, std::span<std::uint8_t> payload) {
  const std::span<std::uint8_t> section = payload.subspan(kSectionLengthSize);
  const std::size_t n = codes.size();
  // The packed section has no place for the last code of an odd count, so
  // such a frame keeps its runs whatever their length.
  const bool odd_count = n % 2 != 0;
  std::size_t section_length = 0;
  std::uint32_t stored_length = 0;  // 0 marks the packed section
  if (level >= kLevelRuns || odd_count) {
    section_length = pack_codes_runs(codes, section);
    // On a tie the packed section wins.
    if (section_length < n / 2 || odd_count) stored_length = static_cast<std::uint32_t>(section_length);
  }
  if (stored_length == 0) section_length = pack_codes_nibbles(codes, section);
  put_u32(payload, 0, stored_length);
  const std::size_t at = kSectionLengthSize + section_length;
  if constexpr (std::endian::native == std::endian::little) {
    if (!literals.empty()) std::memcpy(payload.data() + at, literals.data(), literals.size_bytes());
  } else {
    for (std::size_t i = 0; i < literals.size(); ++i) put_u16(payload, at + 2 * i, literals[i]);
  }
  return at + literals.size_bytes();
}

std::size_t encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance) {
  if (!frame_arguments_valid(previous, working, width, height, tolerance) ||
      payload.size() < kPayloadCapacity)
    return 0;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::size_t literal_count = choose_codes(previous, working, width, height, tolerance,
                                                 code_buffer, literal_buffer);
  return write_payload(std::span(code_buffer).first(n),
                       std::span(literal_buffer).first(literal_count), level, payload);
}

}  // namespace qmx
