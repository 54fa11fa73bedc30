// The block pass of the default coder: for a stretch of interior pixels of
// one row, the set of codes whose neighbour fits each pixel, computed for
// many pixels at once before the row is walked. The neighbours of codes
// 1-13 lie in the previous frame and in the rows above, which are final
// before the row starts, so these sets do not depend on the row's own
// substitutions; codes 14 and 15 (left neighbours in this row) are added
// only at tolerance 0, where substitution changes no value.
//
// A set holds one bit per code at the code's rank in kSearchOrder (bit 0
// for code 5, bit 1 for code 10, ...), so that the first fitting code of
// the search order is the lowest set bit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "coder/search_order.h"
#include "common/rgb565.h"

namespace qmx {

// One row's stretch: `work` and `prev` point at its first pixel.
struct BlockPass {
  const Rgb565* work = nullptr;
  const Rgb565* prev = nullptr;  // null: no previous frame, no codes 1-9
  std::ptrdiff_t width = 0;
  int tolerance = 0;
};

// Fills masks[0 .. count) for the pixels pass.work[0 .. count), all of them
// interior pixels of one row, with the vector level in use
// (common/vector_level.h).
void block_fit_masks(const BlockPass& pass, std::size_t count, std::uint16_t* masks);

}  // namespace qmx
