// How the frames of a run are coded: which of the four coders a run uses
// (the default coder, -O, a PSNR target of the whole stream with -q, its
// lambdas chosen by rate/quality_control, or one lambda for the whole
// series in each pass of --size, driver/size_run.h), and what each needs
// of the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/run_optimizer.h"
#include "coder/rd_coder.h"
#include "common/rgb565.h"
#include "driver/conversion_run.h"
#include "rate/reuse_weights.h"
#include "rate/quality_control.h"

namespace qmx {

// Without -t, -q and --size keep every component of every pixel within
// this many levels of its source's truncated value.
inline constexpr int kDefaultQualityCap = 5;

// The error cap of -q and --size: -t when given, else the default.
int quality_cap(const ConversionOptions& run);

// The coder of a run's frames.
enum class RunCoder {
  default_coder,
  optimizing,  // -O
  to_target,   // -q
  at_lambda,   // each pass of --size: every frame at the run's lambda
};

// -O is ignored beside -q and --size, whose coder weighs every code and
// value for rate and distortion already; the run says so.
bool optimize_ignored(const ConversionOptions& options);

// A run at a lambda codes at it; else -q codes to its target; else -O, or
// the default coder.
RunCoder coder_of(const ConversionRun& run);

// Whether the run needs each frame's 8-bit source (-q, --size, --stats).
bool needs_source(const ConversionRun& run);

// How many frames after the one being coded the run reads ahead: the
// reuse weights' window for -q and --size, none for the other coders.
int look_ahead(const ConversionRun& run);

// The reuse weights of a run's frames and the first pass's chain they
// come from.
struct ReuseCoding {
  ReuseWork work;
  std::vector<std::uint16_t> weights = std::vector<std::uint16_t>(kMaxPixels);
  std::vector<std::span<const Rgb888>> window;
  std::vector<Rgb565> black;
};

// The reuse weights of the frame `source` of a run at one lambda, from the
// frames read `ahead` of it (empty: no weights). They depend on the
// sources alone: the first pass's chain starts from what the run's first
// frame is coded against (nothing for frame number 0, else black), never
// from the rate-distortion coder's pictures, so that they can be had
// before the frame before is coded.
std::span<const std::uint16_t> fixed_lambda_weights(const ConversionRun& run, std::span<const Rgb888> source,
                                                    std::span<const std::span<const Rgb888>> ahead, int width,
                                                    int height, ReuseCoding& reuse);

// One frame's reuse weights in a byte a pixel: the weight less
// kRdWeightOne where that is below kWideWeight, else kWideWeight and the
// weight itself next in `wide`. Nearly every weight is small.
struct KeptFrameWeights {
  std::vector<std::uint8_t> narrow;  // empty: every pixel alike
  std::vector<std::uint16_t> wide;
};
inline constexpr std::uint8_t kWideWeight = 255;

// The reuse weights of a run's frames at one lambda, in their order, kept
// by one pass of --size for the passes after it: they depend on the
// frames alone. Kept only while they fit `budget_bytes`.
struct KeptWeights {
  std::size_t budget_bytes = 0;
  std::size_t bytes = 0;
  bool over_budget = false;
  bool whole = false;  // a whole pass kept them: the later passes take them
  std::vector<KeptFrameWeights> frames;
};

// Keeps `weights` as the next frame's, unless that goes over the budget
// (then none are kept).
void keep_weights(KeptWeights& kept, std::span<const std::uint16_t> weights);

// The kept weights of the frame at `place` (in the run's order) into
// `weights`: empty (all alike) for a frame without, or one they do not
// reach.
void kept_weights_of(const KeptWeights& kept, std::size_t place, std::vector<std::uint16_t>& weights);

struct CodedFrame {
  std::size_t payload_length = 0;  // 0 with a fault
  CoderFault fault = CoderFault::none;  // the coder's: arguments out of range
  std::optional<std::uint64_t> squared_error;  // against the source, when there is one
};

class FrameCoding {
 public:
  explicit FrameCoding(const ConversionRun& run) : run_(run), coder_(coder_of(run)) {}

  // Codes frame `number`: `working` holds its pixels and receives the frame
  // as the player rebuilds it, `source` its 8-bit pixels (empty when the
  // run needs none), `ahead` the sources of the frames read ahead of it
  // (look_ahead(run) at most). `previous` as for encode_frame.
  CodedFrame code(std::span<const Rgb565> previous, std::span<Rgb565> working, std::span<const Rgb888> source,
                  std::span<std::uint8_t> payload, int width, int height, std::int64_t number,
                  std::span<const std::span<const Rgb888>> ahead = {});

  // A run at one lambda (a pass of --size) takes its frames' weights from
  // `kept` where they are whole, else keeps them there.
  void keep_weights_in(KeptWeights* kept) { kept_ = kept; }

  // -q with its frames coded elsewhere (on other threads), `pixel_count`
  // pixels each: the run's goal, and the controller's states that the
  // frames are taken into in order, which finish() reports from.
  const QualityGoal& quality_goal(std::size_t pixel_count);
  QualityCarry& quality_carry();  // after quality_goal

  // At the end of a run that coded frames: with -q, a note on stderr when
  // the stream ended well away from its target, with the reason.
  void finish() const;

 private:
  // -q's state over the run: the controller's, and the previous frame's
  // source and coding, for frames that repeat it.
  struct Quality {
    QualityGoal goal;
    QualityCarry state;
    std::vector<Rgb888> previous_source;
    FrameTrial previous_coding;
    std::vector<std::uint8_t> code_room = std::vector<std::uint8_t>(kMaxPixels);
  };
  Quality& quality_for(std::size_t pixel_count);
  CodedFrame code_to_target(std::span<const Rgb565> previous, std::span<Rgb565> working,
                            std::span<const Rgb888> source, std::span<std::uint8_t> payload, int width, int height,
                            std::span<const std::span<const Rgb888>> ahead);

  const ConversionRun& run_;
  RunCoder coder_;
  OptimizerWork work_;
  RdWork& rd_work();
  std::unique_ptr<RdWork> rd_work_;  // made on first use: the other coders need none
  std::unique_ptr<ReuseCoding> reuse_;  // the same
  std::unique_ptr<Quality> quality_;  // made on the first frame of a -q run
  KeptWeights* kept_ = nullptr;
  std::vector<std::uint16_t> kept_frame_;  // the frame's, from kept_
  std::size_t coded_ = 0;  // frames coded so far
};

}  // namespace qmx
