/*
 * Feeds argument lists to the command line parser and checks the action, option values and error
 * text that come back. Tables of arguments, each with its expected outcome, run through one helper
 * that parses them. Accepted lines are checked option by option, refused ones by which message
 * they give. Together they fix the number formats, the limits at both ends and which error wins
 * when several apply.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "driver/messages.h"
#include "driver/quality_messages.h"

namespace {

using qmx::CommandAction;
namespace text = qmx::text;

// Lets a test write its arguments as a braced list. The vector is gone once this returns, so the
// views in it must point at text that lives longer, as string literals do.
qmx::CommandLine parse(std::vector<std::string_view> args) {
  return qmx::parse_command_line(args);
}

TEST(CommandLine, ReadsOptionsAndPositionalsInAnyOrder) {
  // Option letters work in either case here, and a frame number ends at its first non-digit, so
  // 12abc reads as 12. The positionals keep their own order however options are mixed in: prefix,
  // output, first frame, last frame, step.
  const auto c = parse({"ABC_", "-t0", "out.qmx", "-R70000", "3", "12abc", "2", "-T5"});
  ASSERT_EQ(c.action, CommandAction::convert);
  EXPECT_EQ(c.options.source_prefix, "ABC_");
  EXPECT_EQ(c.options.output_path, "out.qmx");
  EXPECT_EQ(c.options.start_frame, 3);
  EXPECT_EQ(c.options.end_frame, 12);
  EXPECT_EQ(c.options.frame_step, 2);
  EXPECT_EQ(c.options.tolerance, 5);  // a repeated option overwrites
  EXPECT_EQ(c.options.frame_rate, 70000);
}

TEST(CommandLine, DefaultsForWhatIsNotGiven) {
  const auto c = parse({"p", "o", "0", "9"});
  ASSERT_EQ(c.action, CommandAction::convert);
  EXPECT_EQ(c.options.frame_step, 1);
  EXPECT_EQ(c.options.tolerance, 1);
  EXPECT_EQ(c.options.frame_rate, 4);
}

TEST(CommandLine, FirstBadArgumentDecides) {
  struct Case {
    std::vector<std::string_view> args;
    CommandAction action;
    std::string_view error;
  };
  // Arguments are judged from left to right, so -H before -x gives usage and no error. An option's
  // value must be attached: -t followed by -x is a bad number for -t, and -tolerance is -t with
  // the value "olerance". A leading minus makes an option, so -3 is not a frame. A sixth
  // positional is one too many whatever it holds, while too few can only be known at the end.
  const Case cases[] = {
      {{}, CommandAction::usage, {}},
      {{"p", "o", "0", "1", "-h"}, CommandAction::usage, {}},
      {{"-help"}, CommandAction::usage, {}},
      {{"-H", "-x"}, CommandAction::usage, {}},
      {{"--help", "-x"}, CommandAction::help, {}},
      {{"--version"}, CommandAction::version, {}},
      {{"--verbose"}, CommandAction::error, text::kBadOption},
      {{"-x"}, CommandAction::error, text::kBadOption},
      {{"-"}, CommandAction::error, text::kBadOption},
      {{"-3"}, CommandAction::error, text::kBadOption},
      {{"-t"}, CommandAction::error, text::kBadNumber},
      {{"-t-1"}, CommandAction::error, text::kBadNumber},
      {{"-tx"}, CommandAction::error, text::kBadNumber},
      {{"-tolerance"}, CommandAction::error, text::kBadNumber},
      {{"-r2147483648"}, CommandAction::error, text::kBadNumber},
      {{"-t", "-x"}, CommandAction::error, text::kBadNumber},
      {{"p", "o", "+7", "9"}, CommandAction::error, text::kBadFrame},
      {{"p", "o", " 7", "9"}, CommandAction::error, text::kBadFrame},
      {{"p", "o", "0", ""}, CommandAction::error, text::kBadFrame},
      {{"p", "o", "0", "99999999999"}, CommandAction::error, text::kBadFrame},
      {{"p", "o", "0", "9", "0"}, CommandAction::error, text::kBadFrame},
      {{"p", "o", "0", "9", "1", "x"}, CommandAction::error, text::kTooManyArguments},
      {{"p", "o", "0", "9", "1", "x", "-x"}, CommandAction::error, text::kTooManyArguments},
      {{"p", "o", "0"}, CommandAction::error, text::kTooFewArguments},
      {{"-t2"}, CommandAction::error, text::kTooFewArguments},
  };
  for (const Case& c : cases) {
    const auto result = parse(c.args);
    std::string joined;
    for (auto a : c.args) (joined += a) += ' ';
    EXPECT_EQ(result.action, c.action) << joined;
    // Outcomes other than an error must leave the text empty, which the {} in their rows checks.
    EXPECT_EQ(result.error_text, c.error) << joined;
  }
}

TEST(CommandLine, OptimizeIsOffUnlessAsked) {
  EXPECT_FALSE(parse({"p", "o", "0", "9"}).options.optimize);
  const auto c = parse({"p", "-O", "o", "0", "9"});
  ASSERT_EQ(c.action, CommandAction::convert);
  EXPECT_TRUE(c.options.optimize);
  // Unlike -t, -r, -q and -h, this letter is bound to its case: -o is refused.
  EXPECT_EQ(parse({"-o", "p", "o", "0", "9"}).error_text, text::kBadOption);
}

TEST(CommandLine, NumbersUpToTheSignedLimitAreAccepted) {
  // 2147483647 is 2^31 - 1. One more is refused, as the -r2147483648 row above shows.
  const auto c = parse({"p", "o", "2147483647", "2147483647", "2147483647", "-t2147483647"});
  ASSERT_EQ(c.action, CommandAction::convert);
  EXPECT_EQ(c.options.end_frame, 2147483647);
  EXPECT_EQ(c.options.tolerance, 2147483647);
}

}  // namespace

namespace {

TEST(CommandLine, QualityOptions) {
  const auto q = parse({"-q35.25", "p", "o", "0", "1"});
  ASSERT_EQ(q.action, CommandAction::convert);
  EXPECT_DOUBLE_EQ(*q.options.target_psnr, 35.25);
  EXPECT_TRUE(q.options.stats);  // on with -q
  EXPECT_FALSE(q.options.tolerance_given);
  // The fraction may be absent or empty, leading zeros are allowed, and both ends of the range, 20
  // and 60, belong to it.
  EXPECT_DOUBLE_EQ(*parse({"-q40", "p", "o", "0", "1"}).options.target_psnr, 40.0);
  EXPECT_DOUBLE_EQ(*parse({"-q40.", "p", "o", "0", "1"}).options.target_psnr, 40.0);
  EXPECT_DOUBLE_EQ(*parse({"-q20", "p", "o", "0", "1"}).options.target_psnr, 20.0);
  EXPECT_DOUBLE_EQ(*parse({"-Q060.000", "p", "o", "0", "1"}).options.target_psnr, 60.0);

  // A size limit turns the statistics on as -q does. tolerance_given tells a -t on the command
  // line from the default value.
  const auto s = parse({"--size=3M", "-t2", "p", "o", "0", "1"});
  ASSERT_EQ(s.action, CommandAction::convert);
  EXPECT_EQ(*s.options.size_limit, 3u << 20);
  EXPECT_TRUE(s.options.stats);
  EXPECT_TRUE(s.options.tolerance_given);
  EXPECT_EQ(*parse({"--size=800k", "p", "o", "0", "1"}).options.size_limit, 800u << 10);
  EXPECT_EQ(*parse({"--size=123", "p", "o", "0", "1"}).options.size_limit, 123u);
  // The largest sizes 64 bits hold, with and without a unit.
  constexpr std::uint64_t kMost = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(*parse({"--size=18446744073709551615", "p", "o", "0", "1"}).options.size_limit, kMost);
  // 17592186044415 is 2^44 - 1, so times 2^20 it gives 2^64 - 2^20, the largest whole number of M
  // that fits.
  EXPECT_EQ(*parse({"--size=17592186044415M", "p", "o", "0", "1"}).options.size_limit, kMost - ((1u << 20) - 1));
  // Leading zeros do not count towards overflow, however many digits they add.
  EXPECT_EQ(*parse({"--size=00000000000000000000001K", "p", "o", "0", "1"}).options.size_limit, 1024u);
  EXPECT_TRUE(parse({"--stats", "p", "o", "0", "1"}).options.stats);
  EXPECT_FALSE(parse({"p", "o", "0", "1"}).options.stats);
}

}  // namespace

namespace {

// A value of -q or --size is taken whole or refused: nothing after the
// number, no exponent, no wrap past 64 bits.
TEST(CommandLine, QualityValuesOfAnotherShapeOrRangeAreRefused) {
  struct Case {
    std::string_view arg;
    std::string_view error;
  };
  // Shape is judged before range: 99999999999999999999x is a bad size, though its digits alone
  // would be too large. 17592186044416M and 18014398509481984K are both exactly 2^64, one past the
  // limit. 17592186044417M would wrap to 1048576, a believable size, if the product were not
  // checked.
  const Case cases[] = {
      {"-q1e2", text::kBadNumber},
      {"-q35x", text::kBadNumber},
      {"-q35.5.1", text::kBadNumber},
      {"-q35,5", text::kBadNumber},
      {"-q+35", text::kBadNumber},
      {"-q 35", text::kBadNumber},
      {"-qinf", text::kBadNumber},
      {"-q0", text::kTargetOutOfRange},
      {"-q19.999", text::kTargetOutOfRange},
      {"-q60.001", text::kTargetOutOfRange},
      {"-q99999999999999999999999", text::kTargetOutOfRange},
      {"--size=17592186044416M", text::kSizeTooLarge},
      {"--size=17592186044417M", text::kSizeTooLarge},
      {"--size=18014398509481984K", text::kSizeTooLarge},
      {"--size=18446744073709551616", text::kSizeTooLarge},
      {"--size=99999999999999999999999999", text::kSizeTooLarge},
      {"--size=99999999999999999999x", text::kBadSize},
      {"--size=1e6", text::kBadSize},
  };
  for (const Case& c : cases) {
    // The four positionals are valid, so the option alone can cause the error.
    const auto result = parse({c.arg, "p", "o", "0", "1"});
    EXPECT_EQ(result.action, CommandAction::error) << c.arg;
    EXPECT_EQ(result.error_text, c.error) << c.arg;
  }
}

}  // namespace
