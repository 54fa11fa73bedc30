// The reuse weights: the weight a pixel of the frame about to be coded gets
// from the frames after it, on fixtures whose first-pass codings are known
// (every neighbour of a pixel lies more than the first pass's tolerance
// away, so a pixel copies only its own place in the frame before, or the
// colour it shares).
#include "rate/reuse_weights.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// The first pass's chain carried from window to window (each frame coded
// once) gives the weights of a pass made afresh for every window, on
// frames whose first-pass pictures do not depend on where the chain
// started; so does a run started again on the same work.
TEST(ReuseWeights, TheChainCarriedAcrossWindowsWeighsAsAFreshPass) {
  const std::vector<Rgb888> a = pattern();
  const std::vector<Rgb888> white(kN, Rgb888{255, 255, 255});
  // A cut to white and back, and a frame one red level off that copies
  // the frame before it.
  const std::vector<std::vector<Rgb888>> clip = {a, a, a, white, white, a, a, pattern(8), a, a};
  for (const std::size_t look_ahead : {std::size_t{4}, std::size_t{2}, std::size_t{7}}) {
    qmx::ReuseWork carried;
    for (int run = 0; run < 2; ++run) {
      for (std::size_t f = 0; f < clip.size(); ++f) {
        const std::size_t end = std::min(clip.size(), f + 1 + look_ahead);
        const std::vector<std::span<const Rgb888>> window(clip.begin() + static_cast<std::ptrdiff_t>(f),
                                                          clip.begin() + static_cast<std::ptrdiff_t>(end));
        std::vector<std::uint16_t> kept(kN), fresh(kN);
        qmx::ReuseWork once;
        ASSERT_TRUE(qmx::reuse_weights({}, window, kW, kH, kept, carried));
        ASSERT_TRUE(qmx::reuse_weights({}, window, kW, kH, fresh, once));
        EXPECT_EQ(kept, fresh) << "look-ahead " << look_ahead << ", run " << run << ", frame " << f;
      }
    }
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

// The chain kept frame by frame, with the weights made from its links,
// gives the weights of reuse_weights' windows moving on one frame at a
// time: on a clip that pans, holds still, cuts and has noise, started
// against black and against nothing.
TEST(ReuseWeights, WeightsFromTheChainsLinksAreTheWindowsWeights) {
  std::vector<std::vector<Rgb888>> clip;
  unsigned noise = 12345;
  for (int f = 0; f < 12; ++f) {
    std::vector<Rgb888> frame = pattern();
    std::rotate(frame.begin(), frame.begin() + (f < 6 ? f : 6), frame.end());  // pans, then holds
    if (f == 8) std::fill(frame.begin(), frame.end(), Rgb888{255, 255, 255});
    if (f >= 10)
      for (Rgb888& p : frame) {
        noise = noise * 1103515245u + 12345u;
        p.green = static_cast<std::uint8_t>(p.green ^ ((noise >> 16) & 7));
      }
    clip.push_back(std::move(frame));
  }
  const std::vector<qmx::Rgb565> black(kN, qmx::Rgb565{0});
  for (const bool from_black : {true, false}) {
    const std::span<const qmx::Rgb565> previous =
        from_black ? std::span<const qmx::Rgb565>(black) : std::span<const qmx::Rgb565>();
    constexpr std::size_t kAhead = 4;
    qmx::ReuseWork work;
    std::vector<std::vector<qmx::Rgb565>> pictures(clip.size(), std::vector<qmx::Rgb565>(kN));
    std::vector<qmx::ReuseLinks> links(clip.size());
    std::vector<std::uint8_t> codes(kN);
    std::vector<qmx::Rgb565> literals(kN);
    std::size_t chained = 0;
    std::vector<float> future, earlier;
    for (std::size_t f = 0; f + 1 < clip.size(); ++f) {
      const std::size_t end = std::min(clip.size(), f + 1 + kAhead);
      for (; chained < end; ++chained) {
        const bool first = chained == 0;
        qmx::code_chain_frame(first ? previous : std::span<const qmx::Rgb565>(pictures[chained - 1]), clip[chained],
                              first ? std::span<const Rgb888>() : std::span<const Rgb888>(clip[chained - 1]), kW, kH,
                              pictures[chained], links[chained], codes, literals);
      }
      const std::vector<std::span<const Rgb888>> window(clip.begin() + static_cast<std::ptrdiff_t>(f),
                                                        clip.begin() + static_cast<std::ptrdiff_t>(end));
      std::vector<std::uint16_t> expected(kN), got(kN);
      ASSERT_TRUE(qmx::reuse_weights(previous, window, kW, kH, expected, work));
      std::vector<const qmx::ReuseLinks*> after;
      for (std::size_t k = f + 1; k < end; ++k) after.push_back(&links[k]);
      qmx::weights_from_links(after, kN, got, future, earlier);
      EXPECT_EQ(got, expected) << "frame " << f << (from_black ? ", from black" : "");
    }
  }
}
