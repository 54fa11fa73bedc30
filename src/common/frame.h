#pragma once

#include <vector>

#include "common/rgb565.h"

namespace qmx {

// width x height pixels, row-major, top row first, rows without gaps.
struct Frame {
  int width = 0;
  int height = 0;
  std::vector<Rgb565> pixels;
};

}  // namespace qmx
