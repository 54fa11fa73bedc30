#include "driver/quality_run.h"

#include "coder/run_optimizer.h"
#include "common/console.h"
#include "driver/quality_messages.h"

namespace qmx {

static_assert(kDefaultQualityCap == 5, "--help, the README and the manual page state the default cap");

int quality_cap(const ConversionRun& run) { return run.tolerance_given ? run.tolerance : kDefaultQualityCap; }

bool needs_source(const ConversionRun& run) {
  return run.optimize || run.stats || run.target_psnr || run.size_limit || run.lambda;
}

int look_ahead(const ConversionRun& run) { return run.lambda || run.target_psnr ? kReuseLookAhead : 0; }

RdFrameResult code_at_lambda(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                             std::span<const std::span<const Rgb888>> ahead, std::span<Rgb565> rebuilt,
                             std::span<std::uint8_t> payload, int width, int height, double lambda, int cap,
                             RdWork& work, ReuseCoding& reuse) {
  std::span<const std::uint16_t> weights;
  if (!ahead.empty()) {
    reuse.window.assign(1, source);
    reuse.window.insert(reuse.window.end(), ahead.begin(), ahead.end());
    if (reuse_weights(previous, reuse.window, width, height, reuse.weights, reuse.work)) weights = reuse.weights;
  }
  return encode_frame_rd(previous, source, rebuilt, payload, width, height, lambda, cap, work, weights);
}

RdWork& FrameCoding::rd_work() {
  if (!rd_work_) rd_work_ = std::make_unique<RdWork>();
  return *rd_work_;
}

CodedFrame FrameCoding::code(std::span<const Rgb565> previous, std::span<Rgb565> working,
                             std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width, int height,
                             std::int64_t number, std::span<const std::span<const Rgb888>> ahead) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  const int cap = quality_cap(run_);
  if (run_.lambda) {
    if (!reuse_) reuse_ = std::make_unique<ReuseCoding>();
    const RdFrameResult r = code_at_lambda(previous, source, ahead, working, payload, width, height, *run_.lambda,
                                           cap, rd_work(), *reuse_);
    return {r.payload_length, r.squared_error};
  }
  if (run_.target_psnr) {
    const RdTargetResult r =
        encode_frame_to_psnr(previous, source, working, payload, width, height, *run_.target_psnr, cap, rd_work());
    if (!r.reached && r.coding.payload_length > 0 && !told_unreached_) {
      told_unreached_ = true;
      write_stderr(text::target_not_reached(number, *run_.target_psnr, psnr_of(r.coding.squared_error, n), cap));
    }
    return {r.coding.payload_length, r.coding.squared_error};
  }
  CodedFrame coded;
  coded.payload_length =
      run_.optimize ? encode_frame_optimized(previous, working, payload, width, height, run_.tolerance, work_, source)
                    : encode_frame(previous, working, payload, width, height, kLevelRuns, run_.tolerance, work_.coder);
  // Measured only for --stats: -O keeps the source for its own guard.
  if (run_.stats && coded.payload_length > 0 && source.size() >= n)
    coded.squared_error = squared_error_of(working.first(n), source);
  return coded;
}

}  // namespace qmx
