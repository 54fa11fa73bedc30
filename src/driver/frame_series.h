// The numbered frames of a file series: the files prefix + n + ".BMP"
// for n from `first` to `last` by `step`, and what each frame is coded
// against.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "driver/command_line.h"

namespace qmx {

struct FrameSeries {
  std::string prefix;
  // 64-bit, so that a step past the largest frame number ends the walk.
  std::int64_t first = 0;
  std::int64_t last = -1;
  std::int64_t step = 1;  // above 0
};

// The series that `run` names (empty with --stdin).
FrameSeries frame_series(const ConversionOptions& run);

// The name of frame file `n` of the series.
std::string frame_name(const FrameSeries& series, std::int64_t n);

// How many frames the walk visits.
std::uint64_t frame_count(const FrameSeries& series);

// The walk: `for (const std::int64_t n : series)`, or by hand from
// series.first while in_series(series, n), n = next_frame(series, n).
inline bool in_series(const FrameSeries& series, std::int64_t n) { return n <= series.last; }
inline std::int64_t next_frame(const FrameSeries& series, std::int64_t n) { return n + series.step; }

struct FrameWalk {
  std::int64_t n;
  std::int64_t last;
  std::int64_t step;
  std::int64_t operator*() const { return n; }
  FrameWalk& operator++() {
    n += step;
    return *this;
  }
  bool operator==(std::default_sentinel_t) const { return n > last; }
};
inline FrameWalk begin(const FrameSeries& series) { return {series.first, series.last, series.step}; }
inline std::default_sentinel_t end(const FrameSeries&) { return {}; }

// Frame number 0 is coded without a previous frame; any other first frame
// of a run is coded against black, and every later frame against the one
// before it as the player rebuilds it. Frames from standard input are
// numbered from 0.
inline bool has_previous_frame(std::int64_t n) { return n != 0; }
inline bool first_against_black(const FrameSeries& series) { return has_previous_frame(series.first); }

}  // namespace qmx
