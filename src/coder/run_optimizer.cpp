// The optimizing coder (-O): the player accepts any fitting code, so at
// every run start this coder follows the run of each fitting code and
// keeps the one that reaches furthest. At tolerance 0 the fitting codes of
// a pixel do not depend on earlier choices, and this greedy gives the
// fewest runs, so it is never larger than the default coding; above 0 it
// is a heuristic, and a frame keeps whichever of this coding and the
// default one is smaller.
#include <algorithm>
#include <array>

#include "coder/coder_core.h"
#include "coder/frame_coder.h"

namespace qmx {
namespace {

using namespace coder_core;

constexpr std::size_t kLongestRun = 16;

// Work buffers of the optimizing coder, for the whole run.
std::array<std::uint8_t, kMaxPixels> optimized_codes;
std::array<Rgb565, kMaxPixels> optimized_literals;
std::array<Rgb565, kMaxPixels> optimized_working;
std::array<std::uint8_t, kPayloadCapacity> optimized_payload;

// How many pixels from the cursor at (x, y), at most `limit`, a run of
// `code` (which fits the first pixel) would cover, anywhere in the frame. Nothing is written: the values
// the run would give its pixels are kept aside for the neighbours inside it.
std::size_t reach_checked(const CoderState& s, int x, int y, int code, std::size_t limit) {
  const PredictorEntry& entry = kPredictorTable[code];
  std::array<Rgb565, kLongestRun> taken{};
  std::size_t k = 0;
  if (y >= 2 && y <= s.height - 2 && x >= 2 && x <= s.width - 2) {
    // The part of the run inside this row's interior takes the vector
    // tests; the values it would give its pixels are noted for the rest.
    const std::size_t room = std::min(limit, static_cast<std::size_t>(s.width - 1 - x));
    k = follow_run<false, true>(s, code, room);
    if (k < room) return k;
    const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
    const std::ptrdiff_t period = -entry.dx;
    const bool left = !entry.from_previous && entry.dy == 0;
    for (std::size_t j = 0; j < k; ++j)
      taken[j] = left ? s.work[static_cast<std::ptrdiff_t>(j) % period - period] : neighbour[j];
    x += static_cast<int>(k);
  }
  for (; k < limit; ++k) {
    const int column = x + entry.dx;
    const int row = y + entry.dy;
    if (column < 0 || column >= s.width || row < 0 || row >= s.height) return k;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) + s.offset[code];
    Rgb565 u = 0;
    if (entry.from_previous)
      u = s.prev[at];
    else
      u = at >= 0 ? taken[static_cast<std::size_t>(at)] : s.work[at];  // inside the run: earlier in it
    if (!within_tolerance(u, s.work[k], s.tolerance)) return k;
    taken[k] = u;
    if (++x == s.width) {
      x = 0;
      ++y;
    }
  }
  return limit;
}

std::size_t choose_codes_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working, int width,
                                   int height, int tolerance, std::span<std::uint8_t> codes,
                                   std::span<Rgb565> literals) {
  CoderState s = start_frame(previous, working, width, height, tolerance);
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::size_t code_count = 0;
  std::size_t literal_count = 0;
  int x = 0;
  int y = 0;
  const auto step = [&](std::size_t pixels) {
    advance(s, pixels);
    x += static_cast<int>(pixels);
    while (x >= width) {
      x -= width;
      ++y;
    }
  };

  while (code_count < n) {
    const bool interior = y >= 2 && y <= height - 2 && x >= 2 && x <= width - 2;
    const unsigned fitting = interior ? interior_fit_mask(s) : fit_mask_checked(s, x, y);
    if (fitting == 0) {
      codes[code_count++] = kLiteralCode;
      literals[literal_count++] = *s.work;
      step(1);
      continue;
    }
    const std::size_t limit = std::min(kLongestRun, n - code_count);
    // A run that stays inside this row's interior is followed with the
    // vector tests; any other with the checked ones.
    const bool in_interior = interior && static_cast<std::size_t>(width - 1 - x) >= limit;
    int best_code = kLiteralCode;
    std::size_t best_reach = 0;
    for (int i = 0; i < s.search_count && best_reach < limit; ++i) {
      const int code = s.search[i];
      if ((fitting >> (code - 1) & 1u) == 0) continue;
      const std::size_t reach =
          in_interior ? follow_run<false, true>(s, code, limit) : reach_checked(s, x, y, code, limit);
      if (reach > best_reach) {
        best_reach = reach;
        best_code = code;
      }
    }
    if (in_interior) {
      follow_run<true, true>(s, best_code, best_reach);
      std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(code_count), best_reach,
                  static_cast<std::uint8_t>(best_code));
      code_count += best_reach;
      step(best_reach);
    } else {
      for (std::size_t k = 0; k < best_reach; ++k) {
        *s.work = source_of(s, best_code)[s.offset[best_code]];
        codes[code_count++] = static_cast<std::uint8_t>(best_code);
        step(1);
      }
    }
  }
  return literal_count;
}

}  // namespace

std::size_t encode_frame_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                   std::span<std::uint8_t> payload, int width, int height, int tolerance) {
  if (!frame_arguments_valid(previous, working, width, height, tolerance) || payload.size() < kPayloadCapacity)
    return 0;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (tolerance == 0) {
    // Every pixel keeps its value, the literals are those of the default
    // coding, and the runs are the fewest possible: never longer.
    const std::size_t literal_count =
        choose_codes_optimized(previous, working, width, height, tolerance, optimized_codes, optimized_literals);
    return write_payload(std::span(optimized_codes).first(n), std::span(optimized_literals).first(literal_count),
                         kLevelRuns, payload);
  }
  std::copy_n(working.begin(), n, optimized_working.begin());
  const std::size_t plain = encode_frame(previous, working, payload, width, height, kLevelRuns, tolerance);
  const std::size_t literal_count = choose_codes_optimized(previous, optimized_working, width, height, tolerance,
                                                           optimized_codes, optimized_literals);
  const std::size_t optimized =
      write_payload(std::span(optimized_codes).first(n), std::span(optimized_literals).first(literal_count),
                    kLevelRuns, optimized_payload);
  if (optimized >= plain) return plain;
  std::copy_n(optimized_payload.begin(), optimized, payload.begin());
  std::copy_n(optimized_working.begin(), n, working.begin());
  return optimized;
}

}  // namespace qmx
