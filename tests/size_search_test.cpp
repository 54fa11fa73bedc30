// The size search on synthetic cost curves: bytes as a function of the
// price of a byte, stepped through as the driver does.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "coder/lambda_range.h"
#include "rate/size_search.h"

namespace {

using namespace qmx;

using Curve = std::function<std::uint64_t(double lambda)>;

struct Search {
  std::vector<SizePass> passes;
  SizeStep end;
};

// Runs the search to its end on `curve`; the floor is given after the
// first pass, as the driver learns it there.
// With an `estimate`, each pass is aimed along it until a step is not.
Search search(const Curve& curve, std::uint64_t limit, std::uint64_t floor_bytes = 0,
              SizeEstimate estimate = {}) {
  Search s;
  for (int guard = 0; guard < 100; ++guard) {
    s.end = next_size_step(s.passes, limit, s.passes.empty() ? 0 : floor_bytes, estimate);
    if (s.end.outcome != SizeOutcome::run) return s;
    if (!s.end.estimated) estimate = nullptr;
    s.passes.push_back({s.end.lambda, curve(s.end.lambda)});
  }
  ADD_FAILURE() << "the search does not end";
  return s;
}

// Typical of photographs: bytes fall as a power of lambda, between the
// closest picture (the least lambda) and the fewest bytes (about 1e5).
std::uint64_t photo(double lambda) {
  const double l = std::clamp(lambda, 0.05, 1e5);
  return static_cast<std::uint64_t>(2e5 + 4e7 * std::pow(l, -0.45));
}

TEST(SizeSearch, EndsAsTheCurveAllows) {
  struct Case {
    std::string name;
    Curve curve;
    std::uint64_t limit;
    SizeOutcome outcome;
    std::size_t most_passes;
    double kept_lambda = -1;  // checked when >= 0
  };
  const Case cases[] = {
      // Met from the first pass's side in a few passes.
      {"monotone, bracketed from above", photo, photo(400) + 1, SizeOutcome::filled, 4},
      {"monotone, bracketed from below", photo, photo(20), SizeOutcome::filled, 4},
      {"monotone, the first pass fills it", photo, photo(100) * 100 / 98, SizeOutcome::filled, 1, 100},
      // A cartoon whose bytes hardly answer to lambda past the first
      // pass's: straight to the high lambda, then the smallest stream.
      {"nearly flat", [](double l) { return static_cast<std::uint64_t>(l < 130 ? 418'000 : 418'000 * std::pow(l / 130, -0.0125)); },
       383'800, SizeOutcome::filled, 4, kMaxLambda},
      // A flat cartoon: every price gives the same bytes, so the search
      // goes straight to the closest picture.
      {"flat, with room", [](double) { return std::uint64_t{50'000}; }, 100'000, SizeOutcome::closest_fits, 3,
       kLeastLambda},
      {"flat, over", [](double) { return std::uint64_t{50'000}; }, 40'000, SizeOutcome::below_smallest, 4},
      // Below the smallest stream: refused once the smallest pass has run.
      {"below the smallest stream", photo, photo(1e6) - 1, SizeOutcome::below_smallest, 8},
      // Grain: the smallest stream's coding is a little larger than one at
      // 1e4; the refusal names the fewer bytes.
      {"below the smallest stream, fewer bytes at 1e4",
       [](double l) { return std::uint64_t{l >= 1e6 ? 851'016u : l >= 1e4 ? 850'558u : 900'000u}; }, 600'000,
       SizeOutcome::below_smallest, 8, 1e4},
      // A dark clip: its smallest stream already fills 95%, but lambda 100
      // fits at 98% with a far better picture, and is kept.
      {"dark clip", [](double l) { return static_cast<std::uint64_t>(l <= 100 ? 98'000 : 96'000); }, 100'000,
       SizeOutcome::filled, 1, 100},
      // The closest picture (the least lambda; 0 codes as it) fits with
      // room to spare.
      {"the closest picture fits", [](double l) { return std::min<std::uint64_t>(300'000, photo(l)); }, 1'000'000,
       SizeOutcome::closest_fits, 5, kLeastLambda},
      // Nothing between two neighbouring prices: 90% at price 7, over at 6.
      {"a gap between neighbouring prices",
       [](double l) { return static_cast<std::uint64_t>(byte_price_at(l) >= 7 ? 90'000 : 120'000); }, 100'000,
       SizeOutcome::no_price_between, 10, 7.0 / 16},
  };
  for (const Case& c : cases) {
    const Search s = search(c.curve, c.limit);
    EXPECT_EQ(s.end.outcome, c.outcome) << c.name;
    EXPECT_LE(s.passes.size(), c.most_passes) << c.name;
    ASSERT_FALSE(s.passes.empty()) << c.name;
    const SizePass& kept = s.passes[s.end.kept];
    if (c.kept_lambda >= 0) {
      EXPECT_EQ(kept.lambda, c.kept_lambda) << c.name;
    }
    if (c.outcome == SizeOutcome::filled) {
      EXPECT_LE(kept.bytes, c.limit) << c.name;
      EXPECT_GE(static_cast<double>(kept.bytes), kLeastFill * static_cast<double>(c.limit)) << c.name;
    }
    if (c.outcome == SizeOutcome::below_smallest) {
      EXPECT_EQ(s.passes.back().lambda, kMaxLambda) << c.name;
      for (const SizePass& p : s.passes) EXPECT_GE(p.bytes, kept.bytes) << c.name;
    }
  }
}

// What the driver relies on, over many limits and curve shapes: only
// prices of a byte, none twice; the smallest stream only after a pass at
// 1e4 or above still overflowed; the pass kept is the fit at the lowest
// lambda (the one file the driver holds on to).
TEST(SizeSearch, KeepsItsPromisesOnEveryCurve) {
  const std::vector<std::pair<std::string, Curve>> curves = {
      {"photo", photo},
      {"steep", [](double l) { return static_cast<std::uint64_t>(1e3 + 1e9 / (1 + l * l)); }},
      {"steps", [](double l) { return static_cast<std::uint64_t>(1e5 * (1 + std::floor(8 - std::log10(1 + l)))); }},
      {"bumpy", [](double l) { return photo(l) + static_cast<std::uint64_t>(3e4 * (1 + std::sin(7 * std::log(1 + l)))); }},
  };
  for (const auto& [name, curve] : curves) {
    for (const bool estimated : {false, true}) {
      // An estimate a fifth too high and a little steeper than the curve.
      const Curve& shape = curve;
      const SizeEstimate estimate = [&shape](double l) {
        return static_cast<std::uint64_t>(1.2 * static_cast<double>(shape(l)) *
                                          std::pow(std::max(l, 1.0), -0.02));
      };
      for (double limit = 1e5; limit < 1e8; limit *= 1.37) {
        const Search s = search(curve, static_cast<std::uint64_t>(limit), 0, estimated ? estimate : SizeEstimate{});
        const std::string where = name + (estimated ? " estimated" : "") + " at " +
                                  std::to_string(static_cast<std::uint64_t>(limit));
        EXPECT_LE(s.passes.size(), kMaxSizePasses + 1) << where;
        std::set<std::int64_t> prices;
        bool high_overflowed = false;
        for (const SizePass& p : s.passes) {
          EXPECT_EQ(lambda_of_price(byte_price_at(p.lambda)), p.lambda) << where;
          EXPECT_TRUE(prices.insert(byte_price_at(p.lambda)).second) << where << ": price twice";
          if (p.lambda == kMaxLambda) {
            EXPECT_TRUE(high_overflowed) << where;
          }
          if (p.lambda >= kHighSizeLambda && p.bytes > static_cast<std::uint64_t>(limit)) high_overflowed = true;
        }
        if (s.end.outcome == SizeOutcome::below_smallest || s.end.outcome == SizeOutcome::below_floor) continue;
        const SizePass& kept = s.passes[s.end.kept];
        EXPECT_LE(kept.bytes, static_cast<std::uint64_t>(limit)) << where;
        for (const SizePass& p : s.passes)
          if (p.bytes <= static_cast<std::uint64_t>(limit)) {
            EXPECT_GE(p.lambda, kept.lambda) << where;
          }
      }
    }
  }
}

// Along an estimate whose shape follows the curve, a pass or two fill the
// limit; where it has none, or its aim lies below the fewest bytes (a
// dark clip, whose stream fills the limit at every high lambda but whose
// picture still answers to it), the search runs as without it.
TEST(SizeSearch, AimsAlongAnEstimate) {
  const auto scaled = [](double factor, double tilt) -> SizeEstimate {
    return [=](double l) {
      return static_cast<std::uint64_t>(factor * static_cast<double>(photo(l)) * std::pow(std::max(l, 1.0), tilt));
    };
  };
  const Curve dark = [](double l) { return static_cast<std::uint64_t>(2.87e5 + 2.4e7 * std::pow(l, -1.1)); };
  struct Case {
    std::string name;
    Curve curve;
    SizeEstimate estimate;
    std::uint64_t limit;
    std::size_t most_passes;  // 0: the same passes as without the estimate
  };
  const Case cases[] = {
      {"the curve itself", photo, photo, photo(400) + 1, 1},
      {"a third too many bytes", photo, scaled(1.33, 0), photo(1500), 2},
      {"a fifth too few, less steep", photo, scaled(0.8, 0.03), photo(30), 2},
      {"steeper, limit below the first lambda's bytes", photo, scaled(1, -0.05), photo(5000), 3},
      {"none", photo, [](double) { return std::uint64_t{0}; }, photo(400) + 1, 0},
      {"dark clip", dark, [&](double l) { return dark(l) * 11 / 10; }, 292'936, 0},
  };
  for (const Case& c : cases) {
    const Search s = search(c.curve, c.limit, 0, c.estimate);
    const Search plain = search(c.curve, c.limit);
    EXPECT_EQ(s.end.outcome, SizeOutcome::filled) << c.name;
    if (c.most_passes == 0) {
      ASSERT_EQ(s.passes.size(), plain.passes.size()) << c.name;
      for (std::size_t i = 0; i < s.passes.size(); ++i) EXPECT_EQ(s.passes[i].lambda, plain.passes[i].lambda) << c.name;
    } else {
      EXPECT_LE(s.passes.size(), c.most_passes) << c.name;
    }
  }
}

// A limit below what any coding can take ends the search at once when
// the floor is known; a size that fits from the start needs no floor.
TEST(SizeSearch, FloorAboveTheLimitStopsAfterTheFirstPass) {
  const Search s = search(photo, 100'000, 150'000);
  EXPECT_EQ(s.end.outcome, SizeOutcome::below_floor);
  EXPECT_EQ(s.passes.size(), 1u);
}

}  // namespace
