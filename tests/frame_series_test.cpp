/*
 * Checks the series of numbered frames a conversion works through: the numbers visited, their
 * count, the file names and whether the first frame is coded against black. Series are built
 * directly or from conversion options.
 */
#include "driver/frame_series.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

using qmx::FrameSeries;

// Held in 64 bits so that adding a step cannot overflow: twice this value is 4294967294.
constexpr std::int64_t kLargest = std::numeric_limits<std::int32_t>::max();

// The walk visits exactly the frames the count says, in order, and ends
// even where the step passes the largest frame number.
TEST(FrameSeries, WalkAndCountAgree) {
  struct Case {
    std::int64_t first, last, step;
    std::vector<std::int64_t> frames;
  };
  const Case cases[] = {
      {0, 4, 2, {0, 2, 4}},
      {3, 8, 5, {3, 8}},
      {5, 4, 1, {}},
      {7, 7, 1, {7}},
      {kLargest - 1, kLargest, kLargest, {kLargest - 1}},
      {kLargest, kLargest, kLargest, {kLargest}},
  };
  for (const Case& c : cases) {
    const FrameSeries series{"p_", c.first, c.last, c.step};
    std::vector<std::int64_t> walked;
    for (const std::int64_t n : series) walked.push_back(n);
    EXPECT_EQ(walked, c.frames) << c.first << ".." << c.last << " by " << c.step;
    EXPECT_EQ(qmx::frame_count(series), c.frames.size()) << c.first << ".." << c.last << " by " << c.step;
  }
}

TEST(FrameSeries, NamesAndWhatTheFirstFrameIsCodedAgainst) {
  qmx::ConversionOptions run;
  run.source_prefix = "clip/ABC_";
  run.start_frame = 12;
  run.end_frame = 20;
  run.frame_step = 4;
  // Frames 12, 16 and 20. A start other than 0 makes the first frame coded against black.
  const FrameSeries series = qmx::frame_series(run);
  EXPECT_EQ(qmx::frame_name(series, 16), "clip/ABC_16.BMP");
  EXPECT_EQ(qmx::frame_count(series), 3U);
  EXPECT_TRUE(qmx::first_against_black(series));
  run.start_frame = 0;
  EXPECT_FALSE(qmx::first_against_black(qmx::frame_series(run)));
  run.from_stdin = true;
  // With from_stdin set the count is 0, although 0 to 20 by 4 would otherwise be six frames.
  EXPECT_EQ(qmx::frame_count(qmx::frame_series(run)), 0U);
}

}  // namespace
