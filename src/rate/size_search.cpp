#include "rate/size_search.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "coder/lambda_range.h"

namespace qmx {
namespace {

// The slope of log bytes against log lambda: assumed from one pass, and
// the bounds a secant is held within (a flat stretch, where every price
// gives the same bytes, still moves lambda a long way; a steep one no
// further than twice the one-pass step).
constexpr double kOnePassSlope = -0.5;
constexpr double kFlattestSlope = -0.05;
constexpr double kSteepestSlope = -2.0;
// Inside a bracket the next pass lies in its middle 80% (in log lambda),
// so that neither end stays put for long.
constexpr double kBracketMargin = 0.1;

// log lambda, of a lambda the coder tells from others (lambda 0 codes as
// the least).
double log_lambda(double lambda) { return std::log(std::max(lambda, kLeastLambda)); }
double log_bytes(std::uint64_t bytes) { return std::log(static_cast<double>(std::max<std::uint64_t>(bytes, 1))); }

// The pass at the lowest lambda among those that fit, and the one at the
// highest lambda below it among those that overflow (the nearest on each
// side of the limit).
struct Sides {
  std::optional<std::size_t> fit;
  std::optional<std::size_t> over;
};

Sides sides_of(std::span<const SizePass> passes, std::uint64_t limit) {
  Sides s;
  for (std::size_t i = 0; i < passes.size(); ++i)
    if (passes[i].bytes <= limit && (!s.fit || passes[i].lambda < passes[*s.fit].lambda)) s.fit = i;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (passes[i].bytes <= limit || (s.fit && passes[i].lambda >= passes[*s.fit].lambda)) continue;
    if (!s.over || passes[i].lambda > passes[*s.over].lambda) s.over = i;
  }
  return s;
}

// The slope of the secant through pass `near` and the pass beside it on
// the same side, farther from the limit (lambda above `near`'s for a fit,
// below for an overflow), held within the bounds unless not `clamped`;
// the one-pass slope without one.
double side_slope(std::span<const SizePass> passes, std::uint64_t limit, std::size_t near, bool clamped = true) {
  const bool fits = passes[near].bytes <= limit;
  std::optional<std::size_t> beside;
  for (std::size_t i = 0; i < passes.size(); ++i) {
    if (i == near || (passes[i].bytes <= limit) != fits) continue;
    const bool farther = fits ? passes[i].lambda > passes[near].lambda : passes[i].lambda < passes[near].lambda;
    if (!farther) continue;
    const bool nearer_than_beside =
        !beside || (fits ? passes[i].lambda < passes[*beside].lambda : passes[i].lambda > passes[*beside].lambda);
    if (nearer_than_beside) beside = i;
  }
  if (!beside) return kOnePassSlope;
  const double run = log_lambda(passes[near].lambda) - log_lambda(passes[*beside].lambda);
  if (run == 0) return kOnePassSlope;
  const double slope = (log_bytes(passes[near].bytes) - log_bytes(passes[*beside].bytes)) / run;
  return clamped ? std::clamp(slope, kSteepestSlope, kFlattestSlope) : slope;
}

// Every pass overflows: the slope to extrapolate from the highest pass
// `near` upwards. Log bytes flattens as lambda rises (fewer and fewer of
// the bytes left answer to the price of one), so the plain secant would
// fall short of the limit pass after pass: where the secants of three
// passes below the limit flatten from one to the next, the stretch ahead
// is taken flatter again by the same ratio, and from two passes by
// kFlattening (measured 0.55 to 0.9 on the benchmark clips).
constexpr double kFlattening = 0.85;

double slope_ahead(std::span<const SizePass> passes, std::uint64_t limit, std::size_t near) {
  const double slope = side_slope(passes, limit, near);
  // The pass below `near`: the one side_slope took.
  std::optional<std::size_t> below;
  for (std::size_t i = 0; i < passes.size(); ++i)
    if (passes[i].bytes > limit && passes[i].lambda < passes[near].lambda &&
        (!below || passes[i].lambda > passes[*below].lambda))
      below = i;
  if (!below || log_lambda(passes[*below].lambda) == log_lambda(passes[near].lambda)) return slope;
  bool third = false;
  for (const SizePass& p : passes) third = third || (p.bytes > limit && p.lambda < passes[*below].lambda);
  const double before = third ? side_slope(passes, limit, *below) : 0;
  const double ratio = !third ? kFlattening : before < slope && slope < 0 ? slope / before : 1.0;
  return std::clamp(slope * ratio, kSteepestSlope, kFlattestSlope);
}

SizeStep run_at_price(std::int64_t price) { return {SizeOutcome::run, lambda_of_price(price), 0}; }

}  // namespace

SizeStep next_size_step(std::span<const SizePass> passes, std::uint64_t limit, std::uint64_t floor_bytes) {
  if (floor_bytes > limit) return {SizeOutcome::below_floor, 0, 0};
  if (passes.empty()) return run_at_price(byte_price_at(kFirstSizeLambda));

  const Sides sides = sides_of(passes, limit);
  const double least = kLeastFill * static_cast<double>(limit);
  const double aim = std::log(kAimedFill * static_cast<double>(limit));

  if (sides.fit) {
    const SizePass& fit = passes[*sides.fit];
    if (static_cast<double>(fit.bytes) >= least) return {SizeOutcome::filled, 0, *sides.fit};
    if (byte_price_at(fit.lambda) == byte_price_at(kLeastLambda)) return {SizeOutcome::closest_fits, 0, *sides.fit};
  }
  std::int64_t largest_price = 0;
  for (const SizePass& p : passes) largest_price = std::max(largest_price, byte_price_at(p.lambda));

  if (passes.size() >= kMaxSizePasses) {
    if (sides.fit) return {SizeOutcome::passes_used_up, 0, *sides.fit};
    // Nothing fits yet: only the smallest stream can tell whether anything does.
    if (largest_price < byte_price_at(kMaxLambda)) return run_at_price(byte_price_at(kMaxLambda));
  }

  if (sides.fit && sides.over) {
    const SizePass& fit = passes[*sides.fit];
    const SizePass& over = passes[*sides.over];
    const std::int64_t fit_price = byte_price_at(fit.lambda);
    const std::int64_t over_price = byte_price_at(over.lambda);
    if (fit_price - over_price <= 1) return {SizeOutcome::no_price_between, 0, *sides.fit};
    // The share of the way from the overflowing end to the fitting one
    // where the secant meets the aim; the fitting end has fewer bytes.
    const double from_over = log_bytes(over.bytes) - aim;
    const double across = log_bytes(over.bytes) - log_bytes(fit.bytes);
    const double share = std::clamp(across > 0 ? from_over / across : 0.5, kBracketMargin, 1 - kBracketMargin);
    const double x = log_lambda(over.lambda) + share * (log_lambda(fit.lambda) - log_lambda(over.lambda));
    return run_at_price(std::clamp(byte_price_at(std::exp(x)), over_price + 1, fit_price - 1));
  }

  if (sides.fit) {
    // Every pass fits: down in lambda, towards more bytes.
    const SizePass& fit = passes[*sides.fit];
    const double x = log_lambda(fit.lambda) + (aim - log_bytes(fit.bytes)) / side_slope(passes, limit, *sides.fit);
    return run_at_price(std::min(byte_price_at(std::exp(x)), byte_price_at(fit.lambda) - 1));
  }

  // Every pass overflows: up in lambda, towards fewer bytes.
  const std::size_t near = *sides.over;
  const SizePass& over = passes[near];
  const std::int64_t over_price = byte_price_at(over.lambda);
  if (over_price >= byte_price_at(kMaxLambda)) {
    // The smallest stream's coding is not exactly the fewest bytes: a pass
    // at a lower lambda may have made fewer, and the report names those.
    const auto fewest = std::min_element(passes.begin(), passes.end(),
                                         [](const SizePass& a, const SizePass& b) { return a.bytes < b.bytes; });
    return {SizeOutcome::below_smallest, 0, static_cast<std::size_t>(fewest - passes.begin())};
  }
  if (over.lambda >= kHighSizeLambda) return run_at_price(byte_price_at(kMaxLambda));
  const double x = log_lambda(over.lambda) + (aim - log_bytes(over.bytes)) / slope_ahead(passes, limit, near);
  // Where the secant is flatter than its bound and points beyond the
  // high lambda, the bound's step would only take a pass more to get
  // there: the next pass goes there at once.
  const double raw = side_slope(passes, limit, near, false);
  const bool far_beyond = raw > kFlattestSlope &&
                          (raw >= 0 || log_lambda(over.lambda) + (aim - log_bytes(over.bytes)) / raw >=
                                           std::log(kHighSizeLambda));
  const double capped = far_beyond ? kHighSizeLambda : std::min(std::exp(x), kHighSizeLambda);
  return run_at_price(std::max(byte_price_at(capped), over_price + 1));
}

}  // namespace qmx

namespace qmx {
namespace {

// The estimate's aim is taken as met within this much of log bytes (a
// pass aimed there lands inside the filled share when the estimate's
// shape holds), after at most this many estimates in one step.
constexpr double kEstimateTolerance = 0.02;
constexpr int kMostEstimates = 4;
// Where the estimate is flatter than this about the aim, bytes hardly
// answer to lambda but the picture does: a pass aimed there may fill the
// limit at a far higher lambda than one that fits, and the search goes on
// without the estimate.
constexpr double kFlattestAimedSlope = -0.07;

// Where the estimate, scaled by the passes run, meets the aim (log
// bytes), in log lambda within [low, high]; empty where it does not (or
// gives no estimate).
std::optional<double> solve_along_estimate(std::span<const SizePass> passes, const Sides& sides, double aim,
                                           double low, double high, const SizeEstimate& estimate) {
  bool failed = false;
  const auto log_estimate = [&](double lambda) {
    const std::uint64_t e = estimate(lambda);
    failed = failed || e == 0;
    return log_bytes(e);
  };
  // log(pass bytes / estimate) at the nearest pass on either side, and
  // between them along log lambda.
  struct Anchor {
    double x = 0;
    double ratio = 0;
    double excess = 0;  // the pass's log bytes less the aim
  };
  const auto anchor = [&](std::optional<std::size_t> i) -> std::optional<Anchor> {
    if (!i) return std::nullopt;
    const SizePass& p = passes[*i];
    return Anchor{log_lambda(p.lambda), log_bytes(p.bytes) - log_estimate(p.lambda), log_bytes(p.bytes) - aim};
  };
  const std::optional<Anchor> over = anchor(sides.over);
  const std::optional<Anchor> fit = anchor(sides.fit);
  // With every pass on one side, the pass beside the nearest (farther
  // from the limit) gives the ratio's trend: the estimate's shape off the
  // curve's.
  std::optional<Anchor> beside;
  if (over.has_value() != fit.has_value()) {
    const std::size_t near = over ? *sides.over : *sides.fit;
    std::optional<std::size_t> other;
    for (std::size_t i = 0; i < passes.size(); ++i) {
      if (i == near) continue;
      const bool farther = fit ? passes[i].lambda > passes[near].lambda : passes[i].lambda < passes[near].lambda;
      const bool nearer = !other || (fit ? passes[i].lambda < passes[*other].lambda
                                         : passes[i].lambda > passes[*other].lambda);
      if (farther && nearer) other = i;
    }
    beside = anchor(other);
  }
  if (failed) return std::nullopt;
  // The trend's slope is held to this, so that two passes close together
  // do not tilt the estimate far.
  constexpr double kSteepestTrend = 0.5;
  const auto ratio_at = [&](double x) {
    if (over && fit && fit->x > over->x) {
      const double t = std::clamp((x - over->x) / (fit->x - over->x), 0.0, 1.0);
      return over->ratio + t * (fit->ratio - over->ratio);
    }
    const std::optional<Anchor>& one = over ? over : fit;
    if (!one) return 0.0;
    if (!beside || beside->x == one->x) return one->ratio;
    const double trend =
        std::clamp((one->ratio - beside->ratio) / (one->x - beside->x), -kSteepestTrend, kSteepestTrend);
    return one->ratio + trend * (x - one->x);
  };

  // Above 0: more bytes than the aim.
  const auto excess = [&](double x) { return log_estimate(std::exp(x)) + ratio_at(x) - aim; };

  // A bracket of the aim: `a` above it (more bytes, lower lambda), `b` below.
  double a = 0, ga = 0, b = 0, gb = 0;
  if (over) {
    a = over->x;
    ga = over->excess;
  } else {
    // Every pass fits: the other end is the least lambda.
    a = fit ? low : std::clamp(std::log(kFirstSizeLambda), low, high);
    ga = excess(a);
  }
  if (fit) {
    b = fit->x;
    gb = fit->excess;
  } else if (ga > 0 || over) {
    // Upwards along the one-pass slope, then the secant of the last two
    // tries, until below the aim; the high end last.
    double slope = kOnePassSlope;
    for (int tries = 0; tries < 2 && a < high; ++tries) {
      const double x = std::min(high, a - ga / slope);
      const double gx = excess(x);
      if (failed) return std::nullopt;
      if (gx <= 0) break;
      slope = std::clamp((gx - ga) / (x - a), kSteepestSlope, kFlattestSlope);
      a = x;
      ga = gx;
    }
    b = std::min(high, a - ga / slope);
    gb = excess(b);
    if (failed) return std::nullopt;
    if (gb > 0 && b < high) {
      a = b;
      ga = gb;
      b = high;
      gb = excess(b);
    }
    if (failed) return std::nullopt;
    // Beyond the aim even there: a stream that nearly fills the limit at
    // its fewest bytes, where bytes hardly answer to lambda but the
    // picture does, and the estimate is no guide to the lowest lambda
    // that fits.
    if (gb > 0) return std::nullopt;
  } else {
    // The first try falls short of the aim: the bracket's other end is
    // the least lambda.
    b = a;
    gb = ga;
    a = low;
    ga = excess(a);
  }
  if (failed || !(ga > 0 && gb <= 0)) return std::nullopt;
  bool kept_a = false;  // Illinois: an end kept twice has its excess halved
  bool kept_b = false;
  std::optional<double> met;
  for (int tries = 0; tries < kMostEstimates && b - a > 1e-3; ++tries) {
    const double x = a + ga * (b - a) / (ga - gb);
    const double gx = excess(x);
    if (failed) return std::nullopt;
    if (std::abs(gx) <= kEstimateTolerance) {
      met = x;
      break;
    }
    if (gx > 0) {
      a = x;
      ga = gx;
      if (kept_b) gb /= 2;
      kept_b = true;
      kept_a = false;
    } else {
      b = x;
      gb = gx;
      if (kept_a) ga /= 2;
      kept_a = true;
      kept_b = false;
    }
  }
  if (!met) {
    // The end nearer the aim, of those not run already.
    const bool a_run = over && a == over->x;
    const bool b_run = fit && b == fit->x;
    if (a_run && b_run) return std::nullopt;
    met = a_run ? b : b_run ? a : std::abs(ga) <= std::abs(gb) ? a : b;
  }
  // The slope about the aim, over a quarter more lambda.
  const double step = std::log(1.25);
  const double slope = (excess(*met + step) - excess(*met)) / step;
  if (failed || slope > kFlattestAimedSlope) return std::nullopt;
  return met;
}

}  // namespace

SizeStep next_size_step(std::span<const SizePass> passes, std::uint64_t limit, std::uint64_t floor_bytes,
                        const SizeEstimate& estimate) {
  const SizeStep plain = next_size_step(passes, limit, floor_bytes);
  // The smallest stream is tried only as the search without an estimate
  // tries it, after a pass at the high lambda still overflowed.
  if (plain.outcome != SizeOutcome::run || !estimate || byte_price_at(plain.lambda) >= byte_price_at(kMaxLambda))
    return plain;
  // Two passes in a row on one side of the limit: the estimate misjudged
  // the curve twice (a step in it, or a shape of its own), and is left.
  if (passes.size() >= 2 && (passes.end()[-1].bytes <= limit) == (passes.end()[-2].bytes <= limit)) return plain;
  const Sides sides = sides_of(passes, limit);
  std::int64_t low = byte_price_at(kLeastLambda);
  std::int64_t high = byte_price_at(kMaxLambda) - 1;
  if (sides.over) low = byte_price_at(passes[*sides.over].lambda) + 1;
  if (sides.fit) high = byte_price_at(passes[*sides.fit].lambda) - 1;
  if (low > high) return plain;
  const double aim = std::log(kAimedFill * static_cast<double>(limit));
  const std::optional<double> x =
      solve_along_estimate(passes, sides, aim, log_lambda(lambda_of_price(low)), log_lambda(lambda_of_price(high)),
                           estimate);
  if (!x) return plain;
  SizeStep step = run_at_price(std::clamp(byte_price_at(std::exp(*x)), low, high));
  step.estimated = true;
  return step;
}

}  // namespace qmx
