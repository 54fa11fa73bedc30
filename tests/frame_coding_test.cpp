/*
 * Checks which coder a conversion run ends up with, given its options and the lambda set on it. A
 * table sets the inputs of each row, builds the run from the options and compares both the coder
 * and whether -O counts as ignored.
 */
#include "driver/frame_coding.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using qmx::RunCoder;

// Which coder a run's options and state choose, with -O ignored beside -q
// and --size.
TEST(FrameCoding, EachRunGetsItsCoder) {
  struct Case {
    bool optimize;
    std::optional<double> target_psnr;
    std::optional<std::uint64_t> size_limit;
    std::optional<double> lambda;
    RunCoder coder;
    bool optimize_ignored;
  };
  // A target or a lambda wins over -O. In the last row -O is overruled too but not reported as
  // ignored, because that answer comes from the options alone and lambda belongs to the run.
  const Case cases[] = {
      {false, {}, {}, {}, RunCoder::default_coder, false},
      {true, {}, {}, {}, RunCoder::optimizing, false},
      {false, 35.0, {}, {}, RunCoder::to_target, false},
      {true, 35.0, {}, {}, RunCoder::to_target, true},
      {true, {}, 600000, 100.0, RunCoder::at_lambda, true},
      {false, {}, 600000, 100.0, RunCoder::at_lambda, false},
      {true, {}, {}, 100.0, RunCoder::at_lambda, false},
  };
  for (const Case& c : cases) {
    qmx::ConversionOptions options;
    options.optimize = c.optimize;
    options.target_psnr = c.target_psnr;
    options.size_limit = c.size_limit;
    qmx::ConversionRun run(options);
    run.lambda = c.lambda;
    const auto label = ::testing::Message() << "-O " << c.optimize << ", -q " << c.target_psnr.has_value()
                                            << ", --size " << c.size_limit.has_value() << ", lambda "
                                            << c.lambda.has_value();
    EXPECT_EQ(qmx::coder_of(run), c.coder) << label;
    EXPECT_EQ(qmx::optimize_ignored(options), c.optimize_ignored) << label;
  }
}

}  // namespace
