// The picture measure: how far a rebuilt frame lies from its 8-bit source,
// as a viewer sees it (each 5- or 6-bit component widened to 8 bits by
// repeating its top bits, common/rgb565.h), and the rules every coder
// shares for a value that stands for several source pixels: each pixel's
// truncated level and the box of levels its cap allows, the rounded mean,
// the level nearest an 8-bit value, and the literal refit with the
// literal each pixel shows.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/rgb565.h"
#include "stream/stream_format.h"

namespace qmx {

// The squared error of `picture` against `source`, summed over pixels and
// components (source.size() >= picture.size()); with `weights`, one a
// pixel, each pixel's error counts that many times.
std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source);
std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                               std::span<const std::uint16_t> weights);

// Both of the above in one pass: the plain error and the weighted one.
struct PlainAndWeightedError {
  std::uint64_t plain = 0;
  std::uint64_t weighted = 0;
};
PlainAndWeightedError plain_and_weighted_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                                                  std::span<const std::uint16_t> weights);

// PSNR in dB of `squared_error` summed over `pixel_count` pixels of three
// components each; infinite for no error.
double psnr_of(std::uint64_t squared_error, std::uint64_t pixel_count);

// The source's own level of each component: its 8 bits truncated to the
// 5 or 6 that a pixel holds, as pack_rgb565 truncates.
constexpr Components source_level(Rgb888 s) { return {s.red >> 3, s.green >> 2, s.blue >> 3}; }

inline constexpr std::array<int, 3> kTopLevel = {31, 63, 31};

// sum / count rounded to nearest (halves up), for count > 0.
constexpr std::int64_t rounded_mean(std::int64_t sum, std::int64_t count) { return (2 * sum + count) / (2 * count); }

// The level of `kBits` bits whose widened value lies nearest an 8-bit
// value (the lower one on a tie).
template <int kBits>
constexpr std::array<std::uint8_t, 256> nearest_level_table() {
  std::array<std::uint8_t, 256> table{};
  const auto widened = [](int level) { return kBits == 5 ? widen5(level) : widen6(level); };
  for (int v = 0; v < 256; ++v) {
    int best = 0;
    for (int level = 0; level < (1 << kBits); ++level) {
      const int distance = widened(level) > v ? widened(level) - v : v - widened(level);
      const int best_distance = widened(best) > v ? widened(best) - v : v - widened(best);
      if (distance < best_distance) best = level;
    }
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(best);
  }
  return table;
}
inline constexpr auto kNearestLevel5 = nearest_level_table<5>();
inline constexpr auto kNearestLevel6 = nearest_level_table<6>();

// Component c (0 red, 1 green, 2 blue) of an 8-bit value to its nearest level.
constexpr int nearest_level(int value, int component) {
  return component == 1 ? kNearestLevel6[static_cast<std::size_t>(value)]
                        : kNearestLevel5[static_cast<std::size_t>(value)];
}

constexpr Rgb565 compose_levels(const int level[3]) {
  return static_cast<Rgb565>(level[0] << 11 | level[1] << 5 | level[2]);
}

// The levels each component may take within `cap` of a level.
struct CapBox {
  int low[3] = {0, 0, 0};
  int high[3] = {31, 63, 31};
};

constexpr CapBox cap_box(Components level, int cap) {
  const int own[3] = {level.red, level.green, level.blue};
  CapBox box;
  for (std::size_t k = 0; k < 3; ++k) {
    box.low[k] = std::max(0, own[k] - cap);
    box.high[k] = std::min(kTopLevel[k], own[k] + cap);
  }
  return box;
}

// The literal whose value pixel `i` of a frame `width` pixels wide, coded
// with `code`, shows through any chain of in-frame copies: `next` (the
// frame's next literal) when it is a literal itself, -1 when it shows a
// pixel of the previous frame, directly or through its neighbours.
// `root` holds the answers of the pixels before it.
constexpr std::int32_t literal_root(const std::int32_t* root, int code, std::size_t i, int width,
                                    std::int32_t next) {
  if (code == kLiteralCode) return next;
  const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
  if (e.from_previous) return -1;
  return root[static_cast<std::ptrdiff_t>(i) + e.dx + static_cast<std::ptrdiff_t>(e.dy) * width];
}

// The pixels that show one literal's value: the (weighted) sums of their
// components, the total weight, and the box of levels within the cap of
// them all. One literal's value may be any level in the box; the refit
// gives it the one nearest their mean. The sums hold levels (-O, which
// measures on 16-bit colour) or 8-bit values (the rate-distortion coder).
struct LiteralShare {
  std::int64_t sum[3] = {0, 0, 0};
  std::int64_t weight = 0;
  CapBox box;

  // Whether a pixel of these levels leaves the box not empty.
  bool admits(Components level, int cap) const {
    const CapBox own = cap_box(level, cap);
    for (std::size_t k = 0; k < 3; ++k)
      if (std::max(box.low[k], own.low[k]) > std::min(box.high[k], own.high[k])) return false;
    return true;
  }
  void narrow(Components level, int cap) {
    const CapBox own = cap_box(level, cap);
    for (std::size_t k = 0; k < 3; ++k) {
      box.low[k] = std::max(box.low[k], own.low[k]);
      box.high[k] = std::min(box.high[k], own.high[k]);
    }
  }
  // A pixel whose levels are summed.
  void add_levels(Components level, int cap) {
    sum[0] += level.red;
    sum[1] += level.green;
    sum[2] += level.blue;
    ++weight;
    narrow(level, cap);
  }
  // A pixel whose 8-bit `target` is summed with `w` > 0, within the cap
  // of its source.
  void add_source(Rgb888 source, Rgb888 target, int cap, std::int64_t w) {
    sum[0] += w * target.red;
    sum[1] += w * target.green;
    sum[2] += w * target.blue;
    weight += w;
    narrow(source_level(source), cap);
  }
  // With summed levels: the rounded mean level, within the box.
  Rgb565 mean_level() const {
    int level[3];
    for (std::size_t k = 0; k < 3; ++k)
      level[k] = std::clamp(static_cast<int>(rounded_mean(sum[k], weight)), box.low[k], box.high[k]);
    return compose_levels(level);
  }
  // With summed 8-bit values: the level nearest their rounded mean, within
  // the box.
  Rgb565 nearest_to_mean() const {
    int level[3];
    for (std::size_t k = 0; k < 3; ++k)
      level[k] = std::clamp(nearest_level(static_cast<int>(rounded_mean(sum[k], weight)), static_cast<int>(k)),
                            box.low[k], box.high[k]);
    return compose_levels(level);
  }
  // With summed 8-bit values: the level in the box whose widened value has
  // the least (weighted) squared error against them all. The error is
  // convex in the level, so the best lies next to the nearest one.
  Rgb565 closest_level() const {
    int level[3];
    for (std::size_t k = 0; k < 3; ++k) {
      const int c = static_cast<int>(k);
      const int nearest = nearest_level(static_cast<int>(rounded_mean(sum[k], weight)), c);
      level[k] = std::clamp(nearest, box.low[k], box.high[k]);
      // weight x L^2 - 2 x L x sum, the error but for a constant.
      const auto error = [&](int l) {
        const std::int64_t widened = c == 1 ? widen6(l) : widen5(l);
        return weight * widened * widened - 2 * widened * sum[k];
      };
      for (const int l : {nearest - 1, nearest + 1})
        if (l >= box.low[k] && l <= box.high[k] && error(l) < error(level[k])) level[k] = l;
    }
    return compose_levels(level);
  }
};

}  // namespace qmx
