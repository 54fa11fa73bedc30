// The reuse weights: the weight a pixel of the frame about to be coded gets
// from the frames after it, on fixtures whose first-pass codings are known
// (every neighbour of a pixel lies more than the first pass's tolerance
// away, so a pixel copies only its own place in the frame before, or the
// colour it shares).
#include "rate/reuse_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "coder/rd_coder.h"

namespace {

using qmx::Rgb888;
constexpr int kW = 16, kH = 8;
constexpr std::size_t kN = kW * kH;
constexpr std::uint16_t kOne = qmx::kRdWeightOne;

// No two neighbours within two levels of each other on all components;
// `red` is added to every red value.
std::vector<Rgb888> pattern(int red = 0) {
  std::vector<Rgb888> out;
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      out.push_back({static_cast<std::uint8_t>(((3 * x + 5 * y) % 30) * 8 + red),
                     static_cast<std::uint8_t>(((7 * x + 3 * y) % 64) * 4), static_cast<std::uint8_t>(x * 8)});
  return out;
}

std::vector<std::uint16_t> weights_of(const std::vector<std::vector<Rgb888>>& frames,
                                      const qmx::ReuseSettings& settings = {}) {
  std::vector<std::span<const Rgb888>> window(frames.begin(), frames.end());
  std::vector<std::uint16_t> weights(kN, 0);
  qmx::ReuseWork work;
  EXPECT_TRUE(qmx::reuse_weights({}, window, kW, kH, weights, work, settings));
  return weights;
}

TEST(ReuseWeights, EachPixelWeighsWhatLaterFramesTakeOfIt) {
  const std::vector<Rgb888> still = pattern();
  // Flat in the next frame but for the colour its first pixel had.
  std::vector<Rgb888> flat(kN, still[0]);
  struct Case {
    const char* what;
    std::vector<std::vector<Rgb888>> frames;
    qmx::ReuseSettings settings;
    std::uint16_t first, others;  // the weights of pixel 0 and of every other pixel
  };
  const Case cases[] = {
      // Nothing ahead: every weight is one.
      {"alone", {still}, {}, kOne, kOne},
      // Four still frames ahead: each frame copies the one before and is
      // copied by the rest, 1 + 4.
      {"still", {still, still, still, still, still}, {}, 5 * kOne, 5 * kOne},
      // A cut: nothing of the frame is copied.
      {"cut", {still, std::vector<Rgb888>(kN, Rgb888{255, 255, 255})}, {}, kOne, kOne},
      // Copied at a difference of 8 in red: 16 / (16 + 64) of the weight.
      {"similar", {still, pattern(8)}, {}, static_cast<std::uint16_t>(std::lround(1.2 * kOne)),
       static_cast<std::uint16_t>(std::lround(1.2 * kOne))},
      // Every pixel of the next frame shows the first pixel: the weight
      // stops at the largest.
      {"shared", {still, flat}, {}, qmx::kRdMaxWeight, kOne},
      {"shared, smaller top", {still, flat}, {1, 16, 8}, 8 * kOne, kOne},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint16_t> weights = weights_of(c.frames, c.settings);
    EXPECT_EQ(weights[0], c.first) << c.what;
    std::size_t others = 0;
    for (std::size_t i = 1; i < kN; ++i) others += weights[i] == c.others ? 1 : 0;
    EXPECT_EQ(others, kN - 1) << c.what;
  }
}

TEST(ReuseWeights, ArgumentsOutOfRangeAreRefused) {
  const std::vector<Rgb888> still = pattern();
  const std::vector<Rgb888> short_frame(kN - 1);
  std::vector<std::uint16_t> weights(kN, 7);
  qmx::ReuseWork work;
  const std::vector<std::span<const Rgb888>> no_frames;
  const std::vector<std::span<const Rgb888>> short_ahead = {still, short_frame};
  const std::vector<std::span<const Rgb888>> good = {still, still};
  EXPECT_FALSE(qmx::reuse_weights({}, no_frames, kW, kH, weights, work));
  EXPECT_FALSE(qmx::reuse_weights({}, short_ahead, kW, kH, weights, work));
  EXPECT_FALSE(qmx::reuse_weights({}, good, kW, kH, std::span(weights).first(kN - 1), work));
  EXPECT_FALSE(qmx::reuse_weights({}, good, 0, kH, weights, work));
  EXPECT_FALSE(qmx::reuse_weights({}, good, 321, 1, weights, work));
  EXPECT_EQ(weights, std::vector<std::uint16_t>(kN, 7));
}

}  // namespace
