#pragma once

#include <vector>

#include "common/rgb565.h"

namespace qmx {

// width x height pixels, row-major, top row first, rows without gaps.
// `pixels` is the truncated 16-bit form that the coders see; `source` the
// same pixels in the 8 bits a component they were read with, which the
// quality measures and the rate-distortion coder work against, or empty
// (see SourcePixels).
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Rgb565> pixels;
  std::vector<Rgb888> source;
};

// Whether a reader fills a frame's `source` as well as its pixels. A run
// that needs no source skips it: filling it costs time that such a run
// would spend for nothing.
enum class SourcePixels { skip, fill };

}  // namespace qmx
