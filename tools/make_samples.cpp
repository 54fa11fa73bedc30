// Makes a numbered 320 x 240 test series of the project's own, in 24-bit
// (rgb_N.BMP) and 8-bit palette (pal_N.BMP) form, so that the converter
// can be run and measured without outside files.
//
//   make_samples DIR [--frames N] [--kind flat|smooth|noise|fractal|photo]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "image/bmp_writer.h"
#include "sample_pictures.h"

namespace {

int usage() {
  std::fputs("usage: make_samples DIR [--frames N] [--kind flat|smooth|noise|fractal|photo]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string dir = argv[1];
  int frames = 60;
  samples::Kind kind = samples::Kind::flat;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--frames" && i + 1 < argc) {
      frames = std::atoi(argv[++i]);
    } else if (arg == "--kind" && i + 1 < argc) {
      const auto parsed = samples::parse_kind(argv[++i]);
      if (!parsed) return usage();
      kind = *parsed;
    } else {
      return usage();
    }
  }
  if (frames < 1) return usage();

  const auto palette = samples::palette_332();
  std::uint32_t noise_state = 2463534242u;
  std::vector<std::uint8_t> bgr(samples::kWidth * samples::kHeight * 3);
  std::vector<std::uint8_t> indices(samples::kWidth * samples::kHeight);
  for (int frame = 0; frame < frames; ++frame) {
    samples::render(kind, frame, noise_state, bgr);
    samples::to_palette_332(bgr, indices);
    const std::string number = std::to_string(frame);
    if (!qmx::replace_file(dir + "/rgb_" + number + ".BMP", qmx::encode_bmp24(samples::kWidth, samples::kHeight, bgr)) ||
        !qmx::replace_file(dir + "/pal_" + number + ".BMP",
                    qmx::encode_bmp8(samples::kWidth, samples::kHeight, indices, palette))) {
      std::fprintf(stderr, "make_samples: cannot write into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}
