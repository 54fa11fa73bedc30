// The live line's fitting to the console and the figures it shows.
#include "driver/run_console.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using qmx::LiveField;

// Fields in the order shown, each with how long it stays; the name's
// folders give way after keep 4.
const std::vector<LiveField> kFields = {
    {"3 of 9 frames", 3}, {"0.8 s of video", 1}, {"52.0 frames/s", 2},
    {"4096 bytes", 4},    {"PSNR 35.10 dB", 6},  {"0:07 left", 7},
};
constexpr int kNameKeep = 5;
const std::string kName = "clips/far/down/f_3.BMP";  // 22 bytes
const std::string kFull =
    "clips/far/down/f_3.BMP : 3 of 9 frames, 0.8 s of video, 52.0 frames/s, 4096 bytes, PSNR 35.10 dB, 0:07 left";

TEST(LiveLine, FieldsGiveWayInOrderOfKeepThenTheNameFront) {
  struct Case {
    std::size_t width;
    std::string line;
  };
  const Case cases[] = {
      {200, kFull},
      {kFull.size(), kFull},
      {kFull.size() - 1,
       "clips/far/down/f_3.BMP : 3 of 9 frames, 52.0 frames/s, 4096 bytes, PSNR 35.10 dB, 0:07 left"},
      {80, "clips/far/down/f_3.BMP : 3 of 9 frames, 4096 bytes, PSNR 35.10 dB, 0:07 left"},
      {65, "clips/far/down/f_3.BMP : 4096 bytes, PSNR 35.10 dB, 0:07 left"},
      // The bytes go before the folders do; the name keeps its tail.
      {50, "clips/far/down/f_3.BMP : PSNR 35.10 dB, 0:07 left"},
      {45, "...ar/down/f_3.BMP : PSNR 35.10 dB, 0:07 left"},
      // Not below a short tail while fields are shown; once one more is
      // gone the name has its room back.
      {40, "clips/far/down/f_3.BMP : 0:07 left"},
      {28, ".../down/f_3.BMP : 0:07 left"},
      {27, "clips/far/down/f_3.BMP"},
      {12, "...n/f_3.BMP"},
      {3, "..."},
      {0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(qmx::fit_live_line(kName, kFields, kNameKeep, c.width), c.line) << c.width;
  for (std::size_t width = 0; width <= kFull.size() + 1; ++width)
    EXPECT_LE(qmx::fit_live_line(kName, kFields, kNameKeep, width).size(), width) << width;
  EXPECT_EQ(qmx::fit_live_line("<stdin>#4", {}, kNameKeep, 79), "<stdin>#4");
}

TEST(LiveLine, ANameIsNotCutInsideACharacter) {
  // "動画" is 6 bytes of UTF-8: a cut after its first byte moves on to
  // the next whole character.
  EXPECT_EQ(qmx::fit_live_line("/tmp/動画_1.BMP", {}, kNameKeep, 13), "...画_1.BMP");
}

TEST(LiveLine, ConsoleColumnsFromTheTerminalThenColumnsThen80) {
  struct Case {
    int terminal;
    const char* variable;
    int columns;
  };
  const Case cases[] = {
      {132, "50", 132}, {0, "50", 50},   {0, nullptr, 80},  {0, "", 80},       {0, "0", 80},
      {0, "-5", 80},    {0, " 50", 80},  {0, "50x", 80},    {0, "9999999", 80}, {0, "999999", 999999},
  };
  for (const Case& c : cases)
    EXPECT_EQ(qmx::console_columns(c.terminal, c.variable), c.columns) << (c.variable ? c.variable : "(unset)");
}

TEST(LiveLine, TimeLeftInWholeSeconds) {
  struct Case {
    double seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "0:00 left"},
      {59.4, "0:59 left"},
      {59.6, "1:00 left"},
      {3599.4, "59:59 left"},
      {3600, "1:00:00 left"},
      {3723, "1:02:03 left"},
      {-5, "0:00 left"},
      {std::nan(""), "0:00 left"},
      {std::numeric_limits<double>::infinity(), "8784:00:00 left"},
  };
  for (const Case& c : cases) EXPECT_EQ(qmx::time_left_text(c.seconds), c.text) << c.seconds;
}

}  // namespace
