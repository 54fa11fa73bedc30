// Makes a numbered 320 x 240 test series of the project's own, in 24-bit
// (rgb_N.BMP) and 8-bit palette (pal_N.BMP) form, so that the converter
// can be run and measured without outside files.
//
//   make_samples DIR [--frames N] [--kind flat|smooth|noise|fractal]
//
// flat:    solid shapes moving over a plain background (cartoon-like)
// smooth:  a smooth colour field drifting, like a slow camera pan
// noise:   a new random picture every frame
// fractal: a zoom into a fractal, structured detail everywhere
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "image/bmp_writer.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Rgb {
  std::uint8_t r, g, b;
};

enum class Kind { flat, smooth, noise, fractal };

Rgb flat_pixel(int x, int y, int frame) {
  // Background with a slowly moving horizon, a bouncing ball and a box.
  Rgb c = y < 150 + static_cast<int>(10 * std::sin(frame * 0.1)) ? Rgb{40, 90, 200} : Rgb{30, 140, 60};
  const int ball_x = 40 + (frame * 7) % 240;
  const int ball_y = 60 + static_cast<int>(50 * std::fabs(std::sin(frame * 0.15)));
  const int dx = x - ball_x;
  const int dy = y - ball_y;
  if (dx * dx + dy * dy < 400) c = {230, 60, 40};
  const int box_x = 300 - (frame * 3) % 320;
  if (x >= box_x && x < box_x + 40 && y >= 170 && y < 210) c = {250, 220, 30};
  if ((x / 16 + frame / 4) % 20 == 0 && y < 12) c = {255, 255, 255};
  return c;
}

Rgb smooth_pixel(int x, int y, int frame) {
  const double u = (x + frame * 1.5) / 60.0;
  const double v = (y + frame * 0.7) / 45.0;
  const auto channel = [](double t) { return static_cast<std::uint8_t>(127.5 + 127.5 * std::sin(t)); };
  return {channel(u + std::sin(v)), channel(v * 1.3 + 2.0), channel(u * 0.7 - v * 0.5 + 4.0)};
}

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
    const double t = zx * zx - zy * zy + cx;
    zy = 2.0 * zx * zy + cy;
    zx = t;
  }
  if (i == 200) return {0, 0, 0};
  return {static_cast<std::uint8_t>(i * 9), static_cast<std::uint8_t>(i * 5), static_cast<std::uint8_t>(255 - i * 3)};
}

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

int usage() {
  std::fputs("usage: make_samples DIR [--frames N] [--kind flat|smooth|noise|fractal]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  int frames = 60;
  Kind kind = Kind::flat;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (arg == "--kind" && i + 1 < argc) {
      const std::string_view name = argv[++i];
      if (name == "flat") kind = Kind::flat;
      else if (name == "smooth") kind = Kind::smooth;
      else if (name == "noise") kind = Kind::noise;
      else if (name == "fractal") kind = Kind::fractal;
      else return usage();
    } else {
      return usage();
    }
  }
  if (frames < 1) return usage();

  // The 8-bit files use a 3-3-2 palette: 8 reds, 8 greens, 4 blues.
  std::vector<std::array<std::uint8_t, 3>> palette(256);
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<std::uint8_t>((i & 3) * 85), static_cast<std::uint8_t>((i >> 2 & 7) * 36),
                  static_cast<std::uint8_t>((i >> 5) * 36)};

  std::uint32_t noise_state = 2463534242u;
  std::vector<std::uint8_t> bgr(kWidth * kHeight * 3);
  std::vector<std::uint8_t> indices(kWidth * kHeight);
  for (int frame = 0; frame < frames; ++frame) {
    for (int y = 0; y < kHeight; ++y) {
      for (int x = 0; x < kWidth; ++x) {
        Rgb c{};
        switch (kind) {
          case Kind::flat: c = flat_pixel(x, y, frame); break;
          case Kind::smooth: c = smooth_pixel(x, y, frame); break;
          case Kind::noise: c = noise_pixel(noise_state); break;
          case Kind::fractal: c = fractal_pixel(x, y, frame); break;
        }
        const std::size_t i = static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x);
        bgr[3 * i] = c.b;
        bgr[3 * i + 1] = c.g;
        bgr[3 * i + 2] = c.r;
        indices[i] = static_cast<std::uint8_t>((c.r >> 5) << 5 | (c.g >> 5) << 2 | c.b >> 6);
      }
    }
    const std::string number = std::to_string(frame);
    if (!write_file(dir + "/rgb_" + number + ".BMP", qmx::encode_bmp24(kWidth, kHeight, bgr)) ||
        !write_file(dir + "/pal_" + number + ".BMP", qmx::encode_bmp8(kWidth, kHeight, indices, palette))) {
      std::fprintf(stderr, "make_samples: cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
