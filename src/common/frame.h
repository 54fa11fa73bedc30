#pragma once

#include <vector>

#include "common/rgb565.h"

namespace qmx {

// width x height pixels, row-major, top row first, rows without gaps.
// `pixels` is the truncated 16-bit form that the coders see. With
// `keep_source` set, the readers also fill `source` with the same pixels
// in the 8 bits a component they were read with, which the quality
// measures and the rate-distortion coder work against; without it
// `source` stays empty, since filling it costs time that a run without
// them would spend for nothing.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Rgb565> pixels;
  std::vector<Rgb888> source;
  bool keep_source = false;
};

}  // namespace qmx
