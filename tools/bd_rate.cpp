// Prints the BD-rate of curve B against curve A: how many percent more (or,
// negative, fewer) bytes B needs for the same PSNR, over the PSNR range both
// curves reach, and that range.
//
//   bd_rate [--cubic] A B
//
// A and B are text files of one "bytes psnr" pair per line (blank lines and
// '#' comments skipped), one line per stream of a sweep, in any order.
// Without --cubic log(bytes) is interpolated linearly between the points;
// --cubic fits the classic least-squares cubic instead. Curves that meet at
// one PSNR only (all the settings of a flat picture can give the same one)
// give the difference in bytes there, "at PSNR x dB only". Exit status 0 with
// the figure, 1 when there is none (unreadable file, bad line, curves that
// share no PSNR range), 2 after the usage line.
#include <cstdio>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "bd_rate_curves.h"

namespace {

int usage() {
  std::fputs("usage: bd_rate [--cubic] A B   (files of \"bytes psnr\" lines)\n", stderr);
  return 2;
}

std::optional<std::vector<bd_rate::Point>> read_curve(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "bd_rate: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::string error;
  auto points = bd_rate::parse_curve(text, error);
  if (!points) std::fprintf(stderr, "bd_rate: %s: %s\n", path.c_str(), error.c_str());
  return points;
}

}  // namespace

int main(int argc, char** argv) {
  bd_rate::Fit fit = bd_rate::Fit::piecewise_linear;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--cubic")
      fit = bd_rate::Fit::cubic;
    else if (arg.size() > 1 && arg.front() == '-')
      return usage();
    else
      files.emplace_back(arg);
  }
  if (files.size() != 2) return usage();

  const auto a = read_curve(files[0]);
  const auto b = read_curve(files[1]);
  if (!a || !b) return 1;
  const bd_rate::Outcome outcome = bd_rate::compare(*a, *b, fit);
  if (!outcome.delta) {
    std::fprintf(stderr, "bd_rate: no BD-rate: %s\n", outcome.error.c_str());
    return 1;
  }
  const bd_rate::Delta& delta = *outcome.delta;
  const char* fit_name = fit == bd_rate::Fit::cubic ? "cubic fit" : "piecewise-linear";
  if (delta.psnr_low == delta.psnr_high)
    std::printf("BD-rate %+.2f%% at PSNR %.2f dB only (%s)\n", delta.percent, delta.psnr_low, fit_name);
  else
    std::printf("BD-rate %+.2f%% over PSNR %.2f to %.2f dB (%s)\n", delta.percent, delta.psnr_low, delta.psnr_high,
                fit_name);
  return 0;
}
