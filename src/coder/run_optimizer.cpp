// The optimizing coder (-O): the player accepts any fitting code, so at
// every run start this coder follows the run of each fitting code and
// keeps the one that reaches furthest. At tolerance 0 the fitting codes of
// a pixel do not depend on earlier choices, and this greedy gives the
// fewest runs, so it is never larger than the default coding. Above 0 it
// also chooses values: ties go to the code whose values lie closer to the
// pixels, and a literal takes the value within the tolerance that the most
// following pixels of its row share, so that they can copy it. That is a
// heuristic, and a frame keeps it only when it is no larger than the frame
// the default coder alone makes and not noticeably further from the
// source than that frame.
#include "coder/run_optimizer.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "coder/coder_core.h"
#include "coder/picture_measure.h"
#include "coder/rd_coder.h"
#include "coder/lambda_range.h"
#include "stream/payload.h"

namespace qmx {
namespace {

using namespace coder_core;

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
  const bool left = copies_from_own_row(entry);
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

// The error that showing level `shown` of a component costs where the
// source had level `source`, as a viewer measures it: against the 8-bit
// values that fall into the source level (all equally likely), with the
// shown level widened by bit replication. Eight times the mean squared
// difference, so that 5- and 6-bit components add up in one unit.
template <int kBits>
constexpr std::array<std::array<std::uint32_t, 1 << kBits>, 1 << kBits> expected_error_table() {
  constexpr int kLevels = 1 << kBits;
  constexpr int kWidth = 256 / kLevels;  // 8-bit values per level
  std::array<std::array<std::uint32_t, kLevels>, kLevels> table{};
  for (int shown = 0; shown < kLevels; ++shown) {
    const int widened = kBits == 5 ? widen5(shown) : widen6(shown);
    for (int level = 0; level < kLevels; ++level) {
      std::uint32_t sum = 0;
      for (int v = level * kWidth; v < (level + 1) * kWidth; ++v)
        sum += static_cast<std::uint32_t>((widened - v) * (widened - v));
      table[static_cast<std::size_t>(shown)][static_cast<std::size_t>(level)] = sum * (8 / kWidth);
    }
  }
  return table;
}
constexpr auto kExpectedError5 = expected_error_table<5>();
constexpr auto kExpectedError6 = expected_error_table<6>();

std::uint64_t pixel_error(Rgb565 shown, Rgb565 source) {
  const Components a = unpack_rgb565(shown);
  const Components b = unpack_rgb565(source);
  const auto at = [](const auto& table, int row, int column) {
    return table[static_cast<std::size_t>(row)][static_cast<std::size_t>(column)];
  };
  return at(kExpectedError5, a.red, b.red) + at(kExpectedError6, a.green, b.green) +
         at(kExpectedError5, a.blue, b.blue);
}

// How far the values a run of `code` would give the `reach` pixels from
// the cursor lie from those pixels, in pixel_error's measure.
std::uint64_t run_error(const CoderState& s, int code, std::size_t reach) {
  const PredictorEntry& entry = kPredictorTable[code];
  const bool left = copies_from_own_row(entry);
  const Rgb565* const neighbour = source_of(s, code) + s.offset[code];
  std::uint64_t error = 0;
  for (std::size_t k = 0; k < reach; ++k)
    error += pixel_error(left ? left_pattern(s.work, -entry.dx, k) : neighbour[k], s.work[k]);
  return error;
}

// 10^(0.3 / 10): an error this much larger is 0.3 dB less PSNR.
constexpr double kErrorAllowance = 1.0715193052376064;

// Gives every literal the value closest to all the pixels that copy it,
// at no cost in bytes. A pixel coded with a current-frame code copies its
// neighbour's value exactly, so each pixel of the frame either holds the
// value of one literal of the frame (its root) or one of the previous
// frame. Any value within the tolerance of the sources of all pixels of a
// root may stand for the literal: the rounded mean of those sources,
// within the boxes they share (the old value lies in all of them).
// Across frames pixels copy the previous frame too; the refinement stays
// within one frame, so its memory stays that of one frame.
void refine_literals(std::span<const std::uint8_t> codes, std::span<Rgb565> literals, std::span<Rgb565> picture,
                     std::span<const Rgb565> source, int width, int tolerance, OptimizerWork& work) {
  if (literals.empty()) return;
  const int t = capped_tolerance(tolerance);
  const std::size_t n = picture.size();
  std::int32_t* const root = work.literal_roots.get();
  if (work.literal_shares.size() < literals.size()) work.literal_shares.resize(literals.size());
  LiteralShare* const share = work.literal_shares.data();
  std::int32_t next_literal = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int code = codes[i];
    root[i] = literal_root(root, code, i, width, next_literal);
    if (root[i] < 0) continue;
    if (code == kLiteralCode) share[next_literal++] = LiteralShare{};
    share[root[i]].add_levels(unpack_rgb565(source[i]), t);
  }
  for (std::size_t k = 0; k < literals.size(); ++k) literals[k] = share[k].mean_level();
  for (std::size_t i = 0; i < n; ++i)
    if (root[i] >= 0) picture[i] = literals[static_cast<std::size_t>(root[i])];
}

// A literal value for the pixel at the cursor, at (x, y): within the
// tolerance of it and of as many of the following pixels of its row as
// possible (at most kLongestShared), componentwise; inside that box, the
// rounded mean of those pixels, so that the picture stays close to them.
constexpr int kLongestShared = 64;

Rgb565 shared_literal(const CoderState& s, int x, int tolerance) {
  const int t = capped_tolerance(tolerance);
  LiteralShare share;
  const int last = std::min(s.width - x, kLongestShared);
  for (int k = 0; k < last; ++k) {
    const Components c = unpack_rgb565(s.work[k]);
    if (!share.admits(c, t)) break;
    share.add_levels(c, t);
  }
  return share.mean_level();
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
      // Above tolerance 0 the literal may take any value within the
      // tolerance of its pixel: the one that the most following pixels of
      // the row also lie within, so that they can copy it.
      if (tolerance != 0) *s.work = shared_literal(s, x, tolerance);
      codes[code_count] = kLiteralCode;
      literals[literal_count++] = *s.work;
      step(1);
      continue;
    }
    const std::size_t limit = std::min(kLongestRun, n - code_count);
    int best_code = kLiteralCode;
    std::size_t best_reach = 0;
    std::uint64_t best_error = UINT64_MAX;  // computed only when a tie needs it
    for (int i = 0; i < s.search_count && best_reach < limit; ++i) {
      const int code = s.search[i];
      if ((fitting >> (code - 1) & 1u) == 0) continue;
      const std::size_t reach = run_reach(s, x, y, code, limit);
      if (reach > best_reach) {
        best_reach = reach;
        best_code = code;
        best_error = UINT64_MAX;
      } else if (tolerance != 0 && reach == best_reach) {
        // Equal reach: the code whose values lie closer to the pixels.
        if (best_error == UINT64_MAX) best_error = run_error(s, best_code, best_reach);
        const std::uint64_t error = run_error(s, code, reach);
        if (error < best_error) {
          best_code = code;
          best_error = error;
        }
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

// The fewest bytes a lossless coding of `frame` can take: every pixel
// that no neighbour equals needs a literal, and the code section needs at
// least one run byte per 16 pixels. At tolerance 0 whether a code fits
// does not depend on the codes chosen before, so each pixel is tested on
// its own. Cheaper than the coding itself, it lets the coding be skipped
// where it cannot win.
std::size_t lossless_lower_bound(std::span<const Rgb565> previous, std::span<Rgb565> frame, int width, int height) {
  CoderState s = start_frame(previous, frame, width, height, 0);
  std::size_t literals = 0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const unsigned fitting = is_interior(s, x, y) ? interior_fit_mask(s) : fit_mask_checked(s, x, y);
      literals += fitting == 0 ? 1 : 0;
      advance(s, 1);
    }
  return kSectionLengthSize + frame.size() / kLongestRun + 2 * literals;
}

// One coding of a frame that -O weighs: its payload, the picture it
// rebuilds and that picture's error against the source.
struct Coding {
  std::span<const std::uint8_t> payload;
  std::size_t bytes = SIZE_MAX;  // SIZE_MAX: not made
  std::span<const Rgb565> picture;
  std::uint64_t error = UINT64_MAX;
};

bool fewer_bytes(const Coding& a, const Coding& b) {
  return a.bytes < b.bytes || (a.bytes == b.bytes && a.error < b.error);
}

}  // namespace

CoderResult encode_frame_optimized(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                   std::span<std::uint8_t> payload, int width, int height, int tolerance,
                                   OptimizerWork& work, std::span<const Rgb888> source_8bit) {
  if (const CoderFault fault =
          coding_arguments_fault(width, height, tolerance, working.size(), previous, payload.size());
      fault != CoderFault::none)
    return {.fault = fault};
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (source_8bit.size() < n) return {.fault = CoderFault::short_source};
  const std::span codes(work.codes.get(), n);
  const std::span literals(work.literals.get(), n);
  if (tolerance == 0) {
    // Every pixel keeps its value, the literals are those of the default
    // coding, and the runs are the fewest possible: never longer.
    const std::size_t literal_count =
        choose_codes_optimized(previous, working, width, height, tolerance, codes, literals);
    return {.payload_length = write_payload(codes, literals.first(literal_count), kLevelRuns, payload)};
  }
  // Above tolerance 0 each frame is measured against the default run: the
  // frame that the default coder alone makes of this source, coded against
  // the picture it made of the frame before (a chain of its own, kept in
  // `work` and restarted where the caller's starts anew). A coding
  // qualifies when it is no larger than the default run's frame and its
  // error against the source is at most kErrorAllowance times that
  // frame's; of those that qualify the fewest bytes win (equal bytes: the
  // closer picture). The codings, each against the caller's previous frame:
  //   the default one, which is the default run's own frame while the two
  //     chains are in step (the first frame, and every frame after one
  //     that kept the default run's picture), so that one always qualifies
  //     then;
  //   the optimized one (codes that reach furthest, ties to the closer
  //     values, literal values that the following pixels can copy);
  //   the lossless one, the fewest runs at tolerance 0: a larger tolerance
  //     allows every coding a smaller one does;
  //   once the chains have parted and none of these qualifies, the
  //     lossless coding of the default run's own picture, which puts them
  //     in step again;
  //   where none of these qualifies, the rate-distortion coder's fewest
  //     bytes at the allowed error (within the same tolerance).
  // Should none qualify even then (the default run's frame copies much of
  // a previous frame that -O's differs from, and within the tolerance no
  // coding from -O's own gets as few bytes at that error), the picture
  // comes first: the smallest coding within the allowed error is written,
  // larger than the default run's frame (the one of its picture always
  // is within it). On the benchmark's clips at -t1 to -t6 no frame needed
  // that; small synthetic frames do.
  // Coding the chosen picture once more, exactly, with the fewest runs was
  // measured too: it found no shorter coding on any of the benchmark's
  // kinds.
  DefaultRun& run = work.default_run;
  if (previous.empty() || run.width != width || run.height != height || run.tolerance != tolerance) {
    run.width = width;
    run.height = height;
    run.tolerance = tolerance;
    run.in_step = true;
  }
  const std::span source(work.source.get(), n);
  std::copy_n(working.begin(), n, source.begin());
  const std::span<const Rgb888> source_888 = source_8bit.first(n);
  const auto error_of = [&](std::span<const Rgb565> picture) { return squared_error_of(picture, source_888); };

  // The arguments were checked above: the default coder cannot fail.
  const std::size_t plain_bytes =
      encode_frame(previous, working, payload, width, height, kLevelRuns, tolerance, work.coder).payload_length;
  const Coding plain{payload, plain_bytes, working.first(n), error_of(working.first(n))};
  const std::span run_picture(run.picture.get(), n);
  Coding default_run = plain;
  if (!run.in_step) {
    std::copy_n(source.begin(), n, run_picture.begin());
    const std::span run_payload(run.payload.get(), kPayloadCapacity);
    const std::size_t bytes = encode_frame(std::span<const Rgb565>(run.previous.get(), n), run_picture, run_payload,
                                           width, height, kLevelRuns, tolerance, work.coder)
                                  .payload_length;
    default_run = {run_payload, bytes, run_picture, error_of(run_picture)};
  }
  const double allowed_error = static_cast<double>(default_run.error) * kErrorAllowance;
  const auto within_allowance = [&](const Coding& c) { return static_cast<double>(c.error) <= allowed_error; };
  Coding best;  // the best coding that qualifies so far
  const auto weigh = [&](const Coding& c) {
    if (c.bytes <= default_run.bytes && within_allowance(c) && fewer_bytes(c, best)) best = c;
  };
  weigh(plain);

  const std::span trial_frame(work.trial_frame.get(), n);
  const std::span trial_payload(work.trial_payload.get(), kPayloadCapacity);
  std::copy_n(source.begin(), n, trial_frame.begin());
  const std::size_t optimized_count =
      choose_codes_optimized(previous, trial_frame, width, height, tolerance, codes, literals);
  Coding optimized{trial_payload, write_payload(codes, literals.first(optimized_count), kLevelRuns, trial_payload),
                   trial_frame};
  // The literal values change nothing of the size: refine them, then
  // write them over the ones in the payload.
  refine_literals(codes, literals.first(optimized_count), trial_frame, source, width, tolerance, work);
  rewrite_literals(trial_payload, optimized.bytes, literals.first(optimized_count));
  optimized.error = error_of(trial_frame);
  weigh(optimized);

  // A lossless coding of `picture` (which tolerance 0 leaves as it is),
  // made only where a lower bound on its bytes leaves it a chance against
  // the best so far.
  const auto lossless = [&](std::span<Rgb565> picture, std::span<std::uint8_t> room) {
    Coding c;
    if (best.bytes != SIZE_MAX && lossless_lower_bound(previous, picture, width, height) > best.bytes) return c;
    const std::size_t count = choose_codes_optimized(previous, picture, width, height, 0, codes, literals);
    c.payload = room;
    c.bytes = write_payload(codes, literals.first(count), kLevelRuns, room);
    c.picture = picture;
    return c;
  };
  Coding exact = lossless(source, std::span(work.lossless_payload.get(), kPayloadCapacity));
  if (exact.bytes != SIZE_MAX) {
    exact.error = error_of(source);
    weigh(exact);
  }
  Coding resync;
  if (!run.in_step && best.bytes == SIZE_MAX) {
    resync = lossless(run_picture, std::span(work.resync_payload.get(), kPayloadCapacity));
    resync.error = default_run.error;
    weigh(resync);
  }
  Coding weighed;  // the smallest rate-distortion coding within the allowed error
  if (best.bytes == SIZE_MAX) {
    // Coded against the 8-bit source, aiming at the allowed error: the
    // search for a PSNR target takes a frame that lands up to 0.6 dB above
    // it, so a few codings at dearer bytes follow while none qualifies and
    // the error leaves room.
    if (!work.weighed) work.weighed = std::make_unique<WeighedWork>();
    WeighedWork& w = *work.weighed;
    std::size_t slot = 0;
    const auto keep = [&](const RdFrameResult& r) {
      if (!r.ok()) return;
      const Coding c{std::span(w.payload[slot].get(), kPayloadCapacity), r.payload_length,
                     std::span(w.frame[slot].get(), n), error_of(std::span(w.frame[slot].get(), n))};
      if (!within_allowance(c) || !fewer_bytes(c, weighed)) return;
      weighed = c;
      weigh(weighed);
      slot ^= 1;  // the next coding goes beside it
    };
    // A short search for the lambda whose coding lands just under the
    // allowed error: from the error a pixel may have, then along the slope
    // of log error against log lambda between the last two codings.
    constexpr int kSearchCodings = 4;
    constexpr double kLeastShare = 0.87;  // of the allowed error: near enough
    double slope = 0.8;
    double lambda = std::clamp(1.5 * allowed_error / static_cast<double>(n), kLeastLambda, kMaxLambda);
    RdFrameResult r;
    for (int i = 0; i < kSearchCodings; ++i) {
      const RdFrameResult last = r;
      r = encode_frame_rd(previous, source_888, std::span(w.frame[slot].get(), n),
                          std::span(w.payload[slot].get(), kPayloadCapacity), width, height, lambda, tolerance, w.coder);
      keep(r);
      if (!r.ok()) break;
      const double error = std::max(1.0, static_cast<double>(r.squared_error));
      if (i > 0 && last.lambda != r.lambda && last.squared_error != r.squared_error)
        slope = std::clamp(std::log(error / std::max(1.0, static_cast<double>(last.squared_error))) /
                               std::log(r.lambda / last.lambda),
                           0.2, 3.0);
      if (error <= allowed_error && error >= kLeastShare * allowed_error) break;
      const double next = std::clamp(
          lambda * std::clamp(std::pow(0.93 * allowed_error / error, 1.0 / slope), 1.0 / 16, 16.0), kLeastLambda,
          kMaxLambda);
      if (next == lambda) break;
      lambda = next;
    }
    constexpr int kDearerCodings = 3;
    for (int i = 0; i < kDearerCodings && best.bytes == SIZE_MAX && r.ok() &&
                    static_cast<double>(r.squared_error) < allowed_error;
         ++i) {
      const double lambda =
          r.lambda * std::pow(allowed_error / std::max(1.0, static_cast<double>(r.squared_error)), 1.0 / slope);
      if (lambda <= r.lambda || r.lambda >= kMaxLambda) break;
      const std::size_t last_length = r.payload_length;
      r = encode_frame_rd(previous, source_888, std::span(w.frame[slot].get(), n),
                          std::span(w.payload[slot].get(), kPayloadCapacity), width, height, lambda, tolerance, w.coder);
      keep(r);
      if (r.payload_length >= last_length) break;  // the cap allows no fewer
    }
  }
  if (best.bytes == SIZE_MAX) {
    // Out of step, and nothing qualifies: every coding above was made,
    // and the smallest within the allowed error is written (the one of the
    // default run's picture always is).
    for (const Coding& c : {plain, optimized, exact, resync, weighed})
      if (c.bytes != SIZE_MAX && within_allowance(c) && fewer_bytes(c, best)) best = c;
  }

  run.in_step = std::equal(best.picture.begin(), best.picture.end(), default_run.picture.begin());
  std::copy_n(default_run.picture.begin(), n, run.previous.get());
  if (best.payload.data() != payload.data()) std::copy_n(best.payload.begin(), best.bytes, payload.begin());
  if (best.picture.data() != working.data()) std::copy_n(best.picture.begin(), n, working.begin());
  return {.payload_length = best.bytes};
}

}  // namespace qmx
