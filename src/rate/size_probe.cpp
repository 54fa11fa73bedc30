/*
 * Estimates the size of a movie's stream at a lambda by coding the sampled frames and scaling
 * their record bytes to the full frame count. probe_estimate looks in `estimates`, then in
 * `ahead`, and has probe_estimate_ahead code the samples only when neither holds the price.
 * Lambdas are matched by their price of a byte, so two that share a price share one estimate.
 */
#include "rate/size_probe.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "coder/lambda_range.h"
#include "coder/rd_coder.h"
#include "stream/stream_format.h"

namespace qmx {
namespace {

// The bytes of probe frame `i` at `lambda`, coded with `work`, as a frame
// record of the stream; 0 when the coder refuses the frame.
std::uint64_t probe_frame_bytes(const SizeProbe& probe, std::size_t i, double lambda, RdWork& work,
                                std::vector<Rgb565>& rebuilt, std::vector<std::uint8_t>& payload) {
  const ProbeFrame& f = probe.frames[i];
  const RdFrameResult r = encode_frame_rd(f.previous, f.source, rebuilt, payload, probe.width, probe.height, lambda,
                                          probe.cap, work, f.weights);
  // Zero marks a failure here: one such frame makes probe_estimate_ahead give up the entire
  // estimate.
  return r.ok() ? frame_record_bytes(r.payload_length) : 0;
}

}  // namespace

std::vector<std::uint64_t> probe_places(std::uint64_t frames) {
  std::vector<std::uint64_t> places;
  if (frames < kLeastProbedMovie) return places;
  // For 48 frames the count is 4 and the places are 6, 18, 30 and 42; from 192 frames on the count
  // stays at 16.
  const std::uint64_t count = std::min(kMostProbeFrames, frames / kFramesPerProbeFrame);
  // The middle of each of `count` equal stretches: never the first frame,
  // which is coded without a picture before it.
  for (std::uint64_t i = 0; i < count; ++i) places.push_back((2 * i + 1) * frames / (2 * count));
  return places;
}

std::uint64_t probe_estimate(SizeProbe& probe, double lambda) {
  const std::int64_t price = byte_price_at(lambda);
  for (const SizePass& e : probe.estimates)
    if (byte_price_at(e.lambda) == price) return e.bytes;
  for (auto e = probe.ahead.begin(); e != probe.ahead.end(); ++e)
    if (byte_price_at(e->lambda) == price) {
      // Copied before the erase, which invalidates `e`; the return then reads the copy.
      probe.estimates.push_back(*e);
      probe.ahead.erase(e);
      return probe.estimates.back().bytes;
    }
  const std::optional<SizePass> made = probe_estimate_ahead(probe, lambda, probe.threads);
  // A failure is not stored, so asking again at this price codes the frames again.
  if (!made) return 0;
  probe.estimates.push_back(*made);
  return made->bytes;
}

bool has_estimate(const SizeProbe& probe, double lambda) {
  const auto at_price = [price = byte_price_at(lambda)](const SizePass& e) { return byte_price_at(e.lambda) == price; };
  return std::any_of(probe.estimates.begin(), probe.estimates.end(), at_price) ||
         std::any_of(probe.ahead.begin(), probe.ahead.end(), at_price);
}

std::optional<SizePass> probe_estimate_ahead(const SizeProbe& probe, double lambda, int thread_count) {
  const std::int64_t price = byte_price_at(lambda);
  const std::size_t n = static_cast<std::size_t>(probe.width) * static_cast<std::size_t>(probe.height);
  if (probe.frames.empty() || probe.width < 1 || probe.width > kMaxWidth || probe.height < 1 ||
      probe.height > kMaxHeight)
    return std::nullopt;
  for (const ProbeFrame& f : probe.frames)
    if (f.source.size() < n || (!f.previous.empty() && f.previous.size() < n) ||
        (!f.weights.empty() && f.weights.size() < n))
      return std::nullopt;

  // Each thread codes every `threads`-th frame; the sum does not depend on
  // who coded what.
  const std::size_t count = probe.frames.size();
  // The frame list is not empty here, so the clamp's upper bound is at least 1. With 5 frames and
  // 2 threads, one codes frames 0, 2 and 4, the other 1 and 3.
  const std::size_t threads = std::clamp<std::size_t>(static_cast<std::size_t>(std::max(1, thread_count)), 1, count);
  std::vector<std::uint64_t> bytes(count, 0);
  // Coding at the price's own lambda, not the one asked, gives the same bytes for every lambda of
  // that price.
  const double at = lambda_of_price(price);
  const auto code_share = [&](std::size_t first) {
    // Buffers belong to one thread, and each writes only its own elements of `bytes`, so no lock
    // is needed.
    RdWork work;
    std::vector<Rgb565> rebuilt(n);
    std::vector<std::uint8_t> payload(kPayloadCapacity);
    for (std::size_t i = first; i < count; i += threads) bytes[i] = probe_frame_bytes(probe, i, at, work, rebuilt, payload);
  };
  {
    // The jthreads join when this block ends, before `bytes` is summed.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(code_share, t);
    code_share(0);
  }
  std::uint64_t sum = 0;
  for (const std::uint64_t b : bytes) {
    if (b == 0) return std::nullopt;
    sum += b;
  }
  // The overhead is added once, after scaling: 4 samples of 8000 bytes in all give 96000 for 48
  // frames, plus the overhead.
  const double movie = static_cast<double>(sum) * static_cast<double>(probe.movie_frames) / static_cast<double>(count);
  return SizePass{at, kStreamOverheadBytes + static_cast<std::uint64_t>(std::llround(movie))};
}

}  // namespace qmx
