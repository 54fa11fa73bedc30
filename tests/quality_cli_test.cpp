// bmp2qmx's quality options as a user runs them: -q, --size and --stats.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <regex>

#include "cli_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// A 24-bit BMP series of w x h: a gradient with grain that moves.
void write_series(const fs::path& dir, int frames, int w, int h) {
  for (int frame = 0; frame < frames; ++frame) {
    BmpLayout s;
    s.width = w;
    s.height = h;
    std::mt19937 random(static_cast<unsigned>(frame + 1));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(100 + (x + frame) * 3 + random() % 12),
                                         static_cast<std::uint8_t>(40 + y * 5 + random() % 12),
                                         static_cast<std::uint8_t>(30 + (x + y) * 2 + random() % 12)});
    write_bytes(dir / ("f_" + std::to_string(frame) + ".BMP"), build_bmp(s));
  }
}

class QualityOptions : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args) { return run_program(BMP2QMX_PATH, args, dir.path(), Console::utf8); }
  RunResult unpack(const std::string& stream) {
    return run_program(QMX2BMP_PATH, {"-y", stream, "u_"}, dir.path(), Console::utf8);
  }
  std::uintmax_t size_of(const std::string& name) { return fs::file_size(dir / name); }
  ScratchDir dir;
};

const std::string kOptimizeIgnored =
    "warning: -O has no effect with -q or --size: their coder already weighs each code's bytes against its error\n";

const std::regex kStatsLine(
    R"(stats: 3 frames, (\d+) bytes \(\d+\.\d\d% of raw\), 0\.75 s of video at 4 frames/s, \d+\.\d\d s taken )"
    R"(\(\d+\.\d frames/s\), PSNR (\d+\.\d\d) dB overall, \d+\.\d\d dB worst frame\n)");

TEST_F(QualityOptions, BadValuesAreRefusedBeforeAnythingIsWritten) {
  write_series(dir.path(), 2, 8, 4);
  const std::string bad_number = "error:数値指定が変です\n";
  const std::string bad_size =
      "error: --size needs a size in bytes above 0, optionally followed by K or M (KiB, MiB): "
      "--size=1500000, --size=800K, --size=2M\n";
  const std::string too_large =
      "error: --size is too large: a size must fit in 64 bits (at most 18446744073709551615 bytes)\n";
  const std::string out_of_range =
      "error: -q takes a PSNR from 20 to 60 dB: below 20 little of the picture is left, and above 60 the "
      "picture is all but lossless (-t0 without -q gives the nearest 16-bit colour)\n";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-q"}, bad_number},
      {{"-q-3"}, bad_number},
      {{"-qx"}, bad_number},
      {{"-q.5"}, bad_number},
      {{"--size="}, bad_size},
      {{"--size"}, bad_size},
      {{"--size=abc"}, bad_size},
      {{"--size=0"}, bad_size},
      {{"--size=0K"}, bad_size},
      {{"--size=12KB"}, bad_size},
      {{"--size=99999999999999999M"}, too_large},
      // 2^44 MiB would wrap to 1 MiB.
      {{"--size=17592186044417M"}, too_large},
      {{"-q1e2"}, bad_number},
      {{"-q35x"}, bad_number},
      {{"-q0"}, out_of_range},
      {{"-q61"}, out_of_range},
      {{"-q30", "--size=1M"},
       "error: -q and --size cannot be used together: give either a picture quality or a stream size\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"f_", "out.qmx", "0", "1"});
    const RunResult r = run(args);
    EXPECT_EQ(r.err, c.message) << c.args[0];
    EXPECT_EQ(r.status, 10) << c.args[0];
    EXPECT_FALSE(fs::exists(dir / "out.qmx")) << c.args[0];
  }
  // Standard input here is /dev/null, which cannot be read again.
  const RunResult piped = run({"--size=1M", "--stdin", "out.qmx"});
  EXPECT_EQ(piped.err,
            "error: --size codes the frames more than once, and standard input is not a regular file that can be "
            "read again: give a file series, or redirect a file (--stdin OUTPUT < clip.y4m) rather than a pipe\n");
  EXPECT_EQ(piped.status, 10);
  EXPECT_FALSE(fs::exists(dir / "out.qmx"));
}

// A size below the smallest stream is refused before the output is
// touched; one above it is met from below, within 5%, at a sound stream.
TEST_F(QualityOptions, SizeIsMetFromBelowOrRefused) {
  write_series(dir.path(), 3, 40, 24);
  write_bytes(dir / "old.qmx", {1, 2, 3});
  // Above the 238 bytes that any coding of these frames takes.
  const RunResult refused = run({"--size=240", "f_", "old.qmx", "0", "2"});
  EXPECT_EQ(refused.status, 10);
  std::smatch smallest;
  ASSERT_TRUE(std::regex_search(refused.err, smallest,
                                std::regex(R"(\nerror: --size=240 is below the smallest stream these frames can make: )"
                                           R"((\d+) bytes, with every pixel coded for the fewest bytes that the )"
                                           R"(error cap of 5 levels allows; a larger -t allows smaller streams)")))
      << refused.err;
  EXPECT_EQ(read_text(dir / "old.qmx"), "\x01\x02\x03");

  const std::uint64_t least = std::stoull(smallest[1]);
  for (const std::uint64_t limit : {least, least * 3 / 2, least * 2}) {
    const RunResult r = run({"--size=" + std::to_string(limit), "f_", "s.qmx", "0", "2"});
    ASSERT_EQ(r.status, 0) << limit << r.err;
    EXPECT_LE(size_of("s.qmx"), limit);
    EXPECT_GE(static_cast<double>(size_of("s.qmx")), 0.95 * static_cast<double>(limit));
    std::smatch stats;
    ASSERT_TRUE(std::regex_search(r.err, stats, kStatsLine)) << r.err;
    EXPECT_TRUE(r.err.ends_with(stats[0].str())) << r.err;
    EXPECT_EQ(std::stoull(stats[1]), size_of("s.qmx"));
    // Only the kept pass prints progress lines.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4) << r.out;
    EXPECT_EQ(unpack("s.qmx").status, 0);
  }
  // K counts 1024 bytes.
  const RunResult kib = run({"--size=" + std::to_string(least * 2 / 1024 + 1) + "K", "f_", "k.qmx", "0", "2"});
  ASSERT_EQ(kib.status, 0) << kib.err;
  EXPECT_LE(size_of("k.qmx"), (least * 2 / 1024 + 1) * 1024);
}

TEST_F(QualityOptions, TargetPsnrStreamIsSoundAndReported) {
  write_series(dir.path(), 3, 40, 24);
  const RunResult r = run({"-q34.5", "-O", "f_", "q.qmx", "0", "2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("[^\n]*\n(f_[0-2]\\.BMP : level [12] : \\d+%\n){3}"))) << r.out;
  // -O is ignored beside -q, and says so.
  ASSERT_TRUE(r.err.starts_with(kOptimizeIgnored)) << r.err;
  const std::string summary = r.err.substr(kOptimizeIgnored.size());
  std::smatch stats;
  ASSERT_TRUE(std::regex_match(summary, stats, kStatsLine)) << r.err;
  const double psnr = std::stod(stats[2]);
  EXPECT_GE(psnr, 34.3);
  EXPECT_LE(psnr, 35.0);
  EXPECT_EQ(unpack("q.qmx").status, 0);
  // -O beside -q changes nothing.
  ASSERT_EQ(run({"-q34.5", "f_", "plain.qmx", "0", "2"}).status, 0);
  EXPECT_EQ(read_text(dir / "q.qmx"), read_text(dir / "plain.qmx"));

  // Past what 16-bit colour reaches: said once, at the end, with what the
  // frames reach and no word of -t (no cap helps there); the stream is
  // still made. Under the cap of 0 levels -t1 does help, and is named.
  const RunResult high = run({"-q55", "-t1", "f_", "h.qmx", "0", "2"});
  ASSERT_EQ(high.status, 0) << high.err;
  EXPECT_TRUE(std::regex_match(high.err, std::regex("note: 55.00 dB is more than these frames can reach in 16-bit "
                                                    "colour: coded for the least error they have (\\d+\\.\\d\\d) dB, "
                                                    "the stream \\1 dB\nstats: [^\n]*\n")))
      << high.err;
  EXPECT_EQ(unpack("h.qmx").status, 0);
  const RunResult truncated = run({"-q55", "-t0", "f_", "h0.qmx", "0", "2"});
  EXPECT_TRUE(std::regex_search(truncated.err, std::regex("^note: 55.00 dB is more than these frames can reach with "
                                                          "the error cap of 0 levels: [^\n]*\\(-t1 lets each "
                                                          "component take its nearest level\\)\nstats: ")))
      << truncated.err;
}

// A small picture series of kind `kind`, 48 x 32, `frames` frames: a pan
// over a photograph-like picture (gradients, edges, grain), still frames
// of one picture and a cut to another, a cross-fade from one to the other
// that then stays, or one still picture.
enum class Clip { pan, cut_after_still, cross_fade, still };

void write_clip(const fs::path& dir, Clip kind, int frames) {
  constexpr int w = 48, h = 32;
  // Picture `which` (0 or 1) seen from `shift` pixels along.
  const auto pixel = [](int which, int x, int y, int shift, std::mt19937& random) {
    const int u = x + shift;
    const int edge = (u / 12 + y / 10) % 2 * (which == 0 ? 40 : 90);
    const std::array<int, 3> bgr = {
        (which == 0 ? 30 + 3 * (u + y) : 200 - 4 * y) + edge + static_cast<int>(random() % 14),
        (which == 0 ? 40 + 5 * y : 60 + 3 * u) + static_cast<int>(random() % 14),
        (which == 0 ? 90 + 2 * u : 150 + static_cast<int>(50 * std::sin(u / 5.0))) + static_cast<int>(random() % 14)};
    return bgr;
  };
  for (int frame = 0; frame < frames; ++frame) {
    BmpLayout s;
    s.width = w;
    s.height = h;
    // Still frames repeat their grain as well.
    const bool moving = kind == Clip::pan;
    std::mt19937 random(moving ? static_cast<unsigned>(frame + 1) : 1u);
    std::mt19937 other(2u);
    const int half = frames / 2;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::array<int, 3> a = pixel(0, x, y, moving ? 2 * frame : 0, random);
        const std::array<int, 3> b = pixel(1, x, y, 0, other);
        // The share of the second picture in this frame, out of 4.
        int share = 0;
        if (kind == Clip::cut_after_still) share = frame >= half ? 4 : 0;
        if (kind == Clip::cross_fade) share = std::clamp(frame - half + 4, 0, 4);
        for (int k = 0; k < 3; ++k)
          s.pixels.push_back(static_cast<std::uint8_t>(std::clamp((a[k] * (4 - share) + b[k] * share) / 4, 0, 255)));
      }
    write_bytes(dir / ("c_" + std::to_string(frame) + ".BMP"), build_bmp(s));
  }
}

// On every kind of clip a lower target never gives a larger stream; the
// stream's PSNR lands within -0.2/+0.5 dB of the target (+1 dB with a
// held picture), or a note says why not; no frame falls more than 1 dB
// under it.
TEST_F(QualityOptions, LowerTargetNeverGivesALargerStream) {
  const std::regex stats_line(R"(stats: 10 frames, (\d+) bytes .* PSNR (\d+\.\d\d) dB overall, (\d+\.\d\d) dB worst frame\n$)");
  for (const Clip kind : {Clip::pan, Clip::cut_after_still, Clip::cross_fade, Clip::still}) {
    write_clip(dir.path(), kind, 10);
    std::uintmax_t larger_target_bytes = UINTMAX_MAX;
    for (const std::string target : {"40", "36", "33", "30"}) {
      const std::string what = "clip " + std::to_string(static_cast<int>(kind)) + " at -q" + target;
      const RunResult r = run({"-q" + target, "c_", "c.qmx", "0", "9"});
      ASSERT_EQ(r.status, 0) << what << r.err;
      std::smatch stats;
      ASSERT_TRUE(std::regex_search(r.err, stats, stats_line)) << what << r.err;
      const std::uintmax_t bytes = size_of("c.qmx");
      EXPECT_EQ(std::stoull(stats[1]), bytes) << what;
      EXPECT_LE(bytes, larger_target_bytes) << what;
      larger_target_bytes = bytes;
      const double psnr = std::stod(stats[2]);
      const double wanted = std::stod(target);
      const bool noted = r.err.rfind("note: ", 0) == 0;
      // A held picture is refined over its repeats: on a clip this short it
      // may end up to 1 dB above.
      const double above = kind == Clip::pan || kind == Clip::cross_fade ? 0.5 : 1.0;
      if (!noted) {
        EXPECT_GE(psnr, wanted - 0.2) << what;
        EXPECT_LE(psnr, wanted + above) << what;
        EXPECT_GE(std::stod(stats[3]), wanted - 1.0) << what;
      }
      EXPECT_EQ(unpack("c.qmx").status, 0) << what;
    }
  }
}

// -q and --size read frames ahead of the one they code: a frame that
// cannot be read is still reported in its turn, after the frames before
// it are coded, as the default coder reports it.
TEST_F(QualityOptions, AFrameThatCannotBeReadIsReportedInItsTurn) {
  write_series(dir.path(), 6, 40, 24);
  write_bytes(dir / "f_3.BMP", {'B', 'M', 1, 2});
  const auto masked = [](const std::string& out) {
    return std::regex_replace(out, std::regex(" : level [12] : \\d+%"), " : coded");
  };
  const RunResult plain = run({"f_", "p.qmx", "0", "5"});
  ASSERT_EQ(plain.status, 10);
  for (const std::string option : {"-q35", "--size=1M"}) {
    const RunResult r = run({option, "f_", "q.qmx", "0", "5"});
    EXPECT_EQ(r.status, plain.status) << option;
    EXPECT_EQ(masked(r.out), masked(plain.out)) << option;
    // --size's pass says that the output has not been touched.
    EXPECT_EQ(r.err, plain.err + (option == "-q35" ? "" : "note: --size stopped in pass 1: q.qmx is left as it was\n"))
        << option;
  }
}

// --stats measures and changes nothing: the default and -O streams and
// the progress lines stay as they are.
TEST_F(QualityOptions, StatsChangeNoStream) {
  write_series(dir.path(), 3, 40, 24);
  for (const std::string coder : {"-t1", "-O"}) {
    const RunResult plain = run({coder, "f_", "a.qmx", "0", "2"});
    const RunResult measured = run({coder, "--stats", "f_", "b.qmx", "0", "2"});
    ASSERT_EQ(measured.status, 0);
    EXPECT_EQ(read_text(dir / "a.qmx"), read_text(dir / "b.qmx")) << coder;
    EXPECT_EQ(plain.out, measured.out) << coder;
    EXPECT_EQ(plain.err, "");
    EXPECT_TRUE(std::regex_match(measured.err, kStatsLine)) << measured.err;
  }
}

// --size ignores -O too, with the same one line, and writes the same stream.
TEST_F(QualityOptions, OptimizeBesideSizeIsIgnoredWithOneWarning) {
  write_series(dir.path(), 3, 40, 24);
  const RunResult optimized = run({"-O", "--size=4K", "f_", "o.qmx", "0", "2"});
  ASSERT_EQ(optimized.status, 0) << optimized.err;
  ASSERT_EQ(run({"--size=4K", "f_", "p.qmx", "0", "2"}).status, 0);
  EXPECT_EQ(read_text(dir / "o.qmx"), read_text(dir / "p.qmx"));
  EXPECT_TRUE(optimized.err.starts_with(kOptimizeIgnored)) << optimized.err;
  EXPECT_EQ(optimized.err.find("warning", 1), std::string::npos) << optimized.err;
}

// The summary counts what the run wrote: the bytes are the file's, the
// frames take their plural, the rate is the run's even with no frame.
TEST_F(QualityOptions, SummaryCountsWhatWasWritten) {
  write_series(dir.path(), 2, 8, 4);
  struct Case {
    std::string start, end;
    std::string frames;
    std::string video;
  };
  const Case cases[] = {
      {"5", "2", "0 frames", "0.00 s of video at 4 frames/s"},
      {"1", "1", "1 frame", "0.25 s of video at 4 frames/s"},
      {"0", "1", "2 frames", "0.50 s of video at 4 frames/s"},
  };
  for (const Case& c : cases) {
    const RunResult r = run({"--stats", "f_", "c.qmx", c.start, c.end});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string summary = r.err.substr(r.err.find("stats: "));
    EXPECT_TRUE(summary.starts_with("stats: " + c.frames + ", " + std::to_string(size_of("c.qmx")) + " bytes ("))
        << summary;
    EXPECT_NE(summary.find(", " + c.video + ", "), std::string::npos) << summary;
  }
}

// On a terminal the per-frame lines give way to one line updated in place,
// fitted to the terminal's width (its own, else COLUMNS), with the time
// left for a file series.
TEST_F(QualityOptions, StatsOnATerminalUpdateOneLineThatFits) {
  if (run_program_in("/bin/sh", {"-c", "command -v script && command -v stty"}, dir.path(), {"PATH=/usr/bin:/bin"})
          .status != 0)
    GTEST_SKIP() << "no script(1) and stty(1) to give the program a terminal (Debian: bsdutils, coreutils)";
  write_series(dir.path(), 3, 40, 24);
  // The terminal that script(1) makes has no size when its own input is
  // not one (here /dev/null): stty gives it one.
  const auto on_terminal = [&](const std::string& before, const std::string& columns) {
    return run_program_in("/usr/bin/script",
                          {"-qec", before + std::string(BMP2QMX_PATH) + " --stats f_ t.qmx 0 2", "/dev/null"},
                          dir.path(), {"LC_ALL=C.UTF-8", "TERM=dumb", "PATH=/usr/bin:/bin", "COLUMNS=" + columns});
  };
  const RunResult wide = on_terminal("", "200");
  ASSERT_EQ(wide.status, 0) << wide.out;
  EXPECT_EQ(wide.out.find("level"), std::string::npos) << wide.out;
  EXPECT_TRUE(std::regex_search(wide.out, std::regex("\rf_2\\.BMP : 2 of 3 frames, 0\\.5 s of video, [0-9.]+ frames/s, "
                                                     "\\d+ bytes, PSNR \\d+\\.\\d\\d dB, 0:0\\d left[ ]*\r\nstats: 3 frames")))
      << wide.out;

  // 40 columns from the terminal (over a wider COLUMNS), or from COLUMNS:
  // every live line stays within 39, and the PSNR and time left remain.
  for (const auto& [before, columns] : {std::pair<std::string, std::string>{"stty cols 40 && ", "200"}, {"", "40"}}) {
    const RunResult narrow = on_terminal(before, columns);
    ASSERT_EQ(narrow.status, 0) << narrow.out;
    std::vector<std::string> lines;
    std::string line;
    for (const char c : narrow.out) {
      if (c != '\r' && c != '\n') {
        line += c;
        continue;
      }
      if (line.starts_with("f_")) lines.push_back(line);
      line.clear();
    }
    ASSERT_EQ(lines.size(), 3u) << narrow.out;
    for (const std::string& l : lines) EXPECT_LE(l.size(), 39u) << before << l;
    EXPECT_TRUE(std::regex_match(lines[2], std::regex("f_2\\.BMP : PSNR \\d+\\.\\d\\d dB, 0:0\\d left *"))) << lines[2];
  }
}

}  // namespace

namespace {

// --size on several threads writes the stream and the console lines that
// one thread writes, byte for byte: frames of another size, a start frame
// other than 0, a step other than 1, a still stretch after grain.
TEST_F(QualityOptions, ThreadsWriteTheOneThreadStream) {
  write_series(dir.path(), 7, 37, 21);
  // A still stretch: frames 7..9 repeat frame 6.
  for (int frame = 7; frame < 10; ++frame) fs::copy_file(dir / "f_6.BMP", dir / ("f_" + std::to_string(frame) + ".BMP"));
  struct Case {
    std::vector<std::string> frames;
  };
  const Case cases[] = {{{"0", "9"}}, {{"2", "9", "1"}}, {{"1", "9", "3"}}};
  for (const Case& c : cases) {
    std::vector<std::string> one = {"--size=6K", "--threads=1", "f_", "one.qmx"};
    one.insert(one.end(), c.frames.begin(), c.frames.end());
    const RunResult single = run(one);
    ASSERT_EQ(single.status, 0) << single.err;
    for (const std::string threads : {"2", "8"}) {
      std::vector<std::string> many = one;
      many[1] = "--threads=" + threads;
      many[3] = "many.qmx";
      const RunResult r = run(many);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_text(dir / "many.qmx"), read_text(dir / "one.qmx")) << threads << " threads, " << c.frames[0];
      EXPECT_EQ(r.out, single.out);
    }
  }
  EXPECT_EQ(run({"--threads=0", "f_", "x.qmx", "0", "1"}).status, 10);
}

}  // namespace
