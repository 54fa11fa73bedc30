#include "coder/picture_measure.h"

#include <cmath>
#include <limits>

namespace qmx {

namespace {

// One pixel's squared error, shown against its 8-bit source.
std::uint64_t pixel_error(Rgb565 picture, Rgb888 source) {
  const Rgb888 shown = widen_rgb565(picture);
  const int r = shown.red - source.red;
  const int g = shown.green - source.green;
  const int b = shown.blue - source.blue;
  return static_cast<std::uint64_t>(r * r + g * g + b * b);
}

// The squared error summed over pixels, each pixel's at weight_of(i).
template <class WeightOf>
std::uint64_t weighed_error(std::span<const Rgb565> picture, std::span<const Rgb888> source, WeightOf weight_of) {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < picture.size(); ++i) total += weight_of(i) * pixel_error(picture[i], source[i]);
  return total;
}

}  // namespace

std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source) {
  return weighed_error(picture, source, [](std::size_t) { return std::uint64_t{1}; });
}

std::uint64_t squared_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                               std::span<const std::uint16_t> weights) {
  return weighed_error(picture, source, [weights](std::size_t i) { return std::uint64_t{weights[i]}; });
}

PlainAndWeightedError plain_and_weighted_error_of(std::span<const Rgb565> picture, std::span<const Rgb888> source,
                                                  std::span<const std::uint16_t> weights) {
  PlainAndWeightedError total;
  for (std::size_t i = 0; i < picture.size(); ++i) {
    const std::uint64_t error = pixel_error(picture[i], source[i]);
    total.plain += error;
    total.weighted += weights[i] * error;
  }
  return total;
}

double psnr_of(std::uint64_t squared_error, std::uint64_t pixel_count) {
  if (squared_error == 0 || pixel_count == 0) return std::numeric_limits<double>::infinity();
  const double mse = static_cast<double>(squared_error) / (3.0 * static_cast<double>(pixel_count));
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace qmx
