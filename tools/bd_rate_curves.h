// Bjøntegaard delta rate: how many more or fewer bytes one coder needs than
// another for the same PSNR, averaged over the PSNR range both reach.
// Standard library only, so that the measuring tool builds on its own.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace bd_rate {

struct Point {
  double bytes = 0;
  double psnr = 0;  // dB
};

enum class Fit {
  piecewise_linear,  // straight lines between the points: robust where points coincide
  cubic,             // the classic least-squares cubic through the points
};

// One curve as text: a "bytes psnr" pair per line; blank lines and lines
// starting with '#' are skipped. On a bad line, nothing and `error` says
// which line and why.
std::optional<std::vector<Point>> parse_curve(std::string_view text, std::string& error);

// The points that make a curve: sorted by PSNR, and only those that no
// other point beats (at least as high a PSNR for at most as many bytes), so
// that bytes rise strictly with PSNR. Of equal PSNRs the smallest bytes stay.
std::vector<Point> monotone_curve(std::span<const Point> points);

struct Delta {
  double percent = 0;  // bytes of B against A at equal PSNR, e.g. -50 for half
  double psnr_low = 0;
  double psnr_high = 0;
};

struct Outcome {
  std::optional<Delta> delta;
  std::string error;  // why there is no delta
};

// The BD-rate of curve `b` against curve `a`: log(bytes) as a function of
// PSNR for each, the mean difference over the overlapping PSNR range, as a
// ratio of bytes less one, in percent. Curves that meet at one PSNR only
// (psnr_low == psnr_high) give the difference there.
Outcome compare(std::span<const Point> a, std::span<const Point> b, Fit fit);

}  // namespace bd_rate
