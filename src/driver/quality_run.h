// How the frames of a run are coded: by the default coder, by -O, for a
// PSNR target (-q) or at one lambda for the whole series (--size, whose
// search for that lambda lives here too).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "coder/frame_coder.h"
#include "coder/run_optimizer.h"
#include "coder/rd_coder.h"
#include "common/rgb565.h"
#include "driver/command_line.h"
#include "rate/reuse_weights.h"

namespace qmx {

// Without -t, -q and --size keep every component of every pixel within
// this many levels of its source's truncated value.
inline constexpr int kDefaultQualityCap = 5;

// The error cap of -q and --size: -t when given, else the default.
int quality_cap(const ConversionRun& run);

// Whether the run needs each frame's 8-bit source (-q, --size, --stats).
bool needs_source(const ConversionRun& run);

// How many frames after the one being coded the run reads ahead: the
// reuse weights' window for -q and --size, none for the other coders.
int look_ahead(const ConversionRun& run);

// The rate-distortion coding of one frame at `lambda`, its pixels' errors
// weighted by their reuse in the frames `ahead` (empty: no weights).
struct ReuseCoding {
  ReuseWork work;
  std::vector<std::uint16_t> weights = std::vector<std::uint16_t>(kMaxPixels);
  std::vector<std::span<const Rgb888>> window;
};
RdFrameResult code_at_lambda(std::span<const Rgb565> previous, std::span<const Rgb888> source,
                             std::span<const std::span<const Rgb888>> ahead, std::span<Rgb565> rebuilt,
                             std::span<std::uint8_t> payload, int width, int height, double lambda, int cap,
                             RdWork& work, ReuseCoding& reuse);

struct CodedFrame {
  std::size_t payload_length = 0;  // 0: arguments out of range
  std::optional<std::uint64_t> squared_error;  // against the source, when there is one
};

class FrameCoding {
 public:
  explicit FrameCoding(const ConversionRun& run) : run_(run) {}

  // Codes frame `number`: `working` holds its pixels and receives the frame
  // as the player rebuilds it, `source` its 8-bit pixels (empty when the
  // run needs none), `ahead` the sources of the frames read ahead of it
  // (look_ahead(run) at most). `previous` as for encode_frame.
  CodedFrame code(std::span<const Rgb565> previous, std::span<Rgb565> working, std::span<const Rgb888> source,
                  std::span<std::uint8_t> payload, int width, int height, std::int64_t number,
                  std::span<const std::span<const Rgb888>> ahead = {});

 private:
  const ConversionRun& run_;
  OptimizerWork work_;
  RdWork& rd_work();
  std::unique_ptr<RdWork> rd_work_;  // made on first use: the other coders need none
  std::unique_ptr<ReuseCoding> reuse_;  // the same
  bool told_unreached_ = false;
};

// For --size: searches, in passes over the frames that write nothing, the
// lambda whose stream is at most run.size_limit bytes and as close to it
// as the search gets (at least 95% where the frames allow), and puts it in
// `chosen.lambda`. Empty to go on with the run, else its exit status after
// a message (a size below the smallest stream the frames can make). A pass
// that cannot read the frames ends the search: the run then meets the same
// fault and reports it as usual.
std::optional<int> choose_size_lambda(const ConversionRun& run, ConversionRun& chosen);

}  // namespace qmx
