// The search for --size: one lambda for the whole stream, so that it
// holds at most `limit` bytes and as many of them as the frames allow. A
// pass codes every frame at one lambda; the caller runs the passes and
// hands their sizes back, and next_size_step says which lambda to try
// next, or when to stop and which pass to keep.
//
// Log bytes is taken as linear in log lambda: from one pass with a slope
// of -0.5, from two on the same side of the limit along their secant
// (its slope clamped; upwards flattened, as bytes flatten towards their
// floor, by the ratio of the last two secants or a measured one), and
// once the limit is bracketed along the secant between the nearest
// passes on either side, aimed at 97.5% of the limit and kept inside the
// middle 80% of the bracket. Only prices of a byte
// are tried (lambda a multiple of 1/16), as the coder sees no others.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

namespace qmx {

// One pass: the whole stream's bytes at a lambda.
struct SizePass {
  double lambda = 0;
  std::uint64_t bytes = 0;
};

enum class SizeOutcome {
  run,                // run a pass at `lambda`
  filled,             // keep `kept`: it fits and fills at least kLeastFill of the limit
  no_price_between,   // keep `kept`: it fits, the next price of a byte down overflows
  closest_fits,       // keep `kept`: the least lambda, the closest picture, fits
  passes_used_up,     // keep `kept`, the best fit after kMaxSizePasses passes
  below_smallest,     // the smallest stream (kMaxLambda) overflows; `kept`: the pass of fewest bytes
  below_floor,        // the limit is below `floor_bytes`: no coding can fit
};

struct SizeStep {
  SizeOutcome outcome = SizeOutcome::run;
  double lambda = 0;     // for run
  std::size_t kept = 0;  // the pass to keep (or the smallest stream's)
  bool estimated = false;  // for run: `lambda` was aimed along an estimate
};

// The share of the limit a kept stream fills at least where the frames
// allow, and the share a pass aims at.
inline constexpr double kLeastFill = 0.95;
inline constexpr double kAimedFill = 0.975;
// The first pass's lambda: about 35 dB on photographs.
inline constexpr double kFirstSizeLambda = 100;
// Passes aim no higher than this until one here still overflows; only
// then is the smallest stream (kMaxLambda) tried.
inline constexpr double kHighSizeLambda = 1e4;
// After this many passes the best fit so far is kept.
inline constexpr std::size_t kMaxSizePasses = 12;

// The next step after `passes` (in the order run) for a stream of at most
// `limit` bytes. `floor_bytes`, when known (else 0), is a size no coding
// of the frames can go below.
SizeStep next_size_step(std::span<const SizePass> passes, std::uint64_t limit, std::uint64_t floor_bytes = 0);

// An estimate of the whole stream's bytes at a lambda, cheaper than a
// pass (rate/size_probe.h); 0 where it has none.
using SizeEstimate = std::function<std::uint64_t(double lambda)>;

// The same, with each pass aimed along `estimate`: its bytes, scaled by
// the passes run (by the ratio of pass to estimate, taken along log lambda
// between the nearest passes on either side of the limit, else the
// nearest one's; before any pass as it is), are solved for the aim. The
// stops, and the lambdas a pass may take, are next_size_step's; where the
// estimate cannot reach the aim inside them, gives none, is too flat
// about the aim to tell the lowest lambda that fits, or the last two
// passes lie on one side of the limit, its step (not `estimated`: the
// estimate will not serve the later steps either).
SizeStep next_size_step(std::span<const SizePass> passes, std::uint64_t limit, std::uint64_t floor_bytes,
                        const SizeEstimate& estimate);

}  // namespace qmx
