// The project's own test pictures: 320 x 240 frames of a few kinds of
// content, drawn deterministically from the frame number.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace samples {

inline constexpr int kWidth = 320;
inline constexpr int kHeight = 240;

enum class Kind {
  flat,     // solid shapes moving over a plain background (cartoon-like)
  smooth,   // a smooth colour field drifting, like a slow camera pan
  noise,    // a new random picture every frame
  fractal,  // a zoom into a fractal: structured detail everywhere
  photo,    // a photograph-like landscape, panned: texture, edges and grain
};

std::optional<Kind> parse_kind(std::string_view name);

// Draws frame `frame` as blue, green, red bytes, top row first.
// `noise_state` carries the random sequence of the noise kind.
void render(Kind kind, int frame, std::uint32_t& noise_state, std::span<std::uint8_t> bgr);

// The 8-bit form: a 3-3-2 palette (blue, green, red entries) and indices.
std::vector<std::array<std::uint8_t, 3>> palette_332();
void to_palette_332(std::span<const std::uint8_t> bgr, std::span<std::uint8_t> indices);

}  // namespace samples
