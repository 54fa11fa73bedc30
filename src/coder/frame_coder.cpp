#include "coder/frame_coder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "coder/stream_format.h"
#include "coder/coder_core.h"
#include "common/little_endian.h"

namespace qmx {
namespace {

using namespace coder_core;

}  // namespace

std::size_t choose_codes(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         int width, int height, int tolerance, std::span<std::uint8_t> codes,
                         std::span<Rgb565> literals) {
  CoderState s = start_frame(previous, working, width, height, tolerance);

  // Columns [0, interior_begin) and [interior_end, width) of every row, and
  // rows 0, 1 and height - 1 entirely, take the checked variant.
  const int interior_begin = std::min(2, width);
  const int interior_end = std::max(interior_begin, width - 1);
  std::size_t code_count = 0;
  std::size_t literal_count = 0;
  int last_code = kLiteralCode;  // carries over from one row to the next

  auto emit = [&](int code) {
    codes[code_count++] = static_cast<std::uint8_t>(code);
    if (code == kLiteralCode) literals[literal_count++] = *s.work;
    last_code = code;
    advance(s, 1);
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
        const std::size_t kept = follow_run<true>(s, last_code, remaining);
        std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(code_count), kept,
                    static_cast<std::uint8_t>(last_code));
        code_count += kept;
        advance(s, kept);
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
                         int tolerance, CoderWork& work) {
  if (!frame_arguments_valid(previous, working, width, height, tolerance) ||
      payload.size() < kPayloadCapacity)
    return 0;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::span codes(work.codes.get(), n);
  const std::span literals(work.literals.get(), n);
  const std::size_t literal_count = choose_codes(previous, working, width, height, tolerance, codes, literals);
  return write_payload(codes, literals.first(literal_count), level, payload);
}

std::size_t encode_frame(std::span<const Rgb565> previous, std::span<Rgb565> working,
                         std::span<std::uint8_t> payload, int width, int height, int level,
                         int tolerance) {
  static CoderWork work;
  return encode_frame(previous, working, payload, width, height, level, tolerance, work);
}

}  // namespace qmx
