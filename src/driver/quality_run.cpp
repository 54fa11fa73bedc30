#include "driver/quality_run.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "coder/run_optimizer.h"
#include "common/console.h"
#include "common/frame.h"
#include "driver/conversion.h"
#include "driver/exit_status.h"
#include "driver/frame_window.h"
#include "driver/quality_messages.h"
#include "driver/run_stats.h"
#include "image/bmp_reader.h"
#include "rate/lambda_range.h"
#include "stream/stream_format.h"

namespace qmx {

static_assert(kDefaultQualityCap == 5, "--help, the README and the manual page state the default cap");

int quality_cap(const ConversionRun& run) { return run.tolerance_given ? run.tolerance : kDefaultQualityCap; }

bool needs_source(const ConversionRun& run) {
  return run.optimize || run.stats || run.target_psnr || run.size_limit || run.lambda;
}

int look_ahead(const ConversionRun& run) { return run.lambda || run.target_psnr ? kReuseLookAhead : 0; }

// The reuse weights of the frame about to be coded, from the frames read
// ahead of it; empty (every pixel weighs the same) without any.
std::span<const std::uint16_t> weights_for(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                                           std::span<const std::span<const Rgb888>> ahead, int width, int height,
                                           ReuseCoding& reuse) {
  if (ahead.empty()) return {};
  reuse.window.assign(1, source);
  reuse.window.insert(reuse.window.end(), ahead.begin(), ahead.end());
  if (!reuse_weights(previous, reuse.window, width, height, reuse.weights, reuse.work)) return {};
  return reuse.weights;
}

RdFrameResult code_at_lambda(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                             std::span<const std::span<const Rgb888>> ahead, std::span<Rgb565> rebuilt,
                             std::span<std::uint8_t> payload, int width, int height, double lambda, int cap,
                             RdWork& work, ReuseCoding& reuse) {
  const std::span<const std::uint16_t> weights = weights_for(previous, source, ahead, width, height, reuse);
  return encode_frame_rd(previous, source, rebuilt, payload, width, height, lambda, cap, work, weights);
}

RdWork& FrameCoding::rd_work() {
  if (!rd_work_) rd_work_ = std::make_unique<RdWork>();
  return *rd_work_;
}

CodedFrame FrameCoding::code(std::span<const Rgb565> previous, std::span<Rgb565> working,
                             std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width, int height,
                             std::int64_t /*number*/, std::span<const std::span<const Rgb888>> ahead) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const int cap = quality_cap(run_);
  if (run_.lambda) {
    if (!reuse_) reuse_ = std::make_unique<ReuseCoding>();
    const RdFrameResult r = code_at_lambda(previous, source, ahead, working, payload, width, height, *run_.lambda,
                                           cap, rd_work(), *reuse_);
    return {r.payload_length, r.squared_error};
  }
  if (run_.target_psnr) return code_to_target(previous, working, source, payload, width, height, ahead);
  CodedFrame coded;
  coded.payload_length =
      run_.optimize ? encode_frame_optimized(previous, working, payload, width, height, run_.tolerance, work_, source)
                    : encode_frame(previous, working, payload, width, height, kLevelRuns, run_.tolerance, work_.coder);
  // Measured only for --stats: -O keeps the source for its own guard.
  if (run_.stats && coded.payload_length > 0 && source.size() >= n)
    coded.squared_error = squared_error_of(working.first(n), source);
  return coded;
}

// The number of frames a file series codes; 0 for a pipe, where it is not
// known in advance.
std::int64_t frames_of(const ConversionRun& run) {
  if (run.from_stdin || run.end_frame < run.start_frame || run.frame_step <= 0) return 0;
  return (std::int64_t{run.end_frame} - run.start_frame) / run.frame_step + 1;
}

CodedFrame FrameCoding::code_to_target(std::span<const Rgb565> previous, std::span<Rgb565> working,
                                       std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width,
                                       int height, std::span<const std::span<const Rgb888>> ahead) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (source.size() < n) return {};
  if (!quality_) {
    quality_ = std::make_unique<Quality>();
    quality_->goal = {*run_.target_psnr, n, frames_of(run_)};
  }
  Quality& q = *quality_;
  const std::span<const Rgb888> frame_source = source.first(n);
  // A frame that repeats the previous one, coded in (nearly) its fewest
  // bytes, keeps that picture: coding it again would refine next to
  // nothing.
  FrameTrial kept;
  if (!previous.empty() && at_fewest_bytes(q.previous_coding, n) &&
      repeats_previous(frame_source, q.previous_source)) {
    kept = repeat_previous(previous, working, payload, q.code_room, n, q.previous_coding.squared_error);
    if (kept.payload_length > 0) take_repeat(q.goal, q.state, kept);
  } else {
    const int cap = quality_cap(run_);
    if (!reuse_) reuse_ = std::make_unique<ReuseCoding>();
    const std::span<const std::uint16_t> weights = weights_for(previous, source, ahead, width, height, *reuse_);
    kept = code_for_quality(q.goal, q.state, [&](double lambda) {
      const RdFrameResult r =
          encode_frame_rd(previous, source, working, payload, width, height, lambda, cap, rd_work(), weights);
      return FrameTrial{lambda, r.payload_length, r.squared_error};
    });
  }
  q.previous_source.assign(frame_source.begin(), frame_source.end());
  q.previous_coding = kept;
  return {kept.payload_length, kept.squared_error};
}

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

namespace {

// Below the smallest lambda the search takes lambda 0, the closest picture;
// the largest, the search's upper end, codes as the coder's largest does:
// each pixel for the fewest bytes within the cap.
constexpr double kLargestLambda = 1e7;
static_assert(kLargestLambda >= kMaxLambda);
constexpr double kSmallestLambda = 1e-2;
constexpr double kMiddleLambda = 100;  // about 35 dB on photographs
constexpr double kWideInterval = 2.0;  // in log(lambda): halved rather than interpolated
constexpr int kMaxPasses = 16;  // besides the final pass that writes
// The share of the limit that a stream must fill.
constexpr double kLeastFill = 0.95;
constexpr double kAimedFill = 0.975;

// One pass over the frames at `lambda`: the stream's size in bytes, or
// empty when a frame cannot be read or coded. Holds the frames of the
// look-ahead window, read as the run that writes reads them.
class SizePass {
 public:
  explicit SizePass(const ConversionRun& run) : run_(run) {}

  std::optional<std::uint64_t> bytes_at(double lambda) {
    std::uint64_t total = kStreamOverheadBytes;
    int width = 0;
    int height = 0;
    FrameWindow& window = window_;
    while (window.size() > 0) window.pop();
    std::int64_t next = run_.start_frame;  // the next frame to read
    for (std::int64_t n = run_.start_frame; n <= run_.end_frame; n += run_.frame_step) {
      while (!window.full() && next <= run_.end_frame) {
        const std::optional<BmpDecodeResult> read = read_bmp_frame(frame_name(run_, next), reader_, window.slot());
        if (!read || read->status != BmpStatus::ok) {
          if (window.size() == 0) return std::nullopt;
          break;  // read again in its turn
        }
        window.push();
        next += run_.frame_step;
      }
      Frame& frame = window.front();
      if (n == run_.start_frame) {
        width = frame.width;
        height = frame.height;
      }
      if (frame.width != width || frame.height != height || frame.pixels.empty()) return std::nullopt;
      // Frame number 0 has no previous frame; any other first frame is
      // coded against black.
      if (n == run_.start_frame) std::fill(previous_.begin(), previous_.end(), Rgb565{0});
      const std::span<const Rgb565> previous = n == 0 ? std::span<const Rgb565>() : std::span<const Rgb565>(previous_);
      const RdFrameResult r = code_at_lambda(previous, frame.source, window.ahead(), rebuilt_, payload_, width, height,
                                             lambda, quality_cap(run_), work_, reuse_);
      if (r.payload_length == 0) return std::nullopt;
      std::swap(previous_, rebuilt_);
      total += frame_record_bytes(r.payload_length);
      window.pop();
    }
    return total;
  }

 private:
  const ConversionRun& run_;
  BmpReader reader_;
  FrameWindow window_{static_cast<std::size_t>(kReuseLookAhead) + 1, true};
  ReuseCoding reuse_;
  std::vector<Rgb565> previous_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<Rgb565> rebuilt_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<std::uint8_t> payload_ = std::vector<std::uint8_t>(kPayloadCapacity);
  RdWork work_;
};

}  // namespace

std::optional<int> choose_size_lambda(const ConversionRun& run, ConversionRun& chosen) {
  const double limit = static_cast<double>(*run.size_limit);
  SizePass pass(run);
  // The smallest stream: every pixel for the fewest bytes within the cap.
  const std::optional<std::uint64_t> smallest = pass.bytes_at(kLargestLambda);
  chosen.lambda = kLargestLambda;
  if (!smallest) return std::nullopt;
  if (*smallest > *run.size_limit) {
    write_stderr(text::size_below_smallest(*run.size_limit, *smallest, quality_cap(run)));
    return kFatalStatus;
  }
  if (*smallest >= kLeastFill * limit) return std::nullopt;
  // Search log(lambda) between a lambda that fits and one that does not:
  // halving the interval while it is wide, then where the line through
  // its ends, in log(bytes), meets the aimed size (the end kept twice in a
  // row counts half as far from the aim, so that neither end stays put).
  // Until one does not fit, step down from a middle lambda as if the bytes
  // grew as 1 / sqrt(lambda); below kSmallestLambda is lambda 0, the
  // closest picture.
  const double aim = std::log(kAimedFill * limit);
  const double lowest = std::log(kSmallestLambda);
  double fits = std::log(kLargestLambda);
  double fits_miss = std::log(static_cast<double>(*smallest)) - aim;  // below 0
  std::optional<double> over;
  double over_miss = 0;  // above 0
  int kept_side = 0;     // +1: the fitting end moved last, -1: the other
  double x = std::log(kMiddleLambda);
  for (int i = 0; i < kMaxPasses; ++i) {
    const double lambda = x <= lowest ? 0.0 : std::exp(x);
    const std::optional<std::uint64_t> bytes = pass.bytes_at(lambda);
    if (!bytes) return std::nullopt;
    const double miss = std::log(static_cast<double>(*bytes)) - aim;
    if (*bytes <= *run.size_limit) {
      fits = x;
      fits_miss = miss;
      if (static_cast<double>(*bytes) >= kLeastFill * limit) break;
      if (lambda == 0) {
        write_stderr(text::size_not_filled(*run.size_limit, *bytes));
        break;
      }
      if (kept_side == 1) over_miss /= 2;
      kept_side = 1;
    } else {
      over = x;
      over_miss = miss;
      if (kept_side == -1) fits_miss /= 2;
      kept_side = -1;
    }
    if (!over) {
      x = std::max(lowest, fits - std::max(2.0 * -fits_miss, std::log(8.0)));
    } else if (fits - *over > kWideInterval) {
      x = (fits + *over) / 2;
    } else {
      x = *over + std::clamp(over_miss / (over_miss - fits_miss), 0.1, 0.9) * (fits - *over);
    }
  }
  chosen.lambda = fits <= lowest ? 0.0 : std::exp(fits);
  return std::nullopt;
}

}  // namespace qmx
