// Pixels and frames as the coder and the player see them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qmx {

// One pixel: bits 15-11 red (5 bits), 10-5 green (6 bits), 4-0 blue (5 bits).
using Rgb565 = std::uint16_t;

// The player's screen; no frame may be larger.
inline constexpr int kMaxWidth = 320;
inline constexpr int kMaxHeight = 240;
inline constexpr std::size_t kMaxPixels = std::size_t{kMaxWidth} * kMaxHeight;

// Low bits are dropped, never rounded.
constexpr Rgb565 pack_rgb565(std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
  return static_cast<Rgb565>((red & 0xF8) << 8 | (green & 0xFC) << 3 | blue >> 3);
}

struct Components {
  int red;    // 0..31
  int green;  // 0..63
  int blue;   // 0..31
};

constexpr Components unpack_rgb565(Rgb565 pixel) {
  return {pixel >> 11, (pixel >> 5) & 0x3F, pixel & 0x1F};
}

// 8 bits per component: a source pixel as read, or a pixel as shown.
struct Rgb888 {
  std::uint8_t red, green, blue;
};

// A 5- or 6-bit level widened to 8 bits by repeating its top bits, so that
// full intensity stays full intensity: the one widening of the project.
constexpr int widen5(int level) { return level << 3 | level >> 2; }
constexpr int widen6(int level) { return level << 2 | level >> 4; }

constexpr Rgb888 widen_rgb565(Rgb565 pixel) {
  const Components c = unpack_rgb565(pixel);
  return {static_cast<std::uint8_t>(widen5(c.red)), static_cast<std::uint8_t>(widen6(c.green)),
          static_cast<std::uint8_t>(widen5(c.blue))};
}

}  // namespace qmx
