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

#include "coder/stream_format.h"
#include "common/rgb565.h"

namespace qmx {

// kSearchRank[code]: the code's place in kSearchOrder; kRankCode[rank]: the
// code at that place (rank 15: the literal, which ends the search).
inline constexpr std::array<std::uint8_t, kCodeCount> kSearchRank = [] {
  std::array<std::uint8_t, kCodeCount> rank{};
  for (std::size_t i = 0; i < kSearchOrder.size(); ++i)
    rank[static_cast<std::size_t>(kSearchOrder[i])] = static_cast<std::uint8_t>(i);
  return rank;
}();
inline constexpr std::array<std::uint8_t, kCodeCount> kRankCode = [] {
  std::array<std::uint8_t, kCodeCount> code{};
  for (std::size_t i = 0; i < kSearchOrder.size(); ++i) code[i] = static_cast<std::uint8_t>(kSearchOrder[i]);
  return code;
}();
inline constexpr unsigned kLiteralRankBit = 1u << kSearchRank[kLiteralCode];

// One row's stretch: `work` and `prev` point at its first pixel.
struct BlockPass {
  const Rgb565* work = nullptr;
  const Rgb565* prev = nullptr;  // null: no previous frame, no codes 1-9
  std::ptrdiff_t width = 0;
  int tolerance = 0;
};

// The instruction sets the block pass is built for; each machine runs the
// best it has.
enum class VectorLevel { portable, sse2, avx2, avx512 };

VectorLevel machine_vector_level();
// The level in use: the machine's unless set lower (tests run every level
// the machine has against the reference coder; nothing else sets it).
VectorLevel vector_level();
void set_vector_level(VectorLevel level);

// Fills masks[0 .. count) for the pixels pass.work[0 .. count), all of them
// interior pixels of one row, with the level in use.
void block_fit_masks(const BlockPass& pass, std::size_t count, std::uint16_t* masks);

}  // namespace qmx
