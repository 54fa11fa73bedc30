// bmp2qmx as a user runs it: exact console bytes in both encodings, exit
// status and the stream file, byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "cli_support.h"
#include "common/version.h"
#include "golden_text.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// This stands at the front of the expected stdout in the parameterized tests, including runs that
// end in an error. It takes the version from kVersion, so a version change needs no edit here. The
// text is UTF-8 and goes through console() before it is compared.
const std::string kBanner =
    "携帯動画プレーヤー向けムービーデータエンコーダ bmp2qmx ver " + std::string(qmx::kVersion) + "\n";
// The level the tool writes with, used for every expected stream.
constexpr int kToolLevel = 2;

using Pixels = std::vector<std::uint16_t>;

// A 24-bit BMP of w x h with a picture that moves with `frame`.
Pixels write_frame(const fs::path& path, int w, int h, int frame) {
  // The pixels returned are the 16-bit values of the same picture that went into the file, so the
  // caller can hand them to the reference coder without reading the BMP back.
  const TestBmp bmp = moving_bmp(w, h, frame);
  write_bytes(path, bmp.file);
  return bmp.pixels;
}

// The stream holds the header and the frame records but no end record. A run that fails partway
// leaves exactly that, so tests of a complete run add the end with with_end.
struct ExpectedRun {
  Bytes stream;
  std::string progress;  // the progress lines, UTF-8
};

// What the tool must write for `frames` (frame numbers `numbers`), from the
// reference coder and payload writer.
ExpectedRun expected_run(const std::vector<Pixels>& frames, const std::vector<int>& numbers,
                         const std::string& prefix, int w, int h, int tolerance, int frame_rate) {
  ExpectedRun out;
  // The header has 16 bits for the rate, so the mask keeps the low part: 70000 - 65536 = 4464, and
  // 65536 becomes 0.
  out.stream = stream_header(w, h, frame_rate & 0xFFFF);
  // Black is the reference picture when a run starts at a frame number other than 0. Frame number
  // 0 gets no reference at all (nullptr), so the choice below depends on the number in the file
  // name and not on the position in the series.
  Pixels previous(static_cast<std::size_t>(w * h), 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The coder works on a copy, and that copy, not the source frame, becomes the reference for
    // the next frame. Whatever a tolerance lets the coder alter is thereby carried into the next
    // comparison, as it is for a decoder.
    Pixels work = frames[i];
    const ReferenceCoding coding = reference_choose_codes(numbers[i] == 0 ? nullptr : &previous,
                                                          work, w, h, tolerance);
    const Bytes payload = reference_payload(coding.codes, coding.literals, kToolLevel);
    previous = work;
    append_record(out.stream, payload);
    // A first word other than zero marks a payload as level 2. The percentage compares the payload
    // with 2 bytes per pixel and rounds down: 12 bytes for a 4x4 frame give 1200 / 32 = 37%.
    const int level = get32(payload, 0) != 0 ? 2 : 1;
    out.progress += prefix + std::to_string(numbers[i]) + ".BMP : level " + std::to_string(level) +
                    " : " + std::to_string(payload.size() * 100 / (static_cast<std::size_t>(w * h) * 2)) + "%\n";
  }
  return out;
}

// The stream is taken by value, so the caller's copy stays without the end record and can still be
// compared with a cut-off run.
Bytes with_end(Bytes stream) {
  stream.insert(stream.end(), kEndRecord.begin(), kEndRecord.end());
  return stream;
}

// Each test runs once per console encoding, with a fresh scratch folder each time. Runs within one
// test share that folder, so files left by an earlier run are still there for the next one.
class Bmp2qmx : public ::testing::TestWithParam<Console> {
 protected:
  RunResult run(const std::vector<std::string>& args, bool merged = false) {
    return run_program(BMP2QMX_PATH, args, dir.path(), GetParam(), merged);
  }
  std::string console(const std::string& utf8) { return in_console(utf8, GetParam()); }
  // The golden text `name`, which `r` printed after the banner; rewritten
  // from the UTF-8 run only.
  std::string golden(const std::string& name, const RunResult& r) {
    // The view points into r.out and must not outlive r. It also stays unset when the banner is
    // absent, so output of a run that went wrong at the start is not offered as new golden text.
    std::optional<std::string_view> printed;
    if (GetParam() == Console::utf8 && r.out.starts_with(kBanner)) printed = std::string_view(r.out).substr(kBanner.size());
    return golden_text(name, printed);
  }
  // Expected texts are given in UTF-8 and converted here. Pass the raw captured result, not one
  // already converted.
  void expect_console(const RunResult& r, const std::string& out, const std::string& err, int status) {
    EXPECT_EQ(r.out, console(out));
    EXPECT_EQ(r.err, console(err));
    EXPECT_EQ(r.status, status);
  }
  // The pictures come back in the order of `numbers`, which expected_run relies on to pair
  // frames[i] with numbers[i].
  std::vector<Pixels> series(const std::string& prefix, const std::vector<int>& numbers, int w, int h) {
    std::vector<Pixels> frames;
    for (const int n : numbers) frames.push_back(write_frame(dir / (prefix + std::to_string(n) + ".BMP"), w, h, n));
    return frames;
  }
  ScratchDir dir;
};

TEST_P(Bmp2qmx, ConvertsASeriesByteForByte) {
  // `read` lists the frame numbers the tool must pick from start, end and step: 0 to 5 by 2 gives
  // 0, 2, 4, with the end itself not reached.
  struct Case {
    std::vector<std::string> options;
    int start, end, step;
    std::vector<int> read;
    int tolerance, frame_rate;
    int w, h;
    std::string err = "";
  };
  const std::string rate_fault = "warning: frame rate ";
  const Case cases[] = {
      {{}, 0, 3, 1, {0, 1, 2, 3}, 1, 4, 16, 12},
      {{"-t0", "-r8"}, 0, 2, 1, {0, 1, 2}, 0, 8, 33, 7},
      {{"-t3"}, 0, 5, 2, {0, 2, 4}, 3, 4, 5, 5},
      {{"-r70000"}, 3, 4, 1, {3, 4}, 1, 70000, 8, 8,  // against black; rate 4464
       rate_fault + "70000 does not fit the stream's 16 bits: written as 4464\n"},
      {{"-r0"}, 0, 0, 1, {0}, 1, 0, 3, 2, rate_fault + "0 is written, which a player shows at 1 frame a second\n"},
      {{"-r65536"}, 0, 0, 1, {0}, 1, 65536, 3, 2,
       rate_fault + "65536 does not fit the stream's 16 bits: written as 0, which a player shows at 1 frame a second\n"},
      {{"-r65535"}, 0, 0, 1, {0}, 1, 65535, 3, 2},
      {{}, 2, 2, 1, {2}, 1, 4, 320, 240},
      {{}, 0, 1, 1, {0, 1}, 1, 4, 2, 2},
  };
  for (const Case& c : cases) {
    // The cases reuse the same names, so frames of an earlier case stay behind in their old size.
    // In the case with step 2 these are f_1 at 33x7 and f_3 at 16x12 beside new 5x5 frames;
    // reading a skipped number would show as a size change.
    const std::vector<Pixels> frames = series("f_", c.read, c.w, c.h);
    std::vector<std::string> args = c.options;
    args.insert(args.end(), {"f_", "out.qmx", std::to_string(c.start), std::to_string(c.end)});
    // A step of 1 is left off the command line, so those cases also check the default step.
    if (c.step != 1) args.push_back(std::to_string(c.step));
    const RunResult r = run(args);
    const ExpectedRun want = expected_run(frames, c.read, "f_", c.w, c.h, c.tolerance, c.frame_rate);
    expect_console(r, kBanner + want.progress, c.err, 0);
    EXPECT_EQ(read_bytes(dir / "out.qmx"), with_end(want.stream)) << c.w << "x" << c.h;
  }
}

// Likely a mistyped order: the stream of no frames is written, and said.
TEST_P(Bmp2qmx, StartAfterEndWritesOnlyTheEndRecord) {
  // With -r0 a run that has frames warns about the rate. No header is written here, so no rate is
  // stored and the warning about the order must stand alone.
  const RunResult r = run({"-r0", "none_", "out.qmx", "29", "0"});
  expect_console(r, kBanner, "warning: start frame 29 is after end frame 0: the stream holds no frames, only its end record\n", 0);
  EXPECT_EQ(read_bytes(dir / "out.qmx"), kEndRecord);
}

TEST_P(Bmp2qmx, UsageAndVersion) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
    int status;
  };
  // A request for the usage text wins even when the other arguments would make a valid run, and it
  // ends with status 1 like a call without arguments. --version prints just the banner and ends
  // with 0.
  for (const Case& c : {Case{{}, true, 1}, Case{{"x", "o", "0", "1", "-h"}, true, 1},
                        Case{{"-Hx"}, true, 1}, Case{{"--version"}, false, 0}}) {
    const RunResult r = run(c.args);
    expect_console(r, kBanner + (c.usage ? golden("bmp2qmx_usage.stdout", r) : ""), "", c.status);
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
  // --help adds the usage text in English, and the options that the usage
  // text cannot list.
  const RunResult help = run({"--help"});
  // Unlike -h, --help ends with status 0.
  expect_console(help, kBanner + golden("bmp2qmx_help.stdout", help), "", 0);
}

TEST_P(Bmp2qmx, ArgumentErrorsStopBeforeTheOutputIsCreated) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The message depends on which fault is met first: a lone -t-1 is reported as a bad number, not
  // as missing arguments. An end frame of -3 counts as an option because of its leading minus.
  // 4294967296 is 2^32, one more than 32 bits can hold, and a step of 0 would never reach the end.
  const Case cases[] = {
      {{"-x", "p", "o", "0", "1"}, "error:オプション指定が変です\n"},
      {{"--verbose"}, "error:オプション指定が変です\n"},
      {{"p", "o", "0", "-3"}, "error:オプション指定が変です\n"},
      {{"-t", "p", "o", "0", "1"}, "error:数値指定が変です\n"},
      {{"-t-1"}, "error:数値指定が変です\n"},
      {{"-r99999999999"}, "error:数値指定が変です\n"},
      {{"p", "o", "+7", "9"}, "error:フレーム指定が変です\n"},
      {{"p", "o", "0", "9", "0"}, "error:フレーム指定が変です\n"},
      {{"p", "o", "0", "4294967296"}, "error:フレーム指定が変です\n"},
      {{"p", "o", "0", "9", "1", "extra"}, "引数が多すぎです\n"},
      {{"p", "o", "0"}, "引数が足りません\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    expect_console(r, kBanner, c.message, 10);
    EXPECT_FALSE(fs::exists(dir / "o"));
  }
}

TEST_P(Bmp2qmx, MessagesOfBothStreamsKeepTheirOrder) {
  // The file name goes to stdout without a line end and the error goes to stderr. With both in one
  // file, the expected text appears only if the name is flushed before the error is written.
  const RunResult r = run({"missing_", "out.qmx", "0", "1"}, /*merged=*/true);
  EXPECT_EQ(r.out, console(kBanner + "missing_0.BMP : BMPの読み込みに失敗しました\n"));
  EXPECT_EQ(r.status, 10);
  // read_bytes gives an empty result for a missing file as well as for an empty one, so this holds
  // in either case.
  EXPECT_TRUE(read_bytes(dir / "out.qmx").empty());
}

TEST_P(Bmp2qmx, BadFramesStopTheRunAndKeepWhatWasWritten) {
  const std::vector<Pixels> good = series("s_", {0}, 4, 4);
  // No case below gets past frame 0 of this series, so this one-frame stream is the longest file
  // expected.
  const ExpectedRun first = expected_run(good, {0}, "s_", 4, 4, 1, 4);
  BmpLayout sixteen;
  // Twelve component bytes are four pixels of 24 bits. Offset 28 in a BMP is the bit count, so the
  // patch below turns a valid file into one that claims 16 bits.
  sixteen.pixels.assign(12, 0);
  Bytes sixteen_bit = build_bmp(sixteen);
  put16(sixteen_bit, 28, 16);
  write_bytes(dir / "s_1.BMP", sixteen_bit);
  // The BMP file header takes 14 bytes, which leaves 6 bytes of the info header.
  Bytes short_header(20, 0);  // "BM" and no whole info header
  short_header[0] = 'B';
  short_header[1] = 'M';
  write_bytes(dir / "s_2.BMP", short_header);
  // One pixel wider than frame 0, so the frame itself is readable and only the change of size can
  // stop the run.
  write_frame(dir / "s_3.BMP", 5, 4, 3);
  // A directory can have the right name but has no bytes to read, so the failure comes at the
  // header. s_6.BMP is deliberately left out of the series as the missing file.
  fs::create_directory(dir / "s_4.BMP");
  BmpLayout cut;
  cut.pixels.assign(12, 0);
  Bytes cut_file = build_bmp(cut);
  cut_file.pop_back();
  write_bytes(dir / "s_5.BMP", cut_file);
  ASSERT_EQ(mkfifo((dir / "s_7.BMP").c_str(), 0644), 0);  // no writer: no hang
  // Each of the two exceeds the 320x240 limit by one pixel in one direction, so width and height
  // are checked separately.
  write_frame(dir / "big_0.BMP", 321, 240, 0);
  write_frame(dir / "tall_0.BMP", 320, 241, 0);

  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    // The expected content of the output after the failure; empty when the run fails at its first
    // frame.
    Bytes file;
  };
  const std::string bmp_failed = "BMPの読み込みに失敗しました\n";
  // One refusal per field the reader checks, each after a good frame 0.
  const auto patched = [&](const char* name, std::size_t at, std::uint32_t value, int bytes, int bit_count = 24) {
    BmpLayout layout;
    layout.pixels.assign(bit_count == 8 ? 4 : 12, 0);
    layout.bit_count = bit_count;
    if (bit_count == 8) layout.palette.assign(2, {1, 2, 3});
    Bytes file = build_bmp(layout);
    // `bytes` chooses the kind of damage: 2 or 4 overwrites a field of that size at `at`, and 0
    // cuts the file to `at` bytes. The cut at 60 falls inside the colour table, which starts at 14
    // + 40 = 54 and holds two entries of 4 bytes, up to 62.
    if (bytes == 2) put16(file, at, value); else if (bytes == 4) put32(file, at, value); else file.resize(at);
    write_bytes(dir / name, file);
  };
  patched("r_1.BMP", 0, 'X', 2);                 // signature
  patched("r_2.BMP", 14, 12, 4);                 // OS/2 info header
  patched("r_3.BMP", 30, 1, 4, 8);               // RLE compression
  patched("r_4.BMP", 18, 0xFFFFFFFE, 4);         // width -2
  patched("r_5.BMP", 46, 257, 4, 8);             // 257 colours
  patched("r_6.BMP", 60, 0, 0, 8);               // cut in the colour table
  patched("r_7.BMP", 10, 0x7FFFFFF0, 4);         // pixel data far past the end
  // The copy gives the r_ series the same first frame as s_, so both leave the same stream. Only
  // the progress line differs, because it shows the file name.
  fs::copy_file(dir / "s_0.BMP", dir / "r_0.BMP");
  const std::string r_first = expected_run(good, {0}, "r_", 4, 4, 1, 4).progress;
  // The name appears twice: first from the progress line, then from the BMP reader's own message.
  const auto refusal = [&](int n, const std::string& text) {
    const std::string name = "r_" + std::to_string(n) + ".BMP";
    return r_first + name + " : " + name + ":" + text;
  };

  // In the r_ cases the end and the step are the same number n, so the run reads frame 0 and then
  // frame n and passes over the other damaged files.
  const Case cases[] = {
      {{"r_", "o", "0", "1", "1"}, refusal(1, "not BMP file"), bmp_failed, first.stream},
      {{"r_", "o", "0", "2", "2"}, refusal(2, "BMP info header not support"), bmp_failed, first.stream},
      {{"r_", "o", "0", "3", "3"}, refusal(3, "compressed BMP not support"), bmp_failed, first.stream},
      {{"r_", "o", "0", "4", "4"}, refusal(4, "negative width not support"), bmp_failed, first.stream},
      {{"r_", "o", "0", "5", "5"}, refusal(5, "pallet size error"), bmp_failed, first.stream},
      {{"r_", "o", "0", "6", "6"}, refusal(6, "pallet read error"), bmp_failed, first.stream},
      {{"r_", "o", "0", "7", "7"}, refusal(7, "BMP graphic data read error"), bmp_failed, first.stream},
      {{"s_", "o", "0", "1"}, first.progress + "s_1.BMP : s_1.BMP:16bit color not support", bmp_failed, first.stream},
      {{"s_", "o", "2", "2"}, "s_2.BMP : s_2.BMP:ヘッダ読み込みに失敗しました\n", bmp_failed, {}},
      {{"s_", "o", "0", "3", "3"}, first.progress + "s_3.BMP : ", "画面サイズが変化しています\n", first.stream},
      {{"s_", "o", "4", "4"}, "s_4.BMP : s_4.BMP:ヘッダ読み込みに失敗しました\n", bmp_failed, {}},
      {{"s_", "o", "5", "5"}, "s_5.BMP : s_5.BMP:BMP graphic data read error", bmp_failed, {}},
      {{"s_", "o", "6", "6"}, "s_6.BMP : ", bmp_failed, {}},
      {{"s_", "o", "7", "7"}, "s_7.BMP : s_7.BMP:ヘッダ読み込みに失敗しました\n", bmp_failed, {}},
      {{"big_", "o", "0", "0"}, "big_0.BMP : ", "画像サイズは320x240以内です\n", {}},
      {{"tall_", "o", "0", "0"}, "tall_0.BMP : ", "画像サイズは320x240以内です\n", {}},
  };
  for (const Case& c : cases) {
    fs::remove(dir / "o");  // each run makes its output anew
    const RunResult r = run(c.args);
    expect_console(r, kBanner + c.out, c.err, 10);
    EXPECT_EQ(read_bytes(dir / "o"), c.file) << c.args[0] << c.args[2];
  }
}

TEST_P(Bmp2qmx, LowerCaseExtensionIsFoundButTheNameShownStaysUpperCase) {
  // Only the lower-case file exists. expected_run still builds its progress line with .BMP, which
  // is the spelling the tool must print.
  const Pixels frame = write_frame(dir / "low_0.bmp", 6, 4, 0);
  const RunResult r = run({"low_", "out.qmx", "0", "0"});
  const ExpectedRun want = expected_run({frame}, {0}, "low_", 6, 4, 1, 4);
  expect_console(r, kBanner + want.progress, "", 0);
  EXPECT_EQ(read_bytes(dir / "out.qmx"), with_end(want.stream));
}

// A run that reads no frame leaves an existing output exactly as it was
// (same bytes, same inode); a run that does read frames replaces it whole.
TEST_P(Bmp2qmx, ExistingOutputIsKeptUntilTheFirstFrameIsRead) {
  const std::vector<Pixels> frames = series("k_", {0, 1}, 6, 5);
  // Being longer than the new stream, the old content would show as leftover bytes if the output
  // were overwritten without being cut.
  const Bytes old_stream(5000, 0xAB);  // longer than any new one
  write_bytes(dir / "keep.qmx", old_stream);
  // The link target is relative to the scratch folder. Runs that write through link.qmx must
  // change keep.qmx and leave the link a link.
  fs::create_symlink("keep.qmx", dir / "link.qmx");
  struct stat before {};
  ASSERT_EQ(stat((dir / "keep.qmx").c_str(), &before), 0);
  // This compares identity only; the content is checked separately. The same inode means the file
  // was rewritten in place and not replaced by a new one under the same name.
  const auto expect_kept = [&](const std::string& what) {
    struct stat after {};
    ASSERT_EQ(stat((dir / "keep.qmx").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << what;
    EXPECT_TRUE(fs::is_symlink(dir / "link.qmx")) << what;
  };

  const std::string failed = "BMPの読み込みに失敗しました\n";
  expect_console(run({"mistyped_", "keep.qmx", "0", "29"}), kBanner + "mistyped_0.BMP : ", failed, 10);
  EXPECT_EQ(read_bytes(dir / "keep.qmx"), old_stream);
  write_frame(dir / "big_0.BMP", 321, 240, 0);
  // This frame can be read but is too large, so the output must stay untouched until the size has
  // been accepted too.
  expect_console(run({"big_", "link.qmx", "0", "0"}), kBanner + "big_0.BMP : ", "画像サイズは320x240以内です\n", 10);
  EXPECT_EQ(read_bytes(dir / "keep.qmx"), old_stream);
  expect_kept("after failed runs");

  const ExpectedRun want = expected_run(frames, {0, 1}, "k_", 6, 5, 1, 4);
  expect_console(run({"k_", "link.qmx", "0", "1"}), kBanner + want.progress, "", 0);
  EXPECT_EQ(read_bytes(dir / "keep.qmx"), with_end(want.stream));
  expect_kept("after a good run");
  // Start after end is a successful run without frames. It does replace the old content, unlike
  // the failed runs above.
  EXPECT_EQ(run({"k_", "keep.qmx", "5", "4"}).status, 0);
  EXPECT_EQ(read_bytes(dir / "keep.qmx"), kEndRecord);
  expect_kept("after an empty run");
}

// An output that is one of the frames to read, under any name, is refused
// before anything is written; the frame stays whole.
TEST_P(Bmp2qmx, OutputThatIsAnInputFrameIsRefused) {
  series("x_", {0, 1}, 4, 4);
  // With the lower-case name on disk, the refusal can show whether it prints the name found or the
  // upper-case one it looked for first.
  fs::rename(dir / "x_1.BMP", dir / "x_1.bmp");
  // A hard link shares no part of its path with the frame, and a symbolic link has to be followed,
  // so comparing names would miss both.
  fs::create_hard_link(dir / "x_0.BMP", dir / "hard.qmx");
  fs::create_symlink("x_1.bmp", dir / "soft.qmx");
  const Bytes frame0 = read_bytes(dir / "x_0.BMP");
  const Bytes frame1 = read_bytes(dir / "x_1.bmp");
  struct Case {
    std::string output;
    std::string frame;
  };
  // The refusal names the file as it was found.
  for (const Case& c : {Case{"x_0.BMP", "x_0.BMP"}, Case{"hard.qmx", "x_0.BMP"}, Case{"x_1.bmp", "x_1.bmp"},
                        Case{"soft.qmx", "x_1.bmp"}}) {
    // Frame 2 does not exist, yet the complaint is about the output, and stdout holds nothing
    // after the banner. The check therefore comes before the first frame is announced.
    expect_console(run({"x_", c.output, "0", "2"}), kBanner,
                   "変換後QMXが変換元BMPと同じファイルです: " + c.frame + "\n", 10);
    EXPECT_EQ(read_bytes(dir / "x_0.BMP"), frame0) << c.output;
    EXPECT_EQ(read_bytes(dir / "x_1.bmp"), frame1) << c.output;
  }
  // Frames outside the run's numbers are not its inputs.
  EXPECT_EQ(run({"x_", "x_1.bmp", "0", "0"}).status, 0);
}

TEST_P(Bmp2qmx, OutputThatCannotBeWrittenNeverEndsInSuccess) {
  series("w_", {0, 1}, 4, 4);
  fs::create_directory(dir / "adir");
  struct Case {
    std::string output;
    std::string out;
    std::string err;
  };
  // The first two outputs cannot be opened, so no frame name is printed. /dev/full opens normally
  // and fails on writing, which is why the name of frame 0 is already on stdout there.
  const Case cases[] = {
      {"no/such/dir/out.qmx", "", "ファイルが作れません\n"},
      {"adir", "", "ファイルが作れません\n"},
      {"/dev/full", "w_0.BMP : ", "書き込みに失敗しました\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run({"w_", c.output, "0", "1"});
    expect_console(r, kBanner + c.out, c.err, 10);
  }
}

// A full disk (here a file-size limit) in the middle of a record: the file
// is cut back to the header and the whole frames before it.
TEST_P(Bmp2qmx, FailedWriteLeavesTheHeaderAndWholeFrames) {
  const std::vector<Pixels> frames = series("d_", {0, 1, 2}, 16, 12);
  const ExpectedRun want = expected_run(frames, {0, 1, 2}, "d_", 16, 12, 1, 4);
  // Record 1 is the second frame, so its offset is the length of the header plus the first whole
  // frame.
  const Bytes one_frame(want.stream.begin(),
                        want.stream.begin() + static_cast<std::ptrdiff_t>(split_stream(want.stream).records.at(1).offset));
  // Both limits let the first frame through and stop the second record early, after 5 or 11 of its
  // bytes.
  for (const std::size_t limit : {one_frame.size() + 5, one_frame.size() + 8 + 3}) {
    // Passing the size limit raises SIGXFSZ, which would end the tool. The shell ignores it and
    // exec keeps it ignored, so the write returns an error instead. start_program resets this
    // signal to its default, so the trap has to be set inside the child. Because of exec, the
    // status is the tool's own.
    const RunResult r = run_program_in(
        "/bin/sh", {"-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " " BMP2QMX_PATH " d_ out.qmx 0 2"},
        dir.path(), {locale_for(GetParam())});
    EXPECT_EQ(r.err, console("書き込みに失敗しました\n"));
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(read_bytes(dir / "out.qmx"), one_frame) << limit;
  }
}

// A reader of the console that goes away does not end the run: the stream
// is written whole and the status is the run's own.
TEST_P(Bmp2qmx, ConsoleThatGoesAwayLeavesTheStreamWhole) {
  const std::vector<Pixels> frames = series("p_", {0, 1, 2}, 6, 4);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  // With the read end closed before the start, a write to the console fails from the first byte.
  // start_program also restores the default SIGPIPE action, so the tool must deal with the signal
  // itself.
  close(pipe_ends[0]);
  Redirects to_nobody;
  // No capture file is made for stdout in this case, so r.out is empty and is not compared.
  to_nobody.stdout_fd = pipe_ends[1];
  const RunResult r = finish_program(
      start_program(BMP2QMX_PATH, {"p_", "out.qmx", "0", "2"}, dir.path(), {locale_for(GetParam())}, to_nobody),
      dir.path());
  close(pipe_ends[1]);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(dir / "out.qmx"), with_end(expected_run(frames, {0, 1, 2}, "p_", 6, 4, 1, 4).stream));
}

// A frame given pixel by pixel as 8-bit components that pack exactly.
void write_exact(const fs::path& path, int w, int h, const Pixels& pixels) {
  // The low five bits go into the first byte, which a BMP stores as blue, then six bits of green
  // and five of red. Shifting up leaves zeros below, so packing again loses nothing: 0x1234 has
  // parts 20, 17 and 2, stored as 160, 68 and 16.
  BmpLayout s;
  s.width = w;
  s.height = h;
  for (const std::uint16_t p : pixels)
    s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>((p & 31) << 3),
                                     static_cast<std::uint8_t>((p >> 5 & 63) << 2),
                                     static_cast<std::uint8_t>((p >> 11) << 3)});
  write_bytes(path, build_bmp(s));
}

TEST_P(Bmp2qmx, SectionChoiceShowsInPayloadLevelAndPercentage) {
  Pixels pairs;  // A A B B ... : codes 0, 15, 0, 15, ... never repeat
  // Neighbouring pairs differ by 4, 8 and 4 in the three colour parts, well beyond the default
  // tolerance of 1, so no pair can pass for the one before it. The largest value, 0xEF3D, still
  // fits 16 bits.
  for (int i = 0; i < 8; ++i) pairs.insert(pairs.end(), 2, static_cast<std::uint16_t>(i * 0x2104 + 0x0821));
  Pixels distinct;  // every pixel a literal at -t0
  // Multiplying by 257 repeats the byte, giving 0x0000, 0x0101 up to 0xFFFF: 256 different values.
  for (int i = 0; i < 256; ++i) distinct.push_back(static_cast<std::uint16_t>(i * 257));
  write_exact(dir / "one_0.BMP", 4, 4, Pixels(16, 0x1234));
  // The same picture again, so frame 1 can be coded entirely from frame 0 and its payload carries
  // no literal.
  write_exact(dir / "one_1.BMP", 4, 4, Pixels(16, 0x1234));
  write_exact(dir / "pairs_0.BMP", 16, 1, pairs);
  write_exact(dir / "lit_0.BMP", 16, 16, distinct);
  write_exact(dir / "tie_0.BMP", 4, 1, {0x0000, 0xFFFF, 0x0000, 0xFFFF});

  // A first word of zero means level 1. Sixteen pixels take sixteen 4-bit codes, two to a byte,
  // followed by one literal per pair with the low byte first: 4 + 8 + 16 = 28 bytes, or 87% of 32.
  Bytes packed_pairs = {0, 0, 0, 0};
  packed_pairs.insert(packed_pairs.end(), 8, 0x0F);
  for (int i = 0; i < 8; ++i) {
    packed_pairs.push_back(static_cast<std::uint8_t>(i * 0x2104 + 0x0821));
    packed_pairs.push_back(static_cast<std::uint8_t>((i * 0x2104 + 0x0821) >> 8));
  }
  // The first word of a level 2 payload is the length of its packed code section, 16 bytes here.
  // The literals follow: 4 + 16 + 512 = 532 bytes against 512 raw, hence 103%.
  Bytes all_literal = {16, 0, 0, 0};
  all_literal.insert(all_literal.end(), 16, 0x0F);
  for (const std::uint16_t p : distinct) all_literal.insert(all_literal.end(), {static_cast<std::uint8_t>(p), static_cast<std::uint8_t>(p >> 8)});

  struct Case {
    std::vector<std::string> args;
    int w, h;
    std::string progress;
    std::vector<Bytes> payloads;
  };
  // These payloads are written out by hand, so they check the tool without the reference coder. In
  // one_0 the word 6 covers the bytes 00 to 00 after it, and 34 12 is the single literal 0x1234.
  // The 12 and 6 bytes of the two frames give 37% and 18% of 32.
  const Case cases[] = {
      {{"one_", "o", "0", "1"}, 4, 4, "one_0.BMP : level 2 : 37%\none_1.BMP : level 2 : 18%\n",
       {{6, 0, 0, 0, 0x00, 0xF2, 0xD2, 0xE0, 0xA7, 0x00, 0x34, 0x12}, {2, 0, 0, 0, 0x5F, 0x00}}},
      {{"pairs_", "o", "0", "0"}, 16, 1, "pairs_0.BMP : level 1 : 87%\n", {packed_pairs}},
      {{"-t0", "lit_", "o", "0", "0"}, 16, 16, "lit_0.BMP : level 2 : 103%\n", {all_literal}},
      {{"tie_", "o", "0", "0"}, 4, 1, "tie_0.BMP : level 1 : 125%\n",
       {{0, 0, 0, 0, 0x00, 0xEE, 0x00, 0x00, 0xFF, 0xFF}}},
  };
  for (const Case& c : cases) {
    const RunResult r = run(c.args);
    expect_console(r, kBanner + c.progress, "", 0);
    const Bytes file = read_bytes(dir / "o");
    ASSERT_GE(file.size(), kStreamHeaderBytes);
    EXPECT_EQ(file, stream_of(c.w, c.h, c.payloads)) << c.args[0];
  }
}

// Frames with an odd pixel count lose nothing: decoding the stream gives
// back every source pixel at -t0.
TEST_P(Bmp2qmx, OddPixelCountsConvertWithEveryPixelCarried) {
  // 319x239 is the largest size with both sides odd inside the limit; 1x1 is the smallest possible
  // frame.
  for (const auto& size : {std::pair{3, 3}, std::pair{319, 239}, std::pair{1, 1}, std::pair{5, 1}}) {
    const auto [w, h] = size;
    const std::vector<Pixels> frames = series("odd_", {0, 1, 2}, w, h);
    const RunResult r = run({"-t0", "odd_", "odd.qmx", "0", "2"});
    ASSERT_EQ(r.status, 0);
    const Bytes file = read_bytes(dir / "odd.qmx");
    const SplitStream split = split_stream(file);
    ASSERT_EQ(split.records.size(), frames.size() + 1) << w << "x" << h;  // whole frames, the end record
    Pixels previous(static_cast<std::size_t>(w * h), 0);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      const StreamRecord& record = split.records[i];
      ASSERT_NE(record.kind, 0u);
      ASSERT_GE(record.payload.size(), 4u);
      // The first word must not be zero, so an odd frame has to come out as level 2.
      ASSERT_NE(get32(record.payload, 0), 0u) << "odd frames keep their runs";
      Pixels decoded;
      ASSERT_TRUE(reference_decode_payload(record.payload, previous, decoded, w, h)) << w << "x" << h;
      EXPECT_EQ(decoded, frames[i]) << w << "x" << h;
      // Each frame is decoded against the decoded one before it, as a player does, so an error in
      // one frame would also show in those after it.
      previous = decoded;
    }
    EXPECT_EQ(Bytes(file.begin() + static_cast<std::ptrdiff_t>(split.records.back().offset), file.end()), kEndRecord);
  }
}

// -O changes only which fitting codes are chosen: the same console lines
// in form, a stream no larger, and lossless at -t0.
TEST_P(Bmp2qmx, OptimizedCodingIsOptInAndLossless) {
  const std::vector<Pixels> frames = series("o_", {0, 1, 2}, 40, 30);
  const RunResult plain = run({"-t0", "o_", "plain.qmx", "0", "2"});
  // The options stand between the file arguments here, which also checks that they are accepted
  // after the prefix.
  const RunResult optimized = run({"o_", "-O", "-t0", "opt.qmx", "0", "2"});
  ASSERT_EQ(plain.status, 0);
  ASSERT_EQ(optimized.status, 0);
  // Comparing the plain run with the reference shows that the default coding is unaffected by the
  // option.
  EXPECT_EQ(read_bytes(dir / "plain.qmx"), with_end(expected_run(frames, {0, 1, 2}, "o_", 40, 30, 0, 4).stream));
  const Bytes file = read_bytes(dir / "opt.qmx");
  EXPECT_LE(file.size(), read_bytes(dir / "plain.qmx").size());
  const SplitStream split = split_stream(file);
  ASSERT_EQ(split.records.size(), frames.size() + 1);  // whole frames, the end record
  Pixels previous(40 * 30, 0);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    Pixels decoded;
    ASSERT_TRUE(reference_decode_payload(split.records[i].payload, previous, decoded, 40, 30));
    // The optimized stream may differ from the reference in its bytes, so it is judged by what it
    // decodes to.
    EXPECT_EQ(decoded, frames[i]);
    previous = decoded;
  }
  // The progress lines keep their form.
  EXPECT_NE(optimized.out.find("o_2.BMP : level "), std::string::npos);
  const RunResult bad = run({"-Ox", "o_", "x.qmx", "0", "2"});
  expect_console(bad, kBanner, "error:オプション指定が変です\n", 10);
}

// The returned names become part of the test names, where GoogleTest accepts letters, digits and
// underscores; a hyphen in shift_jis would not do.
INSTANTIATE_TEST_SUITE_P(Consoles, Bmp2qmx, ::testing::Values(Console::utf8, Console::shift_jis),
                         [](const auto& info) { return info.param == Console::utf8 ? "utf8" : "shift_jis"; });

// Language and character set follow the locale variables, also for a
// locale that is not installed (judged by its name): Japanese unless the
// locale asks for another language, Shift_JIS only for a Shift_JIS locale.
TEST(Bmp2qmxConsole, LanguageAndCharacterSetFollowTheLocale) {
  ScratchDir dir;
  const std::string utf8 = "引数が足りません\n";
  const std::string sjis = in_console(utf8, Console::shift_jis);
  const std::string english = "not enough arguments\n";
  struct Case {
    std::vector<std::string> env;
    std::string err;
  };
  // LC_ALL outranks the category variables, and those outrank LANG. LC_MESSAGES decides the
  // language and LC_CTYPE the character set, so the two can come from different variables. C and
  // POSIX name no language and give Japanese, even when LANG asks for English.
  const Case cases[] = {
      {{}, utf8},
      {{"LC_ALL=C"}, utf8},
      {{"LANG=C"}, utf8},
      {{"LC_ALL=POSIX"}, utf8},
      {{"LC_ALL=C.UTF-8"}, utf8},
      {{"LANG=ja_JP"}, utf8},
      {{"LANG=ja_JP.utf8"}, utf8},
      {{"LANG=ja_JP.UTF-8@latin"}, utf8},
      {{"LC_ALL=ja_JP.SJIS", "LANG=ja_JP.UTF-8"}, sjis},
      {{"LANG=ja_JP.Shift_JIS"}, sjis},
      {{"LANG=ja_JP.shift-jis"}, sjis},
      {{"LANG=ja_JP.CP932"}, sjis},
      {{"LANG=ja_JP.Windows-31J"}, sjis},
      {{"LANG=ja_JP.MS_KANJI"}, sjis},
      {{"LC_CTYPE=xx_YY.UTF-8", "LANG=ja_JP.SJIS"}, utf8},
      {{"LC_ALL=en_US.UTF-8"}, english},
      {{"LANG=de_DE.UTF-8"}, english},
      {{"LANG=fr_FR"}, english},
      {{"LC_MESSAGES=en_GB.UTF-8", "LANG=ja_JP.UTF-8"}, english},
      {{"LC_ALL=ja_JP.UTF-8", "LC_MESSAGES=en_GB.UTF-8"}, utf8},
      {{"LC_MESSAGES=C", "LANG=en_US.UTF-8"}, utf8},
      {{"LC_ALL=en_US.SJIS"}, english},
  };
  for (const Case& c : cases) {
    // The missing end frame gives a message before any file is touched. The environment is exactly
    // c.env, so the locale of the test runner cannot affect the result.
    const RunResult r = run_program_in(BMP2QMX_PATH, {"p", "o", "0"}, dir.path(), c.env);
    EXPECT_EQ(r.err, c.err) << (c.env.empty() ? "(none)" : c.env.front());
  }
}

// Every message in English, where the locale asks for it.
TEST(Bmp2qmxConsole, EnglishMessages) {
  ScratchDir dir;
  write_frame(dir / "e_0.BMP", 4, 4, 0);
  // Another width than e_0, so a run over both frames stops with the size message.
  write_frame(dir / "e_1.BMP", 5, 4, 1);
  write_frame(dir / "big_0.BMP", 321, 2, 0);
  write_bytes(dir / "short_0.BMP", {'B', 'M', 0, 0});
  const std::string english = "LANG=en_US.UTF-8";  // not installed
  const std::string banner = "movie data encoder for the handheld movie player bmp2qmx ver " + std::string(qmx::kVersion) + "\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;  // after the banner
    std::string err;
  };
  const Case cases[] = {
      {{"-tx"}, "", "error:the number is not valid\n"},
      {{"-x"}, "", "error:the option is not valid\n"},
      {{"p", "o", "x", "1"}, "", "error:the frame number is not valid\n"},
      {{"p", "o", "0", "1", "1", "1"}, "", "too many arguments\n"},
      {{"p", "o"}, "", "not enough arguments\n"},
      {{"e_", "no/such/o", "0", "1"}, "", "cannot create the file\n"},
      {{"none_", "o", "0", "0"}, "none_0.BMP : ", "reading the BMP failed\n"},
      {{"short_", "o", "0", "0"}, "short_0.BMP : short_0.BMP:reading the header failed\n", "reading the BMP failed\n"},
      {{"big_", "o", "0", "0"}, "big_0.BMP : ", "the image size must be within 320x240\n"},
      {{"e_", "o", "0", "1"}, "", "the screen size is changing\n"},
      {{"e_", "/dev/full", "0", "0"}, "e_0.BMP : ", "writing failed\n"},
      {{"e_", "e_0.BMP", "0", "0"}, "", "the output QMX is the same file as a source BMP: e_0.BMP\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program_in(BMP2QMX_PATH, c.args, dir.path(), {english});
    EXPECT_EQ(r.out.substr(0, banner.size()), banner);
    // The run of e_ into o converts frame 0 first, so its stdout has a progress line with a level
    // and percentage that the table does not spell out. Only stderr is compared for it.
    if (c.args[0] != "e_" || c.args[1] != "o") {
      EXPECT_EQ(r.out.substr(banner.size()), c.out) << c.args[0];
    }
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  struct StdinCase {
    // A relative path is opened in the child after it has changed to the scratch folder, so
    // e_1.BMP means the file written above.
    std::string input;
    std::string err;
  };
  const StdinCase stdin_cases[] = {
      {"/dev/null", "no frames on standard input\n"},
      {"e_1.BMP", "the output QMX is the same file as standard input\n"},
      {"bad.gif", "standard input is neither BMP nor Y4M\n"},
  };
  write_bytes(dir / "bad.gif", {'G', 'I', 'F', '8', '9', 'a'});
  // The signature is that of a Y4M stream but the header has no width or height. The input is
  // therefore recognized and then fails, which gives another message than bad.gif.
  write_bytes(dir / "bad.y4m", {'Y', 'U', 'V', '4', 'M', 'P', 'E', 'G', '2', ' ', 'X', '\n'});
  for (const StdinCase& c : stdin_cases) {
    Redirects from;
    from.stdin_path = c.input;
    const RunResult r =
        finish_program(start_program(BMP2QMX_PATH, {"--stdin", c.input == "e_1.BMP" ? "e_1.BMP" : "o"}, dir.path(), {english}, from),
                       dir.path());
    EXPECT_EQ(r.err, c.err) << c.input;
  }
  Redirects from;
  from.stdin_path = "bad.y4m";
  const RunResult r = finish_program(start_program(BMP2QMX_PATH, {"--stdin", "o"}, dir.path(), {english}, from), dir.path());
  EXPECT_EQ(r.err, "reading standard input failed\n");
  // -h gives the usage text in English, and --help gives it once.
  for (const auto& [option, name] : {std::pair{"-h", "bmp2qmx_usage.en.stdout"}, std::pair{"--help", "bmp2qmx_help.en.stdout"}}) {
    // The output is kept in a variable because after_banner is a view into it.
    const std::string out = run_program_in(BMP2QMX_PATH, {option}, dir.path(), {english}).out;
    const std::string_view after_banner = out.starts_with(banner) ? std::string_view(out).substr(banner.size()) : "";
    EXPECT_EQ(out, banner + golden_text(name, after_banner)) << option;
  }
}

// The Shift_JIS bytes themselves, independent of any converter.
TEST(Bmp2qmxShiftJis, ExactBytesOfAMessage) {
  ScratchDir dir;
  const RunResult r = run_program(BMP2QMX_PATH, {"p", "o", "0"}, dir.path(), Console::shift_jis);
  // 引数が足りません
  EXPECT_EQ(r.err, "\x88\xf8\x90\x94\x82\xaa\x91\xab\x82\xe8\x82\xdc\x82\xb9\x82\xf1\n");
}

}  // namespace
