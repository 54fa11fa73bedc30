/*
 * Picks one of four coders from a run's options and codes its frames one at a time through code().
 * The two rate-distortion coders first get reuse weights made from the frame's source and the
 * sources read ahead; a pass at one lambda can store those weights compactly for a later pass to
 * read back. A run with a PSNR target carries its controller's state, the last source and the last
 * coding from frame to frame, so its frames must come in order. finish() then reports from that
 * state.
 */
#include "driver/frame_coding.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "coder/run_optimizer.h"
#include "common/console.h"
#include "common/frame.h"
#include "driver/frame_series.h"
#include "driver/quality_messages.h"

namespace qmx {

static_assert(kDefaultQualityCap == 5, "--help, the README and the manual page state the default cap");

int quality_cap(const ConversionOptions& run) { return run.tolerance_given ? run.tolerance : kDefaultQualityCap; }

bool needs_source(const ConversionRun& run) {
  return run.optimize || run.stats || run.target_psnr || run.size_limit || run.lambda;
}

bool optimize_ignored(const ConversionOptions& options) {
  return options.optimize && (options.target_psnr || options.size_limit);
}

// The order of the tests is the precedence: a lambda wins over a target, and a target over -O.
// With --size but no lambda yet, -O is dropped and the default coder is returned.
RunCoder coder_of(const ConversionRun& run) {
  if (run.lambda) return RunCoder::at_lambda;
  if (run.target_psnr) return RunCoder::to_target;
  if (run.optimize && !optimize_ignored(run)) return RunCoder::optimizing;
  return RunCoder::default_coder;
}

int look_ahead(const ConversionRun& run) {
  const RunCoder coder = coder_of(run);
  return coder == RunCoder::at_lambda || coder == RunCoder::to_target ? kReuseLookAhead : 0;
}

// The reuse weights of the frame about to be coded, from the frames read
// ahead of it; empty (every pixel weighs the same) without any.
std::span<const std::uint16_t> weights_for(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                                           std::span<const std::span<const Rgb888>> ahead, int width, int height,
                                           ReuseCoding& reuse) {
  if (ahead.empty()) return {};
  reuse.window.assign(1, source);
  reuse.window.insert(reuse.window.end(), ahead.begin(), ahead.end());
  // reuse.weights starts with kMaxPixels entries whatever the frame's size, so callers must use
  // only the first width * height of the result.
  if (!reuse_weights(previous, reuse.window, width, height, reuse.weights, reuse.work)) return {};
  return reuse.weights;
}

std::span<const std::uint16_t> fixed_lambda_weights(const ConversionRun& run, std::span<const Rgb888> source,
                                                    std::span<const std::span<const Rgb888>> ahead, int width,
                                                    int height, ReuseCoding& reuse) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const bool from_black = !run.from_stdin && first_against_black(frame_series(run));
  // Filled again only when the frame size changes, as every frame of the run asks for it.
  if (from_black && reuse.black.size() != n) reuse.black.assign(n, Rgb565{0});
  return weights_for(from_black ? std::span<const Rgb565>(reuse.black) : std::span<const Rgb565>(), source, ahead,
                     width, height, reuse);
}

// A weight of kRdWeightOne + 7 is stored as the byte 7. One of kRdWeightOne + 255 or more, or
// below kRdWeightOne, is stored as the mark kWideWeight with its full value in `wide`. Empty
// weights still add an empty frame, so that places stay in step with the run's frames.
void keep_weights(KeptWeights& kept, std::span<const std::uint16_t> weights) {
  if (kept.over_budget) return;
  KeptFrameWeights frame;
  frame.narrow.resize(weights.size());
  for (std::size_t i = 0; i < weights.size(); ++i) {
    const int above = static_cast<int>(weights[i]) - kRdWeightOne;
    if (above >= 0 && above < kWideWeight) {
      frame.narrow[i] = static_cast<std::uint8_t>(above);
    } else {
      frame.narrow[i] = kWideWeight;
      frame.wide.push_back(weights[i]);
    }
  }
  const std::size_t bytes = frame.narrow.size() + frame.wide.size() * sizeof(std::uint16_t);
  // The min keeps the unsigned subtraction from wrapping. With a budget of 1000 and 900 used, a
  // frame of 101 bytes goes over: every kept frame is dropped, and later calls return at once.
  if (bytes > kept.budget_bytes - std::min(kept.bytes, kept.budget_bytes)) {
    kept.over_budget = true;
    kept.frames = {};
    return;
  }
  kept.bytes += bytes;
  // The budget counts elements, not the spare capacity that push_back leaves.
  frame.wide.shrink_to_fit();
  kept.frames.push_back(std::move(frame));
}

// Wide values carry no position: they are taken in pixel order, so this loop must visit pixels in
// the order keep_weights stored them.
void kept_weights_of(const KeptWeights& kept, std::size_t place, std::vector<std::uint16_t>& weights) {
  weights.clear();
  if (place >= kept.frames.size()) return;
  const KeptFrameWeights& frame = kept.frames[place];
  weights.resize(frame.narrow.size());
  std::size_t next_wide = 0;
  for (std::size_t i = 0; i < frame.narrow.size(); ++i)
    weights[i] = frame.narrow[i] == kWideWeight ? frame.wide[next_wide++]
                                                : static_cast<std::uint16_t>(frame.narrow[i] + kRdWeightOne);
}

RdWork& FrameCoding::rd_work() {
  if (!rd_work_) rd_work_ = std::make_unique<RdWork>();
  return *rd_work_;
}

CodedFrame FrameCoding::code(std::span<const Rgb565> previous, std::span<Rgb565> working,
                             std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width, int height,
                             std::int64_t /*number*/, std::span<const std::span<const Rgb888>> ahead) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  CodedFrame coded;
  switch (coder_) {
    case RunCoder::at_lambda: {
      // The place counts calls, not frame numbers: a series 10, 20, 30 has places 0, 1, 2. Each
      // pass must therefore code every frame once, in the same order, to find the right kept
      // weights.
      const std::size_t place = coded_++;
      std::span<const std::uint16_t> weights;
      if (kept_ && kept_->whole) {
        kept_weights_of(*kept_, place, kept_frame_);
        weights = kept_frame_;
      } else {
        if (!reuse_) reuse_ = std::make_unique<ReuseCoding>();
        weights = fixed_lambda_weights(run_, source, ahead, width, height, *reuse_);
        // Cut to the frame before keeping, or the unused end of the buffer would count against the
        // budget. Empty weights stay empty, since first(n) needs n entries.
        if (!weights.empty()) weights = weights.first(n);
        if (kept_) keep_weights(*kept_, weights);
      }
      const RdFrameResult r = encode_frame_rd(previous, source, working, payload, width, height, *run_.lambda,
                                              quality_cap(run_), rd_work(), weights);
      return {r.payload_length, r.fault, r.squared_error};
    }
    case RunCoder::to_target: return code_to_target(previous, working, source, payload, width, height, ahead);
    case RunCoder::optimizing: {
      // This coder and the default one take the tolerance as it stands; kDefaultQualityCap applies
      // only to the rate-distortion coders.
      const CoderResult r =
          encode_frame_optimized(previous, working, payload, width, height, run_.tolerance, work_, source);
      coded = {r.payload_length, r.fault, std::nullopt};
      break;
    }
    case RunCoder::default_coder: {
      const CoderResult r =
          encode_frame(previous, working, payload, width, height, kLevelRuns, run_.tolerance, work_.coder);
      coded = {r.payload_length, r.fault, std::nullopt};
      break;
    }
  }
  // Measured only for --stats: -O keeps the source for its own guard.
  if (run_.stats && coded.fault == CoderFault::none && source.size() >= n)
    coded.squared_error = squared_error_of(working.first(n), source);
  return coded;
}

// The number of frames a file series codes; 0 for a pipe, where it is not
// known in advance.
std::int64_t frames_of(const ConversionRun& run) {
  return static_cast<std::int64_t>(frame_count(frame_series(run)));
}

FrameCoding::Quality& FrameCoding::quality_for(std::size_t pixel_count) {
  // Only the first call sets the goal; a different pixel_count later has no effect.
  if (!quality_) {
    quality_ = std::make_unique<Quality>();
    quality_->goal = {*run_.target_psnr, pixel_count, frames_of(run_)};
  }
  return *quality_;
}

const QualityGoal& FrameCoding::quality_goal(std::size_t pixel_count) { return quality_for(pixel_count).goal; }

QualityCarry& FrameCoding::quality_carry() { return quality_->state; }

CodedFrame FrameCoding::code_to_target(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                       std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width,
                                       int height, std::span<const std::span<const Rgb888>> ahead) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // Returns before any state is touched, so the controller and the previous frame's record stay as
  // they were.
  if (source.size() < n) return {0, CoderFault::short_source, std::nullopt};
  Quality& q = quality_for(n);
  const std::span<const Rgb888> frame_source = source.first(n);
  // The weights come from the sources alone, and every frame's window
  // moves the first pass's chain on by one, repeats too, as on several
  // threads.
  if (!reuse_) reuse_ = std::make_unique<ReuseCoding>();
  const std::span<const std::uint16_t> weights = fixed_lambda_weights(run_, source, ahead, width, height, *reuse_);
  // A frame that repeats the previous one, coded in (nearly) its fewest
  // bytes, keeps that picture: coding it again would refine next to
  // nothing.
  FrameTrial kept;
  CoderFault fault = CoderFault::none;
  if (!previous.empty() && at_fewest_bytes(q.previous_coding, n) &&
      repeats_previous(frame_source, q.previous_source)) {
    // Source and picture are both unchanged, so the previous squared error holds for this frame
    // too and need not be measured.
    kept = repeat_previous(previous, working, payload, q.code_room, n, q.previous_coding.squared_error);
    if (kept.payload_length > 0)
      take_repeat(q.state, kept);
    else
      fault = CoderFault::short_frame;  // it refuses only buffers shorter than the frame
  } else {
    const int cap = quality_cap(run_);
    // How many frames show this frame's error, for the controller: a frame
    // that repeats the previous source refines a held picture, whose error
    // is the previous frames' and hardly answers to lambda: it counts once.
    double reach = 1;
    if (!weights.empty() && !repeats_previous(frame_source, q.previous_source)) {
      // Reach is the mean weight in units of kRdWeightOne: four pixels whose weights add up to 12
      // * kRdWeightOne give 3.
      std::uint64_t sum = 0;
      for (const std::uint16_t w : weights.first(n)) sum += w;
      reach = static_cast<double>(sum) / (static_cast<double>(n) * kRdWeightOne);
    }
    // Each trial writes over `working`, `payload` and `fault`, so after the search they hold what
    // the last trial left.
    kept = code_for_quality(q.goal, q.state, [&](double lambda) {
      const RdFrameResult r =
          encode_frame_rd(previous, source, working, payload, width, height, lambda, cap, rd_work(), weights);
      fault = r.fault;
      return FrameTrial{lambda, r.payload_length, r.squared_error};
    }, reach);
  }
  // Stored only after the repeat tests above, which compare with the frame before. It is a copy
  // because `source` is only a view. Repeats are recorded as well, so a run of equal frames can go
  // on being repeated.
  q.previous_source.assign(frame_source.begin(), frame_source.end());
  q.previous_coding = kept;
  return {kept.payload_length, fault, kept.squared_error};
}

// Does nothing unless a frame or quality_goal() has made the -q state; a met target prints
// nothing.
void FrameCoding::finish() const {
  if (!quality_) return;
  const QualityReport report = report_quality(quality_->goal, quality_->state);
  const double target = quality_->goal.target_psnr;
  switch (report.outcome) {
    case QualityOutcome::met:
      break;
    case QualityOutcome::unreachable:
      write_stderr(text::target_unreachable(target, report.psnr, report.highest_psnr, quality_cap(run_)));
      break;
    case QualityOutcome::above_at_fewest_bytes:
      write_stderr(text::target_passed_at_fewest_bytes(target, report.psnr));
      break;
    case QualityOutcome::above_by_cap:
      write_stderr(text::target_passed_by_cap(target, report.psnr, quality_cap(run_)));
      break;
  }
}

}  // namespace qmx
