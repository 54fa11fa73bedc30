#include "coder/frame_coder.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "coder/stream_format.h"
#include "common/little_endian.h"

namespace qmx {
namespace {

// The coder's work buffers, sized for the largest frame, for the whole run.
std::array<std::uint8_t, kMaxPixels> code_buffer;
std::array<Rgb565, kMaxPixels> literal_buffer;

bool within_tolerance(Rgb565 u, Rgb565 v, int tolerance) {
  if (u == v) return true;
  const Components a = unpack_rgb565(u);
  const Components b = unpack_rgb565(v);
  return std::abs(a.red - b.red) <= tolerance && std::abs(a.green - b.green) <= tolerance &&
         std::abs(a.blue - b.blue) <= tolerance;
}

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
};

template <bool kChecked>
bool match_neighbour(const CoderState& s, int x, int y, Rgb565 v, int code) {
  const PredictorEntry& entry = kPredictorTable[code];
  if constexpr (kChecked) {
    const int column = x + entry.dx;
    const int row = y + entry.dy;
    if (column < 0 || column >= s.width || row < 0 || row >= s.height) return false;
  }
  const Rgb565* source = entry.from_previous ? s.prev : s.work;
  if (source == nullptr) return false;
  const Rgb565 u = source[s.offset[code]];
  if (!within_tolerance(u, v, s.tolerance)) return false;
  *s.work = u;
  return true;
}

// The checked variant serves the border; the unchecked one the interior,
// where every neighbour lies inside the frame. Both give the same codes.
template <bool kChecked>
int choose_code(const CoderState& s, int x, int y, int last_code) {
  const Rgb565 v = *s.work;
  if (last_code != kLiteralCode && match_neighbour<kChecked>(s, x, y, v, last_code))
    return last_code;
  for (int i = 0; i < s.search_count; ++i) {
    const int code = s.search[i];
    if (match_neighbour<kChecked>(s, x, y, v, code)) return code;
  }
  return kLiteralCode;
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
  for (int code = 1; code < kCodeCount; ++code)
    s.offset[code] = kPredictorTable[code].dx +
                     static_cast<std::ptrdiff_t>(kPredictorTable[code].dy) * width;
  for (const std::int32_t code : kSearchOrder) {
    if (code == kLiteralCode) break;
    if (kPredictorTable[code].from_previous && s.prev == nullptr) continue;
    s.search[s.search_count++] = static_cast<std::uint8_t>(code);
  }

  // Columns [0, interior_begin) and [interior_end, width) of every row, and
  // rows 0, 1 and height - 1 entirely, take the checked variant.
  const int interior_begin = std::min(2, width);
  const int interior_end = std::max(interior_begin, width - 1);
  std::size_t code_count = 0;
  std::size_t literal_count = 0;
  int last_code = kLiteralCode;  // carries over from one row to the next

  auto code_pixel = [&](auto checked, int x, int y) {
    const int code = choose_code<decltype(checked)::value>(s, x, y, last_code);
    codes[code_count++] = static_cast<std::uint8_t>(code);
    if (code == kLiteralCode) literals[literal_count++] = *s.work;
    last_code = code;
    ++s.work;
    if (s.prev != nullptr) ++s.prev;
  };
  using Checked = std::true_type;
  using Unchecked = std::false_type;

  for (int y = 0; y < height; ++y) {
    const bool interior_row = y >= 2 && y <= height - 2;
    if (!interior_row) {
      for (int x = 0; x < width; ++x) code_pixel(Checked{}, x, y);
      continue;
    }
    int x = 0;
    for (; x < interior_begin; ++x) code_pixel(Checked{}, x, y);
    for (; x < interior_end; ++x) code_pixel(Unchecked{}, x, y);
    for (; x < width; ++x) code_pixel(Checked{}, x, y);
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
  if (codes.empty()) return 0;
  std::size_t length = 0;
  std::uint8_t run_code = codes[0];
  int run_extra = 0;  // run length - 1, at most 15
  for (const std::uint8_t code : codes.subspan(1)) {
    if (code == run_code && run_extra < 15) {
      ++run_extra;
      continue;
    }
    out[length++] = static_cast<std::uint8_t>(run_code << 4 | run_extra);
    run_code = code;
    run_extra = 0;
  }
  out[length++] = static_cast<std::uint8_t>(run_code << 4 | run_extra);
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
  std::size_t at = kSectionLengthSize + section_length;
  for (const Rgb565 literal : literals) {
    put_u16(payload, at, literal);
    at += 2;
  }
  return at;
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
