// A probe of a movie's bytes against lambda for --size: a few frames
// spread over the movie, each coded alone (against its predecessor as
// the caller made it, with its reuse weights) at any lambda asked, their
// bytes scaled to the movie's frame count. A pass costs every frame; the
// probe a handful, and how its bytes change with lambda follows the
// whole stream's closely (measured within a few percent from half to 64
// times a lambda on most clips), so the search can aim each pass along
// it once a pass has scaled it.
//
// No file access: the caller reads the sampled frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/rgb565.h"
#include "rate/size_search.h"

namespace qmx {

// One sampled frame.
struct ProbeFrame {
  std::vector<Rgb565> previous;        // the frame before it, as rebuilt; empty: coded without one
  std::vector<Rgb888> source;
  std::vector<std::uint16_t> weights;  // its reuse weights; empty: all alike
};

struct SizeProbe {
  int width = 0;
  int height = 0;
  int cap = 0;                  // the error cap the passes code with
  int threads = 1;              // the frames of one estimate are coded side by side
  std::uint64_t movie_frames = 0;
  std::vector<ProbeFrame> frames;
  std::vector<SizePass> estimates;  // made so far, one per price of a byte
  // Made ahead of being asked (probe_estimate_ahead): moved to `estimates`
  // once asked for.
  std::vector<SizePass> ahead;
};

// A movie of fewer frames than this is searched without a probe: its
// passes are short, and a few frames would not stand for it.
inline constexpr std::uint64_t kLeastProbedMovie = 48;
// One frame of the probe stands for this many of the movie, up to
// kMostProbeFrames frames in all.
inline constexpr std::uint64_t kFramesPerProbeFrame = 12;
inline constexpr std::uint64_t kMostProbeFrames = 16;

// The places (0-based, in the order the movie's frames come) of the
// frames a probe of a movie of `frames` frames codes: none for a short
// movie, else evenly spread, never the first.
std::vector<std::uint64_t> probe_places(std::uint64_t frames);

// The whole stream's bytes at `lambda` as the probe tells them (the same
// for any thread count); 0 for frames out of range.
std::uint64_t probe_estimate(SizeProbe& probe, double lambda);

// Whether the estimate at `lambda`'s price of a byte is made already,
// asked for or ahead.
bool has_estimate(const SizeProbe& probe, double lambda);

// The same estimate made ahead of time, on cores that would wait
// otherwise, before it is known whether the search asks for it, its
// frames coded on `threads` threads: it reads `probe` and writes nothing,
// so it may run beside other threads that only read it. Empty where the
// probe gives none.
std::optional<SizePass> probe_estimate_ahead(const SizeProbe& probe, double lambda, int threads);

}  // namespace qmx
