#include "bd_rate_curves.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <limits>

namespace bd_rate {

namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r");
  return s.substr(first, last - first + 1);
}

// Reads one number from the front of `s` and drops it and the blanks after it.
std::optional<double> take_number(std::string_view& s) {
  double value = 0;
  const auto [end, status] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (status != std::errc() || end == s.data()) return std::nullopt;
  s = trim(s.substr(static_cast<std::size_t>(end - s.data())));
  return value;
}

// A curve as a function of PSNR, integrable over any part of its range.
struct Curve {
  std::vector<Point> points;            // for the piecewise-linear form
  std::vector<double> cubic;            // coefficients in (psnr - centre), lowest first
  double centre = 0;
};

// Least squares of log(bytes) against PSNR with a polynomial of degree at
// most 3 (fewer points: the polynomial through them all). The PSNRs are
// centred so that the normal equations stay well conditioned.
void fit_cubic(Curve& curve) {
  const auto& points = curve.points;
  const std::size_t terms = std::min<std::size_t>(4, points.size());
  double sum = 0;
  for (const Point& p : points) sum += p.psnr;
  curve.centre = sum / static_cast<double>(points.size());

  // The augmented normal equations [X'X | X'y].
  std::array<std::array<double, 5>, 4> system{};
  for (const Point& p : points) {
    const double x = p.psnr - curve.centre;
    const double y = std::log(p.bytes);
    std::array<double, 4> powers{1, x, x * x, x * x * x};
    for (std::size_t row = 0; row < terms; ++row) {
      for (std::size_t column = 0; column < terms; ++column) system[row][column] += powers[row] * powers[column];
      system[row][4] += powers[row] * y;
    }
  }
  // Gaussian elimination with partial pivoting.
  for (std::size_t pivot = 0; pivot < terms; ++pivot) {
    std::size_t best = pivot;
    for (std::size_t row = pivot + 1; row < terms; ++row)
      if (std::abs(system[row][pivot]) > std::abs(system[best][pivot])) best = row;
    std::swap(system[pivot], system[best]);
    for (std::size_t row = 0; row < terms; ++row) {
      if (row == pivot) continue;
      const double factor = system[row][pivot] / system[pivot][pivot];
      for (std::size_t column = pivot; column < terms; ++column) system[row][column] -= factor * system[pivot][column];
      system[row][4] -= factor * system[pivot][4];
    }
  }
  curve.cubic.assign(terms, 0);
  for (std::size_t term = 0; term < terms; ++term) curve.cubic[term] = system[term][4] / system[term][term];
}

double cubic_at(const Curve& curve, double psnr) {
  const double x = psnr - curve.centre;
  double total = 0;
  double power = 1;
  for (const double coefficient : curve.cubic) {
    total += coefficient * power;
    power *= x;
  }
  return total;
}

double integrate_cubic(const Curve& curve, double low, double high) {
  const auto antiderivative = [&](double psnr) {
    const double x = psnr - curve.centre;
    double total = 0;
    double power = x;
    for (std::size_t term = 0; term < curve.cubic.size(); ++term) {
      total += curve.cubic[term] * power / static_cast<double>(term + 1);
      power *= x;
    }
    return total;
  };
  return antiderivative(high) - antiderivative(low);
}

// log(bytes) on the straight lines through the points, at a PSNR within their range.
double linear_at(const Curve& curve, double psnr) {
  const auto& points = curve.points;
  std::size_t right = 1;
  while (right + 1 < points.size() && points[right].psnr < psnr) ++right;
  if (right >= points.size()) return std::log(points.front().bytes);  // a single point
  const Point& a = points[right - 1];
  const Point& b = points[right];
  const double share = (psnr - a.psnr) / (b.psnr - a.psnr);
  return std::log(a.bytes) + share * (std::log(b.bytes) - std::log(a.bytes));
}

// The exact integral of the straight lines through the points over [low, high].
double integrate_linear(const Curve& curve, double low, double high) {
  const auto& points = curve.points;
  double total = 0;
  for (std::size_t i = 0; i + 1 < points.size(); ++i) {
    const double from = std::max(low, points[i].psnr);
    const double to = std::min(high, points[i + 1].psnr);
    if (to > from) total += (to - from) * (linear_at(curve, from) + linear_at(curve, to)) / 2;
  }
  return total;
}

}  // namespace

std::optional<std::vector<Point>> parse_curve(std::string_view text, std::string& error) {
  std::vector<Point> points;
  int line_number = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++line_number;
    if (line.empty() || line.front() == '#') continue;
    const auto bytes = take_number(line);
    const auto psnr = bytes ? take_number(line) : std::nullopt;
    if (!psnr || !line.empty()) {
      error = "line " + std::to_string(line_number) + ": expected two numbers, \"bytes psnr\"";
      return std::nullopt;
    }
    if (!std::isfinite(*bytes) || *bytes <= 0 || !std::isfinite(*psnr)) {
      error = "line " + std::to_string(line_number) + ": bytes must be above 0 and the PSNR finite";
      return std::nullopt;
    }
    points.push_back({*bytes, *psnr});
  }
  return points;
}

std::vector<Point> monotone_curve(std::span<const Point> points) {
  std::vector<Point> sorted(points.begin(), points.end());
  // Highest PSNR first, and of equal PSNRs the fewest bytes first.
  std::sort(sorted.begin(), sorted.end(), [](const Point& x, const Point& y) {
    return x.psnr != y.psnr ? x.psnr > y.psnr : x.bytes < y.bytes;
  });
  std::vector<Point> kept;
  double fewest_bytes = std::numeric_limits<double>::infinity();
  for (const Point& p : sorted) {
    if (p.bytes >= fewest_bytes) continue;  // a higher PSNR costs no more
    kept.push_back(p);
    fewest_bytes = p.bytes;
  }
  std::reverse(kept.begin(), kept.end());
  return kept;
}

Outcome compare(std::span<const Point> a, std::span<const Point> b, Fit fit) {
  Curve curves[2] = {{monotone_curve(a), {}, 0}, {monotone_curve(b), {}, 0}};
  for (int i = 0; i < 2; ++i) {
    if (curves[i].points.empty()) return {std::nullopt, std::string(i == 0 ? "A" : "B") + " has no points"};
  }
  const double low = std::max(curves[0].points.front().psnr, curves[1].points.front().psnr);
  const double high = std::min(curves[0].points.back().psnr, curves[1].points.back().psnr);
  if (high < low) return {std::nullopt, "the two curves share no range of PSNR"};

  // Where the curves meet at one PSNR only (every setting of a flat picture
  // can give the same one), the figure is the gap in bytes there.
  double mean_log[2];
  for (int i = 0; i < 2; ++i) {
    if (fit == Fit::cubic) fit_cubic(curves[i]);
    if (high == low)
      mean_log[i] = fit == Fit::cubic ? cubic_at(curves[i], low) : linear_at(curves[i], low);
    else
      mean_log[i] = (fit == Fit::cubic ? integrate_cubic(curves[i], low, high) : integrate_linear(curves[i], low, high)) /
                    (high - low);
  }
  return {Delta{(std::exp(mean_log[1] - mean_log[0]) - 1) * 100, low, high}, {}};
}

}  // namespace bd_rate
