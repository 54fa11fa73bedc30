// How the frames of a run are coded: by the default coder, by -O, for a
// PSNR target (-q) or at one lambda for the whole series (each pass of
// --size, driver/size_run.h).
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

namespace qmx {

// Without -t, -q and --size keep every component of every pixel within
// this many levels of its source's truncated value.
inline constexpr int kDefaultQualityCap = 5;

// The error cap of -q and --size: -t when given, else the default.
int quality_cap(const ConversionRun& run);

// Whether the run needs each frame's 8-bit source (-q, --size, --stats).
bool needs_source(const ConversionRun& run);

struct CodedFrame {
  std::size_t payload_length = 0;  // 0: arguments out of range
  std::optional<std::uint64_t> squared_error;  // against the source, when there is one
};

class FrameCoding {
 public:
  explicit FrameCoding(const ConversionRun& run) : run_(run) {}

  // Codes frame `number`: `working` holds its pixels and receives the frame
  // as the player rebuilds it, `source` its 8-bit pixels (empty when the
  // run needs none). `previous` as for encode_frame.
  CodedFrame code(std::span<const Rgb565> previous, std::span<Rgb565> working, std::span<const Rgb888> source,
                  std::span<std::uint8_t> payload, int width, int height, std::int64_t number);

 private:
  const ConversionRun& run_;
  OptimizerWork work_;
  RdWork& rd_work();
  std::unique_ptr<RdWork> rd_work_;  // made on first use: the other coders need none
  bool told_unreached_ = false;
};

}  // namespace qmx
