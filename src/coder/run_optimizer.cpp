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

// How many pixels from the cursor at (x, y), at most `limit`, a run of
// `code` (which fits the first pixel) would cover. Nothing is written.
std::size_t run_reach(const CoderState& s, int x, int y, int code, std::size_t limit) {
  std::size_t k = 0;
  if (is_interior(s, x, y)) {
    const std::size_t room = std::min(limit, static_cast<std::size_t>(s.width - 1 - x));
    k = follow_run<false, true>(s, code, room);
    if (k < room || k == limit) return k;
  }
  // Past the row's interior: the checked tests, with the values the run
  // would give its pixels kept aside for the neighbours inside it.
  const PredictorEntry& entry = kPredictorTable[code];
  const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
  const bool left = !entry.from_previous && entry.dy == 0;
  std::array<Rgb565, kLongestRun> taken{};
  for (std::size_t j = 0; j < k; ++j) taken[j] = left ? left_pattern(s.work, -entry.dx, j) : neighbour[j];
  x += static_cast<int>(k);
  for (; k < limit; ++k) {
    if (!neighbour_in_frame(s, x, y, code)) return k;
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(k) + s.offset[code];
    const bool inside_run = !entry.from_previous && at >= 0;  // then earlier in the run
    const Rgb565 u = inside_run ? taken[static_cast<std::size_t>(at)] : neighbour[k];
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
    code_count += pixels;
    x += static_cast<int>(pixels);
    while (x >= width) {
      x -= width;
      ++y;
    }
  };

  while (code_count < n) {
    const unsigned fitting = is_interior(s, x, y) ? interior_fit_mask(s) : fit_mask_checked(s, x, y);
    if (fitting == 0) {
      codes[code_count] = kLiteralCode;
      literals[literal_count++] = *s.work;
      step(1);
      continue;
    }
    const std::size_t limit = std::min(kLongestRun, n - code_count);
    int best_code = kLiteralCode;
    std::size_t best_reach = 0;
    for (int i = 0; i < s.search_count && best_reach < limit; ++i) {
      const int code = s.search[i];
      if ((fitting >> (code - 1) & 1u) == 0) continue;
      const std::size_t reach = run_reach(s, x, y, code, limit);
      if (reach > best_reach) {
        best_reach = reach;
        best_code = code;
      }
    }
    // Coding the run pixel by pixel: each takes its neighbour's value as it
    // stands then (at tolerance 0 that is its own value).
    if (tolerance != 0) {
      const Rgb565* const neighbour = source_of(s, best_code) + s.offset[best_code];
      for (std::size_t k = 0; k < best_reach; ++k) s.work[k] = neighbour[k];
    }
    std::fill_n(codes.begin() + static_cast<std::ptrdiff_t>(code_count), best_reach,
                static_cast<std::uint8_t>(best_code));
    step(best_reach);
  }
  return literal_count;
}

}  // namespace

std::size_t encode_frame_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                   std::span<std::uint8_t> payload, int width, int height, int tolerance,
                                   CoderWork& work) {
  if (!frame_arguments_valid(previous, working, width, height, tolerance) || payload.size() < kPayloadCapacity)
    return 0;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const std::span codes(work.codes.get(), n);
  const std::span literals(work.literals.get(), n);
  if (tolerance == 0) {
    // Every pixel keeps its value, the literals are those of the default
    // coding, and the runs are the fewest possible: never longer.
    const std::size_t literal_count =
        choose_codes_optimized(previous, working, width, height, tolerance, codes, literals);
    return write_payload(codes, literals.first(literal_count), kLevelRuns, payload);
  }
  const std::span trial_frame(work.trial_frame.get(), n);
  const std::span trial_payload(work.trial_payload.get(), kPayloadCapacity);
  std::copy_n(working.begin(), n, trial_frame.begin());
  const std::size_t plain = encode_frame(previous, working, payload, width, height, kLevelRuns, tolerance, work);
  const std::size_t literal_count =
      choose_codes_optimized(previous, trial_frame, width, height, tolerance, codes, literals);
  const std::size_t optimized = write_payload(codes, literals.first(literal_count), kLevelRuns, trial_payload);
  if (optimized >= plain) return plain;
  std::copy_n(trial_payload.begin(), optimized, payload.begin());
  std::copy_n(trial_frame.begin(), n, working.begin());
  return optimized;
}

}  // namespace qmx
