#include "rate/reuse_weights.h"

#include <algorithm>
#include <cmath>

#include "coder/rd_coder.h"
#include "stream/stream_format.h"

namespace qmx {

bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, ReuseWork& work, const ReuseSettings& settings) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight || window.empty()) return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (weights.size() < n || (!previous.empty() && previous.size() < n)) return false;
  for (const std::span<const Rgb888> source : window)
    if (source.size() < n) return false;
  const std::size_t frames = window.size();
  if (frames == 1) {
    std::fill_n(weights.begin(), n, kRdWeightOne);
    return true;
  }

  // The first pass: every frame of the window by the default coder, each
  // against the one before as that pass rebuilt it.
  work.pictures.resize(frames * n);
  work.codes.resize(frames * n);
  for (std::size_t k = 0; k < frames; ++k) {
    const std::span<Rgb565> picture(work.pictures.data() + k * n, n);
    for (std::size_t i = 0; i < n; ++i) picture[i] = pack_rgb565(window[k][i].red, window[k][i].green, window[k][i].blue);
    const std::span<const Rgb565> before =
        k == 0 ? previous : std::span<const Rgb565>(work.pictures.data() + (k - 1) * n, n);
    choose_codes(before, picture, width, height, settings.first_pass_tolerance,
                 std::span(work.codes.data() + k * n, n), work.literals);
  }

  // Back from the window's last frame, which passes nothing on.
  work.future.assign(n, 0.0f);
  work.total.resize(n);
  const float s = static_cast<float>(settings.similarity);
  for (std::size_t k = frames - 1; k >= 1; --k) {
    const std::uint8_t* const codes = work.codes.data() + k * n;
    const Rgb888* const source = window[k].data();
    const Rgb888* const earlier = window[k - 1].data();
    for (std::size_t i = 0; i < n; ++i) work.total[i] = 1.0f + work.future[i];
    // In-frame copies point back in raster order: gathered from the end,
    // each pixel's total holds all the pixels that show its value.
    for (std::size_t i = n; i-- > 0;) {
      const int code = codes[i];
      const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
      if (code == kLiteralCode || e.from_previous) continue;
      const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(i) + e.dx + static_cast<std::ptrdiff_t>(e.dy) * width;
      work.total[static_cast<std::size_t>(from)] += work.total[i];
    }
    std::fill(work.future.begin(), work.future.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const int code = codes[i];
      const PredictorEntry& e = kPredictorTable[static_cast<std::size_t>(code)];
      if (code == kLiteralCode || !e.from_previous) continue;
      const std::size_t from =
          static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + e.dx + static_cast<std::ptrdiff_t>(e.dy) * width);
      const int dr = source[i].red - earlier[from].red;
      const int dg = source[i].green - earlier[from].green;
      const int db = source[i].blue - earlier[from].blue;
      const float d2 = static_cast<float>(dr * dr + dg * dg + db * db);
      work.future[from] += s / (s + d2) * work.total[i];
    }
  }
  const float top = static_cast<float>(std::clamp(settings.max_weight, 1.0, 64.0));
  for (std::size_t i = 0; i < n; ++i) {
    const float weight = std::clamp(1.0f + work.future[i], 1.0f, top);
    weights[i] = static_cast<std::uint16_t>(std::lround(weight * kRdWeightOne));
  }
  return true;
}

}  // namespace qmx
