// The order in which the coders try codes when the previous pixel's code
// no longer fits, and each code's place in it. A choice of the coder, not
// of the format: the player accepts any code that fits.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "stream/stream_format.h"

namespace qmx {

// The 0 entry ends the list.
inline constexpr std::array<std::int32_t, kCodeCount> kSearchOrder = {5,  10, 14, 11, 13, 1, 3, 7,
                                                                      9,  12, 15, 2,  4,  6, 8, 0};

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

}  // namespace qmx
