/*
 * Turns a run's options into a numbered file series, its file names and its length.
 */
#include "driver/frame_series.h"

namespace qmx {

FrameSeries frame_series(const ConversionOptions& run) {
  if (run.from_stdin) return {};
  return {run.source_prefix, run.start_frame, run.end_frame, run.frame_step};
}

std::string frame_name(const FrameSeries& series, std::int64_t n) {
  return series.prefix + std::to_string(n) + ".BMP";
}

std::uint64_t frame_count(const FrameSeries& series) {
  // From 3 to 10 by 3: 7 / 3 + 1 = 3 frames (3, 6, 9).
  return series.first > series.last ? 0 : static_cast<std::uint64_t>((series.last - series.first) / series.step) + 1;
}

}  // namespace qmx
