// The BD-rate of quality curves with known answers, for both fits, and the
// bd_rate program's output and exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "bd_rate_curves.h"
#include "cli_support.h"

namespace {

using bd_rate::Fit;
using bd_rate::Point;

// A -t sweep as measured on a photograph pan: bytes fall as PSNR falls.
const std::vector<Point> kSweep = {{4745938, 39.8}, {2162370, 34.7}, {1228222, 32.1}, {805580, 29.7},
                                   {594848, 28.5},  {479778, 27.3},  {410908, 25.9}};

std::vector<Point> scaled(const std::vector<Point>& points, double factor) {
  std::vector<Point> out = points;
  for (Point& p : out) p.bytes *= factor;
  return out;
}

TEST(BdRate, KnownAnswersForBothFits) {
  struct Case {
    const char* name;
    std::vector<Point> b;
    double percent;
  };
  const std::vector<Case> cases = {
      {"identical", kSweep, 0.0},
      {"every byte count halved", scaled(kSweep, 0.5), -50.0},
      {"a quarter more bytes", scaled(kSweep, 1.25), 25.0},
  };
  for (const Fit fit : {Fit::piecewise_linear, Fit::cubic}) {
    for (const Case& c : cases) {
      const bd_rate::Outcome outcome = bd_rate::compare(kSweep, c.b, fit);
      ASSERT_TRUE(outcome.delta) << c.name << ": " << outcome.error;
      EXPECT_NEAR(outcome.delta->percent, c.percent, 1e-9) << c.name;
      EXPECT_DOUBLE_EQ(outcome.delta->psnr_low, 25.9) << c.name;
      EXPECT_DOUBLE_EQ(outcome.delta->psnr_high, 39.8) << c.name;
    }
  }
}

// Over the part of A that B covers, with B a straight line in log(bytes):
// the mean gap is the integral worked out by hand.
TEST(BdRate, PiecewiseLinearOverThePartialOverlap) {
  const std::vector<Point> a = {{100, 30}, {400, 40}};           // log(bytes) linear in PSNR
  const std::vector<Point> b = {{100, 35}, {200, 40}, {800, 45}};  // overlap 35..40
  const bd_rate::Outcome outcome = bd_rate::compare(a, b, Fit::piecewise_linear);
  ASSERT_TRUE(outcome.delta) << outcome.error;
  EXPECT_DOUBLE_EQ(outcome.delta->psnr_low, 35);
  EXPECT_DOUBLE_EQ(outcome.delta->psnr_high, 40);
  // A at 35..40 runs from log 200 to log 400, B from log 100 to log 200: B
  // is half of A all along.
  EXPECT_NEAR(outcome.delta->percent, -50, 1e-9);
}

// Coinciding points (as -t0..-t2 give on flat pictures) and a point that a
// higher PSNR beats for fewer bytes do not bend the curve.
TEST(BdRate, DuplicatesAndBeatenPointsAreDropped) {
  const std::vector<Point> messy = {{300, 40}, {100, 30}, {500, 40}, {300, 40}, {250, 33}, {200, 35}, {150, 30}};
  const std::vector<Point> curve = bd_rate::monotone_curve(messy);
  ASSERT_EQ(curve.size(), 3u);
  EXPECT_EQ(curve[0].bytes, 100);
  EXPECT_EQ(curve[1].bytes, 200);
  EXPECT_EQ(curve[2].bytes, 300);
  const std::vector<Point> clean = {{100, 30}, {200, 35}, {300, 40}};
  for (const Fit fit : {Fit::piecewise_linear, Fit::cubic}) {
    const bd_rate::Outcome outcome = bd_rate::compare(messy, clean, fit);
    ASSERT_TRUE(outcome.delta) << outcome.error;
    EXPECT_NEAR(outcome.delta->percent, 0, 1e-9);
  }
}

// A flat picture can give one PSNR at every setting: where the curves meet
// at one PSNR only, the figure is the gap in bytes there.
TEST(BdRate, CurvesMeetingAtOnePsnr) {
  const std::vector<Point> one_psnr = {{400, 37.87}, {400, 37.87}, {500, 37.87}};
  const std::vector<Point> fewer = {{300, 37.87}};
  const std::vector<Point> through = {{200, 36}, {450, 38}};  // 300 at 37.87 on the line of log(bytes)
  for (const Fit fit : {Fit::piecewise_linear, Fit::cubic}) {
    const bd_rate::Outcome outcome = bd_rate::compare(one_psnr, fewer, fit);
    ASSERT_TRUE(outcome.delta) << outcome.error;
    EXPECT_NEAR(outcome.delta->percent, -25, 1e-9);
    EXPECT_EQ(outcome.delta->psnr_low, 37.87);
    EXPECT_EQ(outcome.delta->psnr_high, 37.87);
  }
  const double at = std::exp(std::log(200.0) + (37.87 - 36) / 2 * std::log(450.0 / 200));
  const bd_rate::Outcome outcome = bd_rate::compare(one_psnr, through, Fit::piecewise_linear);
  ASSERT_TRUE(outcome.delta) << outcome.error;
  EXPECT_NEAR(outcome.delta->percent, (at / 400 - 1) * 100, 1e-9);
}

TEST(BdRate, NoFigureWithoutAnOverlap) {
  const std::vector<Point> low = {{100, 20}, {200, 25}};
  const std::vector<Point> high = {{100, 30}, {200, 35}};
  for (const Fit fit : {Fit::piecewise_linear, Fit::cubic}) {
    EXPECT_EQ(bd_rate::compare(low, high, fit).error, "the two curves share no range of PSNR");
    EXPECT_EQ(bd_rate::compare(high, low, fit).error, "the two curves share no range of PSNR");
    EXPECT_EQ(bd_rate::compare(high, {}, fit).error, "B has no points");
  }
}

TEST(BdRate, ParsesCurvesAndNamesTheBadLine) {
  std::string error;
  const auto points = bd_rate::parse_curve("# bytes psnr\n1000 30.5\n\n  2000\t35\r\n", error);
  ASSERT_TRUE(points) << error;
  ASSERT_EQ(points->size(), 2u);
  EXPECT_EQ((*points)[1].bytes, 2000);
  EXPECT_EQ((*points)[1].psnr, 35);

  struct Bad {
    const char* text;
    const char* error;
  };
  for (const Bad& bad : {Bad{"1000 30\n1000\n", "line 2: expected two numbers, \"bytes psnr\""},
                         Bad{"1000 30 7\n", "line 1: expected two numbers, \"bytes psnr\""},
                         Bad{"abc 30\n", "line 1: expected two numbers, \"bytes psnr\""},
                         Bad{"0 30\n", "line 1: bytes must be above 0 and the PSNR finite"},
                         Bad{"1000 inf\n", "line 1: bytes must be above 0 and the PSNR finite"}}) {
    EXPECT_FALSE(bd_rate::parse_curve(bad.text, error)) << bad.text;
    EXPECT_EQ(error, bad.error) << bad.text;
  }
}

TEST(BdRateProgram, PrintsTheFigureOrSaysWhyNot) {
  testing_support::ScratchDir dir;
  std::ofstream(dir / "a.txt") << "# the default sweep\n4000 40\n2000 35\n1000 30\n";
  std::ofstream(dir / "half.txt") << "2000 40\n1000 35\n500 30\n";
  std::ofstream(dir / "far.txt") << "100 20\n200 25\n";
  std::ofstream(dir / "bad.txt") << "100 20\n200\n";
  std::ofstream(dir / "flat.txt") << "500 30\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"a.txt", "half.txt"}, 0, "BD-rate -50.00% over PSNR 30.00 to 40.00 dB (piecewise-linear)\n", ""},
      {{"--cubic", "half.txt", "a.txt"}, 0, "BD-rate +100.00% over PSNR 30.00 to 40.00 dB (cubic fit)\n", ""},
      {{"a.txt", "flat.txt"}, 0, "BD-rate -50.00% at PSNR 30.00 dB only (piecewise-linear)\n", ""},
      {{"a.txt", "far.txt"}, 1, "", "bd_rate: no BD-rate: the two curves share no range of PSNR\n"},
      {{"a.txt", "bad.txt"}, 1, "", "bd_rate: bad.txt: line 2: expected two numbers, \"bytes psnr\"\n"},
      {{"a.txt", "missing.txt"}, 1, "", "bd_rate: cannot read missing.txt\n"},
      {{"a.txt"}, 2, "", "usage: bd_rate [--cubic] A B   (files of \"bytes psnr\" lines)\n"},
      {{"-x", "a.txt", "half.txt"}, 2, "", "usage: bd_rate [--cubic] A B   (files of \"bytes psnr\" lines)\n"},
  };
  for (const Case& c : cases) {
    const auto result = testing_support::run_program(BD_RATE_PATH, c.args, dir.path(), testing_support::Console::utf8);
    EXPECT_EQ(result.status, c.status) << c.args.back();
    EXPECT_EQ(result.out, c.out) << c.args.back();
    EXPECT_EQ(result.err, c.err) << c.args.back();
  }
}

}  // namespace
