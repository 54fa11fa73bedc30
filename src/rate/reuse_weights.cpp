#include "rate/reuse_weights.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "coder/rd_coder.h"
#include "rate/quality_control.h"
#include "stream/stream_format.h"

namespace qmx {
namespace {

ReuseFrame& chain_frame(ReuseWork& work, std::size_t k) {
  return work.chain[(work.chain_first + k) % work.chain.size()];
}

}  // namespace

void code_chain_frame(std::span<const Rgb565> before, std::span<const Rgb888> source, std::span<const Rgb888> earlier,
                      int width, int height, std::span<Rgb565> picture, ReuseLinks& links,
                      std::span<std::uint8_t> codes, std::span<Rgb565> literals, CodeRowGate* gate,
                      const ReuseSettings& settings) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  for (std::size_t i = 0; i < n; ++i) picture[i] = pack_rgb565(source[i].red, source[i].green, source[i].blue);
  if (!choose_codes(before, picture.first(n), width, height, settings.first_pass_tolerance, codes.first(n), literals,
                    gate)
           .ok() ||
      earlier.empty())
    return;
  links.ancestor.resize(n);
  links.share.resize(n);
  const float s = static_cast<float>(settings.similarity);
  // Each code's offset to the pixel it copies, and whether that lies in
  // the frame before.
  std::array<std::ptrdiff_t, kCodeCount> offset{};
  std::array<bool, kCodeCount> from_previous{};
  for (std::size_t code = 0; code < kCodeCount; ++code) {
    const PredictorEntry& e = kPredictorTable[code];
    offset[code] = e.dx + static_cast<std::ptrdiff_t>(e.dy) * width;
    from_previous[code] = e.from_previous != 0;
  }
  std::int32_t* const ancestor = links.ancestor.data();
  float* const share = links.share.data();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t code = codes[i];
    const std::size_t from = i + static_cast<std::size_t>(offset[code]);
    if (code == kLiteralCode) {
      ancestor[i] = static_cast<std::int32_t>(n);
      share[i] = 0;
    } else if (!from_previous[code]) {
      // In-frame copies point back in raster order, at pixels already seen.
      ancestor[i] = ancestor[from];
      share[i] = share[from];
    } else {
      const Rgb888 a = source[i];
      const Rgb888 b = earlier[from];
      const int dr = a.red - b.red;
      const int dg = a.green - b.green;
      const int db = a.blue - b.blue;
      ancestor[i] = static_cast<std::int32_t>(from);
      share[i] = s / (s + static_cast<float>(dr * dr + dg * dg + db * db));
    }
  }
}

namespace {

// Codes window frame k by the first pass against the chain's frame k - 1
// (or `previous` for the chain's first) and, when it has a frame before in
// the window, records where each pixel's value comes from there.
void add_to_chain(ReuseWork& work, std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window,
                  std::size_t k, int width, int height, const ReuseSettings& settings) {
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ReuseFrame& frame = chain_frame(work, k);
  frame.source.assign(window[k].begin(), window[k].begin() + static_cast<std::ptrdiff_t>(n));
  const std::span<const Rgb565> before = k == 0 ? previous : std::span<const Rgb565>(chain_frame(work, k - 1).picture);
  frame.picture.resize(n);
  code_chain_frame(before, window[k], k == 0 ? std::span<const Rgb888>() : window[k - 1], width, height,
                   frame.picture, frame.links, work.codes, work.literals, nullptr, settings);
}

// The weights and, where `targets` is not empty, the targets: back from the
// window's last frame, each pixel passes what it was passed, and itself,
// to the pixel of the frame before whose value it shows, at its share.
void propagate(std::span<const std::span<const Rgb888>> window, std::size_t n, std::span<std::uint16_t> weights,
               std::span<Rgb888> targets, ReuseWork& work, const ReuseSettings& settings) {
  const std::size_t frames = window.size();
  const float top = static_cast<float>(std::clamp(settings.max_weight, 1.0, 64.0));
  if (targets.empty()) {
    std::vector<const ReuseLinks*> after;
    for (std::size_t k = 1; k < frames; ++k) after.push_back(&chain_frame(work, k).links);
    weights_from_links(after, n, weights, work.future, work.earlier, settings);
    return;
  }
  // With the targets: beside each weight, the weighted sum of the sources
  // of the pixels that show the value.
  work.future4.assign(n + 1, {});
  work.earlier4.resize(n + 1);
  for (std::size_t k = frames - 1; k >= 1; --k) {
    const ReuseFrame& frame = chain_frame(work, k);
    std::fill_n(work.earlier4.begin(), n + 1, ReuseSum{});
    const std::int32_t* const ancestor = frame.links.ancestor.data();
    const float* const share = frame.links.share.data();
    const Rgb888* const source = window[k].data();
    ReuseSum* const earlier = work.earlier4.data();
    const ReuseSum* const future = work.future4.data();
    for (std::size_t i = 0; i < n; ++i) {
      const float a = share[i];
      ReuseSum& to = earlier[ancestor[i]];
      to.weight += a * (1.0f + future[i].weight);
      to.red += a * (static_cast<float>(source[i].red) + future[i].red);
      to.green += a * (static_cast<float>(source[i].green) + future[i].green);
      to.blue += a * (static_cast<float>(source[i].blue) + future[i].blue);
    }
    std::swap(work.future4, work.earlier4);
  }
  const Rgb888* const own = window[0].data();
  const float pull = static_cast<float>(std::clamp(settings.target_pull, 0.0, 1.0));
  const auto mean = [pull](float own_value, float sum, float total) {
    const float m = own_value + pull * (sum / total - own_value);
    return static_cast<std::uint8_t>(std::clamp(m + 0.5f, 0.0f, 255.0f));
  };
  for (std::size_t i = 0; i < n; ++i) {
    const ReuseSum& f = work.future4[i];
    const float total = 1.0f + f.weight;
    weights[i] = static_cast<std::uint16_t>(std::clamp(total, 1.0f, top) * kRdWeightOne + 0.5f);
    targets[i] = {mean(own[i].red, static_cast<float>(own[i].red) + f.red, total),
                  mean(own[i].green, static_cast<float>(own[i].green) + f.green, total),
                  mean(own[i].blue, static_cast<float>(own[i].blue) + f.blue, total)};
  }
}

bool weigh(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width, int height,
           std::span<std::uint16_t> weights, std::span<Rgb888> targets, ReuseWork& work,
           const ReuseSettings& settings) {
  if (width < 1 || width > kMaxWidth || height < 1 || height > kMaxHeight || window.empty()) return false;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (weights.size() < n || (!targets.empty() && targets.size() < n) || (!previous.empty() && previous.size() < n))
    return false;
  for (const std::span<const Rgb888> source : window)
    if (source.size() < n) return false;
  const std::size_t frames = window.size();

  // The chain goes on from the frame it holds that this window starts with
  // (the caller moved on by one frame, or by more where it coded frames
  // without weights), all the frames both hold being the same; else it
  // starts here.
  std::size_t skip = 0;
  if (work.width == width && work.height == height && work.tolerance == settings.first_pass_tolerance &&
      work.similarity == settings.similarity) {
    for (std::size_t j = 1; j < work.chain_count && skip == 0; ++j) {
      bool same = true;
      for (std::size_t k = 0; j + k < work.chain_count && k < frames && same; ++k)
        same = repeats_previous(window[k].first(n), chain_frame(work, j + k).source);
      if (same) skip = j;
    }
  }
  if (skip > 0) {
    work.chain_first = (work.chain_first + skip) % work.chain.size();
    work.chain_count -= skip;
  } else {
    work.chain_first = 0;
    work.chain_count = 0;
  }
  if (work.chain.size() < frames) {
    // Grown only where it starts again or at the ring's first slot, so that
    // the frames kept stay in order.
    if (work.chain_first != 0) {
      std::rotate(work.chain.begin(), work.chain.begin() + static_cast<std::ptrdiff_t>(work.chain_first),
                  work.chain.end());
      work.chain_first = 0;
    }
    work.chain.resize(frames);
  }
  work.width = width;
  work.height = height;
  work.tolerance = settings.first_pass_tolerance;
  work.similarity = settings.similarity;
  work.codes.resize(n);
  work.literals.resize(n);
  for (std::size_t k = work.chain_count; k < frames; ++k) {
    add_to_chain(work, previous, window, k, width, height, settings);
    work.chain_count = k + 1;
  }
  // Frames of the chain past a shorter window are dropped.
  work.chain_count = std::min(work.chain_count, frames);
  if (frames < 2) work.chain_count = 0;

  if (frames == 1) {
    std::fill_n(weights.begin(), n, kRdWeightOne);
    if (!targets.empty()) std::copy_n(window[0].begin(), n, targets.begin());
    return true;
  }
  propagate(window, n, weights, targets, work, settings);
  return true;
}

}  // namespace

// The weights alone: back from the last links, each pixel passes what it
// was passed, and itself, to the pixel of the frame before whose value it
// shows, at its share.
void weights_from_links(std::span<const ReuseLinks* const> after, std::size_t n, std::span<std::uint16_t> weights,
                        std::vector<float>& future_buffer, std::vector<float>& earlier_buffer,
                        const ReuseSettings& settings) {
  const float top = static_cast<float>(std::clamp(settings.max_weight, 1.0, 64.0));
  future_buffer.assign(n + 1, 0.0f);
  earlier_buffer.resize(n + 1);
  for (std::size_t k = after.size(); k >= 1; --k) {
    const ReuseLinks& links = *after[k - 1];
    std::fill_n(earlier_buffer.begin(), n + 1, 0.0f);
    const std::int32_t* const ancestor = links.ancestor.data();
    const float* const share = links.share.data();
    float* const earlier = earlier_buffer.data();
    const float* const future = future_buffer.data();
    // Runs of pixels that show one pixel's value are summed before the
    // store: adding to one place pixel after pixel would wait on memory.
    std::int32_t to = ancestor[0];
    float sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (ancestor[i] != to) {
        earlier[to] += sum;
        to = ancestor[i];
        sum = 0;
      }
      sum += share[i] * (1.0f + future[i]);
    }
    earlier[to] += sum;
    std::swap(future_buffer, earlier_buffer);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const float weight = std::clamp(1.0f + future_buffer[i], 1.0f, top);
    weights[i] = static_cast<std::uint16_t>(weight * kRdWeightOne + 0.5f);
  }
}

bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, ReuseWork& work, const ReuseSettings& settings) {
  return weigh(previous, window, width, height, weights, {}, work, settings);
}

bool reuse_weights(std::span<const Rgb565> previous, std::span<const std::span<const Rgb888>> window, int width,
                   int height, std::span<std::uint16_t> weights, std::span<Rgb888> targets, ReuseWork& work,
                   const ReuseSettings& settings) {
  return weigh(previous, window, width, height, weights, targets, work, settings);
}

}  // namespace qmx
