// The one vector dispatch: the names QMX_VECTOR_LEVEL takes, the clamp to
// what the machine has, that the variable reaches the process, and that
// every routine with vector twins gives the plain twin's result at every
// level this machine has.
#include "common/vector_level.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "coder/block_masks.h"
#include "coder/coder_core.h"
#include "coder/picture_measure.h"
#include "common/frame.h"
#include "image/bmp_reader.h"
#include "image/bmp_writer.h"
#include "stream/payload.h"

namespace {

using qmx::Rgb565;
using qmx::VectorLevel;

TEST(VectorLevel, ForcedLevelIsNamedAndLoweredToTheMachines) {
  struct Case {
    const char* forced;
    VectorLevel machine;
    VectorLevel expected;
  };
  const Case cases[] = {
      {nullptr, VectorLevel::avx2, VectorLevel::avx2},
      {"portable", VectorLevel::avx512, VectorLevel::portable},
      {"sse2", VectorLevel::avx2, VectorLevel::sse2},
      {"ssse3", VectorLevel::avx2, VectorLevel::ssse3},
      {"avx2", VectorLevel::avx512, VectorLevel::avx2},
      {"avx512", VectorLevel::avx512, VectorLevel::avx512},
      {"avx512", VectorLevel::sse2, VectorLevel::sse2},     // above the machine: its best
      {"avx2", VectorLevel::portable, VectorLevel::portable},
      {"AVX2", VectorLevel::avx2, VectorLevel::avx2},       // unknown names change nothing
      {"", VectorLevel::sse2, VectorLevel::sse2},
      {"sse", VectorLevel::avx2, VectorLevel::avx2},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qmx::starting_vector_level(c.forced, c.machine), c.expected) << (c.forced ? c.forced : "(unset)");
}

TEST(VectorLevel, SetLevelIsLoweredToTheMachinesAndBoundsCanUse) {
  const VectorLevel before = qmx::vector_level();
  qmx::set_vector_level(VectorLevel::avx512);
  EXPECT_EQ(qmx::vector_level(), qmx::machine_vector_level());
  EXPECT_TRUE(qmx::can_use(qmx::machine_vector_level()));
  qmx::set_vector_level(VectorLevel::portable);
  EXPECT_EQ(qmx::vector_level(), VectorLevel::portable);
  EXPECT_TRUE(qmx::can_use(VectorLevel::portable));
  EXPECT_FALSE(qmx::can_use(VectorLevel::sse2));
  qmx::set_vector_level(before);
}

// Run by ctest once more with QMX_VECTOR_LEVEL=portable (see
// tests/CMakeLists.txt).
TEST(VectorLevel, EnvironmentSetsTheStartingLevel) {
  const char* forced = std::getenv("QMX_VECTOR_LEVEL");
  EXPECT_EQ(qmx::vector_level(), qmx::starting_vector_level(forced, qmx::machine_vector_level()));
  if (forced != nullptr && std::string_view(forced) == "portable") {
    EXPECT_EQ(qmx::vector_level(), VectorLevel::portable);
  }
}

// `run()` at every level this machine has gives what it gives at the
// portable level, where only the plain twins run.
template <typename Run>
void expect_same_at_every_level(const std::string& routine, Run run) {
  const VectorLevel before = qmx::vector_level();
  qmx::set_vector_level(VectorLevel::portable);
  const auto plain = run();
  for (int level = 1; level <= static_cast<int>(qmx::machine_vector_level()); ++level) {
    qmx::set_vector_level(static_cast<VectorLevel>(level));
    EXPECT_EQ(run(), plain) << routine << " at level " << level;
  }
  qmx::set_vector_level(before);
}

// A frame whose runs break at every lane of a block: stretches of 1 to 24
// pixels, each copying one neighbour (left, upper, upper-left or in the
// previous frame) nudged by up to 0 to 3 levels per component, or new
// pixels.
std::vector<Rgb565> stretches(std::mt19937& random, const std::vector<Rgb565>& previous, int w, int h) {
  std::vector<Rgb565> frame(static_cast<std::size_t>(w) * static_cast<std::size_t>(h));
  std::uniform_int_distribution<int> length(1, 24);
  std::uniform_int_distribution<int> kind(0, 4);
  std::uniform_int_distribution<int> amplitude(0, 3);
  std::uniform_int_distribution<int> any(0, 0xFFFF);
  const std::size_t up = static_cast<std::size_t>(w);
  int source = 4;
  int nudge = 0;
  int left_in_stretch = 0;
  for (std::size_t i = 0; i < frame.size(); ++i) {
    if (left_in_stretch-- == 0) {
      left_in_stretch = length(random) - 1;
      source = kind(random);
      nudge = amplitude(random);
    }
    const std::size_t from[] = {i - 1, i - up, i - up - 1};
    const bool has_source = source < 3 ? i > up : source == 3 && !previous.empty();
    if (!has_source) {
      frame[i] = static_cast<Rgb565>(any(random));
      continue;
    }
    const qmx::Components c = qmx::unpack_rgb565(source < 3 ? frame[from[source]] : previous[i]);
    std::uniform_int_distribution<int> by(-nudge, nudge);
    frame[i] = static_cast<Rgb565>(std::clamp(c.red + by(random), 0, 31) << 11 |
                                   std::clamp(c.green + by(random), 0, 63) << 5 | std::clamp(c.blue + by(random), 0, 31));
  }
  return frame;
}

// Wide enough for a few blocks of the widest vectors in every row.
constexpr int kW = 80;
constexpr int kH = 9;

struct FramePair {
  std::vector<Rgb565> previous;  // empty for the first frame
  std::vector<Rgb565> current;
};

std::vector<FramePair> frame_pairs() {
  std::mt19937 random(2024);
  const std::vector<Rgb565> first = stretches(random, {}, kW, kH);
  return {{{}, first}, {first, stretches(random, first, kW, kH)}};
}

constexpr int kTolerances[] = {0, 1, 2, 63};

TEST(VectorTwins, EveryLevelGivesThePlainResult) {
  using namespace qmx::coder_core;
  for (const FramePair& pair : frame_pairs()) {
    const std::string with = pair.previous.empty() ? " without a previous frame" : " with a previous frame";
    for (const int tolerance : kTolerances) {
      const std::string where = with + ", tolerance " + std::to_string(tolerance);
      // The run follower from every interior pixel, for every code, over the
      // rest of the row's interior: the lengths, and the values a run writes.
      expect_same_at_every_level("follow_run" + where, [&] {
        std::vector<Rgb565> work = pair.current;
        CoderState s = start_frame(pair.previous, work, kW, kH, tolerance);
        std::vector<std::size_t> out;
        for (int y = 2; y <= kH - 2; ++y) {
          for (int x = 2; x <= kW - 2; ++x) {
            const std::size_t at = static_cast<std::size_t>(y * kW + x);
            CoderState here = s;
            advance(here, at);
            const std::size_t limit = static_cast<std::size_t>(kW - 1 - x);
            for (int i = 0; i < s.search_count; ++i) {
              const int code = s.search[i];
              const std::size_t length = follow_run<false>(here, code, limit);
              out.push_back(length);
              if (length > 0) out.push_back(follow_run<false, true>(here, code, limit));
              const std::size_t applied = follow_run<true>(here, code, limit);
              out.push_back(applied);
              for (std::size_t k = at; k < at + applied; ++k) {
                out.push_back(work[k]);
                work[k] = pair.current[k];
              }
            }
          }
        }
        return out;
      });
      // The fitting codes of every interior pixel.
      expect_same_at_every_level("interior_fit_mask" + where, [&] {
        std::vector<Rgb565> work = pair.current;
        CoderState s = start_frame(pair.previous, work, kW, kH, tolerance);
        std::vector<unsigned> out;
        for (int y = 2; y <= kH - 2; ++y) {
          for (int x = 2; x <= kW - 2; ++x) {
            CoderState here = s;
            advance(here, static_cast<std::size_t>(y * kW + x));
            out.push_back(interior_fit_mask(here));
          }
        }
        return out;
      });
      // The block pass over stretches of every length from the first
      // interior pixel, and over the rest of the row from every one.
      expect_same_at_every_level("block_fit_masks" + where, [&] {
        std::vector<std::uint16_t> out;
        std::vector<std::uint16_t> masks(kW);
        for (int y = 2; y <= kH - 2; ++y) {
          const auto pass_at = [&](int x) {
            const std::size_t at = static_cast<std::size_t>(y * kW + x);
            return qmx::BlockPass{pair.current.data() + at, pair.previous.empty() ? nullptr : pair.previous.data() + at,
                                  kW, tolerance};
          };
          for (std::size_t count = 0; count <= kW - 3; ++count) {
            qmx::block_fit_masks(pass_at(2), count, masks.data());
            out.insert(out.end(), masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(count));
          }
          for (int x = 3; x <= kW - 2; ++x) {
            const std::size_t count = static_cast<std::size_t>(kW - 1 - x);
            qmx::block_fit_masks(pass_at(x), count, masks.data());
            out.insert(out.end(), masks.begin(), masks.begin() + static_cast<std::ptrdiff_t>(count));
          }
        }
        return out;
      });
    }
  }

  // The run-length section of code sequences of many lengths, with runs
  // shorter than, as long as and longer than the longest run.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> code(0, 15);
  std::uniform_int_distribution<std::size_t> run(1, 40);
  for (const std::size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 33u, 500u}) {
    std::vector<std::uint8_t> codes;
    while (codes.size() < n) codes.resize(std::min(n, codes.size() + run(random)), static_cast<std::uint8_t>(code(random)));
    expect_same_at_every_level("pack_codes_runs of " + std::to_string(n) + " codes", [&] {
      std::vector<std::uint8_t> section(n + 1);
      section.resize(qmx::pack_codes_runs(codes, section));
      return section;
    });
  }

  // The BMP reader's row conversion, at widths on both sides of a block.
  std::uniform_int_distribution<int> byte(0, 255);
  for (const int w : {1, 7, 8, 9, 16, 23, 41}) {
    std::vector<std::uint8_t> bgr(static_cast<std::size_t>(w) * 3 * 2);
    for (std::uint8_t& b : bgr) b = static_cast<std::uint8_t>(byte(random));
    const std::vector<std::uint8_t> file = qmx::encode_bmp24(w, 2, bgr);
    expect_same_at_every_level("24-bit rows of width " + std::to_string(w), [&] {
      qmx::PaletteTable palette{};
      qmx::Frame frame;
      EXPECT_EQ(qmx::decode_bmp(file, palette, frame).status, qmx::BmpStatus::ok);
      return frame.pixels;
    });
  }

  // The plain and weighted error sums, at lengths on both sides of a
  // block, with any pixels and weights (the largest products too).
  for (const std::size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 500u}) {
    std::vector<Rgb565> picture(n);
    std::vector<qmx::Rgb888> source(n);
    std::vector<std::uint16_t> weights(n);
    std::uniform_int_distribution<int> any(0, 0xFFFF);
    for (std::size_t i = 0; i < n; ++i) {
      picture[i] = static_cast<Rgb565>(i % 5 == 0 ? 0xFFFF : any(random));
      source[i] = {static_cast<std::uint8_t>(i % 5 == 0 ? 0 : byte(random)), static_cast<std::uint8_t>(byte(random)),
                   static_cast<std::uint8_t>(byte(random))};
      weights[i] = static_cast<std::uint16_t>(i % 3 == 0 ? 0xFFFF : any(random));
    }
    expect_same_at_every_level("plain_and_weighted_error_of " + std::to_string(n) + " pixels", [&] {
      const qmx::PlainAndWeightedError e = qmx::plain_and_weighted_error_of(picture, source, weights);
      return std::vector<std::uint64_t>{e.plain, e.weighted};
    });
  }
}

}  // namespace
