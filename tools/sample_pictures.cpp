/*
 * Computes test frames one pixel at a time and reduces them to 8-bit palette indices. The render
 * loop calls one pixel function per position, chosen by kind, and stores the colour as blue,
 * green, red bytes; to_palette_332 then turns that buffer into indices whose bit layout must match
 * palette_332. Noise pixels advance a state owned by the caller, so they depend on what was drawn
 * before. The other kinds depend only on position and frame number, so their frames can be drawn
 * in any order.
 */
#include "sample_pictures.h"

#include <algorithm>
#include <cmath>

namespace samples {
namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Later shapes overwrite earlier ones, so the order of the tests is the stacking order.
Rgb flat_pixel(int x, int y, int frame) {
  // Background with a slowly moving horizon, a bouncing ball and a box.
  Rgb c = y < 150 + static_cast<int>(10 * std::sin(frame * 0.1)) ? Rgb{40, 90, 200} : Rgb{30, 140, 60};
  const int ball_x = 40 + (frame * 7) % 240;
  const int ball_y = 60 + static_cast<int>(50 * std::fabs(std::sin(frame * 0.15)));
  const int dx = x - ball_x;
  const int dy = y - ball_y;
  if (dx * dx + dy * dy < 400) c = {230, 60, 40};
  // Runs from 300 down to -19, so the box is cut off at either edge of the picture.
  const int box_x = 300 - (frame * 3) % 320;
  if (x >= box_x && x < box_x + 40 && y >= 170 && y < 210) c = {250, 220, 30};
  // x / 16 covers 0 to 19, so exactly one 16-pixel block matches per frame; at frame 4 it is x 304
  // to 319.
  if ((x / 16 + frame / 4) % 20 == 0 && y < 12) c = {255, 255, 255};
  return c;
}

Rgb smooth_pixel(int x, int y, int frame) {
  const double u = (x + frame * 1.5) / 60.0;
  const double v = (y + frame * 0.7) / 45.0;
  const auto channel = [](double t) { return static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(t)); };
  return {channel(u + std::sin(v)), channel(v * 1.3 + 2.0), channel(u * 0.7 - v * 0.5 + 4.0)};
}

// A xorshift step per pixel. The state must not be 0, which would stay 0 and give only black.
Rgb noise_pixel(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return {static_cast<std::uint8_t>(state), static_cast<std::uint8_t>(state >> 8),
          static_cast<std::uint8_t>(state >> 16)};
}

Rgb fractal_pixel(int x, int y, int frame) {
  const double scale = 3.0 / kWidth * std::pow(0.97, frame);
  const double cx = -0.743643887 + (x - kWidth / 2) * scale;
  const double cy = 0.131825904 + (y - kHeight / 2) * scale;
  double zx = 0.0;
  double zy = 0.0;
  int i = 0;
  for (; i < 200 && zx * zx + zy * zy < 4.0; ++i) {
    // Kept in t because zy still needs the old zx.
    const double t = zx * zx - zy * zy + cx;
    zy = 2.0 * zx * zy + cy;
    zx = t;
  }
  if (i == 200) return {0, 0, 0};
  // The products wrap modulo 256 to make colour bands: i = 29 gives red 261, stored as 5.
  return {static_cast<std::uint8_t>(i * 9), static_cast<std::uint8_t>(i * 5),
          static_cast<std::uint8_t>(255 - i * 3)};
}

// Smooth pseudo-random values on a lattice, for the photograph-like kind.
double lattice(int x, int y, std::uint32_t seed) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 374761393u + static_cast<std::uint32_t>(y) * 668265263u + seed * 2246822519u;
  h = (h ^ (h >> 13)) * 1274126177u;
  return static_cast<double>((h ^ (h >> 16)) & 0xFFFF) / 65535.0;
}

double value_noise(double x, double y, std::uint32_t seed) {
  const int x0 = static_cast<int>(std::floor(x));
  const int y0 = static_cast<int>(std::floor(y));
  const double fx = x - x0;
  const double fy = y - y0;
  // Smoothstep weights have zero slope at 0 and 1, so no creases show at cell borders; 0.25
  // becomes 0.15625.
  const double sx = fx * fx * (3 - 2 * fx);
  const double sy = fy * fy * (3 - 2 * fy);
  const double top = lattice(x0, y0, seed) + (lattice(x0 + 1, y0, seed) - lattice(x0, y0, seed)) * sx;
  const double bottom = lattice(x0, y0 + 1, seed) + (lattice(x0 + 1, y0 + 1, seed) - lattice(x0, y0 + 1, seed)) * sx;
  return top + (bottom - top) * sy;
}

// Detail at every scale, as in a photograph: four octaves.
double texture(double x, double y, std::uint32_t seed) {
  double sum = 0;
  double amplitude = 0.5;
  for (int octave = 0; octave < 4; ++octave, x *= 2.1, y *= 2.1, amplitude *= 0.5) sum += amplitude * value_noise(x, y, seed + octave);
  // 0.9375 is the sum of the amplitudes 0.5, 0.25, 0.125 and 0.0625, which brings the result back
  // to 0 to 1.
  return sum / 0.9375;
}

// A landscape-like picture (sky, hills, textured ground and some grain)
// panned two pixels to the left and one up each frame, as a camera would.
Rgb photo_pixel(int x, int y, int frame) {
  const double px = x + frame * 2.0;
  const double py = y + frame * 1.0;
  const double ridge = 110 + 40 * texture(px / 90.0, 0.5, 7) - 0.1 * py;
  // Taken from x and y, not the panned px and py, and seeded by frame, so the grain changes every
  // frame instead of moving with the scene.
  const int grain = static_cast<int>(lattice(x, y, static_cast<std::uint32_t>(frame) + 99) * 10) - 5;
  const auto clamp8 = [&](double v) { return static_cast<std::uint8_t>(std::clamp(v + grain, 0.0, 255.0)); };
  if (y < ridge) {
    const double cloud = texture(px / 70.0, py / 40.0, 3);
    const double sky = 1.0 - y / 240.0;
    return {clamp8(90 + 120 * cloud * cloud), clamp8(140 + 80 * cloud), clamp8(180 + 60 * sky)};
  }
  const double t = texture(px / 25.0, py / 25.0, 11);
  const double leaves = texture(px / 3.0, py / 3.0, 19);
  return {clamp8(40 + 90 * t + 90 * leaves), clamp8(60 + 100 * t + 70 * leaves), clamp8(20 + 50 * t + 30 * leaves)};
}

}  // namespace

std::optional<Kind> parse_kind(std::string_view name) {
  if (name == "flat") return Kind::flat;
  if (name == "smooth") return Kind::smooth;
  if (name == "noise") return Kind::noise;
  if (name == "fractal") return Kind::fractal;
  if (name == "photo") return Kind::photo;
  return std::nullopt;
}

// bgr must hold kWidth * kHeight * 3 = 230400 bytes; its size is not checked.
void render(Kind kind, int frame, std::uint32_t& noise_state, std::span<std::uint8_t> bgr) {
  std::size_t at = 0;
  for (int y = 0; y < kHeight; ++y) {
    for (int x = 0; x < kWidth; ++x) {
      Rgb c{};
      switch (kind) {
        case Kind::flat: c = flat_pixel(x, y, frame); break;
        case Kind::smooth: c = smooth_pixel(x, y, frame); break;
        case Kind::noise: c = noise_pixel(noise_state); break;
        case Kind::fractal: c = fractal_pixel(x, y, frame); break;
        case Kind::photo: c = photo_pixel(x, y, frame); break;
      }
      bgr[at++] = c.b;
      bgr[at++] = c.g;
      bgr[at++] = c.r;
    }
  }
}

std::vector<std::array<std::uint8_t, 3>> palette_332() {
  // Index bits: red 7-5, green 4-2, blue 1-0.
  std::vector<std::array<std::uint8_t, 3>> palette(256);
  // Two blue bits times 85 reach 255, but three bits times 36 reach only 252, so index 255 is very
  // slightly blue.
  for (int i = 0; i < 256; ++i)
    palette[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>((i & 3) * 85),
                                            static_cast<std::uint8_t>((i >> 2 & 7) * 36),
                                            static_cast<std::uint8_t>((i >> 5) * 36)};
  return palette;
}

// The size of indices sets the pixel count, and bgr needs three bytes for each. Low bits are cut
// off, not rounded: red 40, green 90, blue 200 gives 32 + 8 + 3 = 43, which the palette shows as
// 36, 72, 255.
void to_palette_332(std::span<const std::uint8_t> bgr, std::span<std::uint8_t> indices) {
  for (std::size_t i = 0; i < indices.size(); ++i)
    indices[i] = static_cast<std::uint8_t>((bgr[3 * i + 2] >> 5) << 5 | (bgr[3 * i + 1] >> 5) << 2 |
                                           bgr[3 * i] >> 6);
}

}  // namespace samples
