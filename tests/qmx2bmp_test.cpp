// qmx2bmp as a user runs it: unpacking, --info, and a clear refusal of
// every kind of unsound stream.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <sstream>

#include "cli_support.h"
#include "common/version.h"
#include "common/frame.h"
#include "golden_text.h"
#include "image/bmp_reader.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// The first four bytes are the run-length section's size, low byte first: here 2. In 0x5F the high
// four bits are the code, 5, and the low four the run length less one, 15 + 1 = 16 pixels. The
// last byte is a zero pad that makes the section even, and no literals follow. The payload is 6
// bytes, so its record is 8 + 6 = 14 bytes long, a figure the offsets in the tests below rest on.
const Bytes kBlack = {2, 0, 0, 0, 0x5F, 0x00};  // 16 x code 5 on 4 x 4

// Decodes with a new palette table for each call, so no colours carry over from one file to the
// next. The check is EXPECT because a fatal assertion cannot stand in a function that returns a
// value; after a failure the caller still gets a frame, so compare sizes before indexing its
// pixels.
qmx::Frame read_bmp(const fs::path& path) {
  const Bytes bytes = read_bytes(path);
  qmx::PaletteTable palette{};
  qmx::Frame frame;
  EXPECT_EQ(qmx::decode_bmp(bytes, palette, frame).status, qmx::BmpStatus::ok) << path;
  return frame;
}

// The directory is where the program runs, so the tests pass relative names and then look for the
// results under the same directory.
RunResult qmx2bmp(const std::vector<std::string>& args, const fs::path& dir) {
  return run_program(QMX2BMP_PATH, args, dir, Console::utf8);
}

// Help on stdout; a bad command line gets the usage text on stderr.
TEST(Qmx2bmp, UsageHelpAndVersion) {
  ScratchDir dir;
  // The text is taken from one run of --help by way of golden_text, and the rows below hold the
  // standard error of every bad command line to that same text.
  const std::string kUsage = golden_text("qmx2bmp_usage.stdout", qmx2bmp({"--help"}, dir.path()).out);
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int status;
  };
  // Both streams are given in each row, so a text that lands on the wrong one fails twice. A bad
  // command line ends with status 1, apart from the 10 that the later tests expect for a bad
  // stream or a failed write.
  const Case cases[] = {
      {{}, "", kUsage, 1},
      {{"--help"}, kUsage, "", 0},
      {{"--version"}, "qmx2bmp " + std::string(qmx::kVersion) + "\n", "", 0},
      {{"--info"}, "", kUsage, 1},
      {{"a", "b", "c"}, "", kUsage, 1},
      {{"-x", "b"}, "", kUsage, 1},
      {{"--info", "--y4m", "s"}, "", kUsage, 1},
      {{"--y4m", "a", "b", "c"}, "", kUsage, 1},
  };
  for (const Case& c : cases) {
    const RunResult r = qmx2bmp(c.args, dir.path());
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Names that begin with a dash follow "--".
TEST(Qmx2bmp, DoubleDashEndsTheOptions) {
  ScratchDir dir;
  write_bytes(dir / "-s.qmx", stream_of(4, 4, {kBlack}));
  // The prefix is put before the frame number as it stands, so "-f_" gives "-f_0.BMP".
  RunResult r = qmx2bmp({"--", "-s.qmx", "-f_"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "-f_0.BMP"));
  r = qmx2bmp({"--info", "--", "-s.qmx"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\n1 frame, "), std::string::npos);
}

// What a run that reads no frame writes (only the end record) is a stream
// of no frames.
TEST(Qmx2bmp, OnlyAnEndRecordIsAStreamOfNoFrames) {
  ScratchDir dir;
  // The end record alone is shorter than the 14-byte stream header, so it has to be recognised
  // before the header's length is judged; otherwise it would be refused as cut short, like the
  // empty stream in the next test.
  write_bytes(dir / "e.qmx", kEndRecord);
  RunResult r = qmx2bmp({"--info", "e.qmx"}, dir.path());
  EXPECT_EQ(r.out, "stream e.qmx: no frames (only an end record: a conversion that read none)\n");
  EXPECT_EQ(r.status, 0);
  r = qmx2bmp({"e.qmx", "f_"}, dir.path());
  // The same finding goes to standard error when unpacking, yet the status stays 0: a conversion
  // of nothing is not a fault.
  EXPECT_EQ(r.err, "qmx2bmp: e.qmx: no frames (only an end record: a conversion that read none)\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(fs::exists(dir / "f_0.BMP"));
}

// Each row spoils one thing in a small stream and expects the exact message. The offsets follow
// from the layout: a 14-byte header, then records of an 8-byte header (length, then kind) and a
// payload. Record 0 thus starts at byte 14, its kind is at 18 and its payload at 22; with kBlack
// as payload, record 1 starts at 28.
TEST(Qmx2bmp, RefusesUnsoundStreamsNamingRecordAndOffset) {
  ScratchDir dir;
  Bytes wrong_magic = stream_of(4, 4, {kBlack});
  wrong_magic[0] = 'X';
  Bytes wrong_format = stream_of(4, 4, {kBlack});
  // The format word is two bytes at offset 4, low byte first, so a 2 in its high byte reads as
  // 0x200.
  wrong_format[5] = 0x02;
  Bytes unknown_kind = stream_header(4, 4);
  append_record(unknown_kind, kBlack, 2);
  Bytes cut_payload = stream_of(4, 4, {kBlack}, false);
  // Built without an end record, the stream is 28 bytes long and its last byte belongs to the
  // payload. Dropping it leaves 5 of 6 bytes, and the fault is placed at byte 27, where the data
  // stops.
  cut_payload.pop_back();
  Bytes cut_header = stream_of(4, 4, {kBlack, kBlack}, false);
  // 28 bytes are the header and the whole first record; the 3 more are the beginning of the second
  // record's 8-byte header.
  cut_header.resize(28 + 3);
  Bytes end_with_payload = stream_of(4, 4, {kBlack});
  // The end record is the last 8 bytes and begins with its length, so this gives it a length of 3
  // without adding any payload.
  put32(end_with_payload, end_with_payload.size() - 8, 3);
  Bytes after_end = stream_of(4, 4, {kBlack});
  after_end.push_back(0);
  Bytes huge_length = stream_header(4, 4);
  // The length reads as 0xFFFFFFF0, which is 4294967280, and no payload follows. The row expects
  // the complaint about the size, not about a cut payload, so the length must be held against the
  // frame size before the payload is read.
  huge_length.insert(huge_length.end(), {0xF0, 0xFF, 0xFF, 0xFF, 1, 0, 0, 0});

  struct Case {
    const char* what;
    Bytes stream;
    std::string error;
  };
  // In record 0 the section length word takes bytes 22 to 25, the runs start at 26, and after a
  // two-byte section the literals start at 28. "Runs too short" has 0x5D for 14 pixels and then
  // 0x00, read as one more run of 1: 15 of 16. "Runs too long" has 0x59 for 10 pixels on a frame
  // of 9. A section length of 0 means packed codes, two pixels to a byte, so 16 pixels need 8
  // bytes and an odd count cannot be packed.
  const Case cases[] = {
      {"empty", {}, "header, byte 0: stream header cut short: 0 of 14 bytes"},
      {"magic", wrong_magic, "header, byte 0: not a movie stream (wrong magic)"},
      {"format word", wrong_format, "header, byte 4: unknown format word 0x200"},
      {"width 0", stream_of(0, 4, {}), "header, byte 6: frame width 0 is outside 1..320"},
      {"width 321", stream_of(321, 4, {}), "header, byte 6: frame width 321 is outside 1..320"},
      {"height 241", stream_of(4, 241, {}), "header, byte 8: frame height 241 is outside 1..240"},
      {"record kind", unknown_kind, "record 0 at byte 18: unknown record kind 0x2"},
      {"payload past the end", cut_payload, "record 0 at byte 27: the stream is cut short in this record's payload (5 of 6 bytes; a stopped conversion or a full disk?)"},
      {"record header cut", cut_header, "record 1 at byte 28: the stream is cut short in this record's header (3 of 8 bytes; a stopped conversion or a full disk?)"},
      {"huge payload length", huge_length, "record 0 at byte 14: payload length 4294967280 is more than a frame of this size can need (53)"},
      {"no section word", stream_of(4, 4, {{2, 0}}), "record 0 at byte 22: payload of 2 bytes has no section length word"},
      {"odd section length", stream_of(4, 4, {{3, 0, 0, 0, 0x5F, 0, 0}}), "record 0 at byte 22: run-length section length 3 is odd"},
      {"section past payload", stream_of(4, 4, {{8, 0, 0, 0, 0x5F, 0}}), "record 0 at byte 22: run-length section of 8 bytes runs past the payload of 6 bytes"},
      {"runs too short", stream_of(4, 4, {{2, 0, 0, 0, 0x5D, 0}}), "record 0 at byte 22: run-length section covers 15 of the frame's 16 pixels"},
      {"runs too long", stream_of(3, 3, {{2, 0, 0, 0, 0x59, 0}}), "record 0 at byte 26: run-length section covers more than the frame's 9 pixels"},
      {"bytes after runs", stream_of(4, 4, {{4, 0, 0, 0, 0x5F, 0x50, 0, 0}}), "record 0 at byte 27: run-length section has 3 bytes after the runs that cover the frame"},
      {"pad not zero", stream_of(4, 4, {{2, 0, 0, 0, 0x5F, 0x07}}), "record 0 at byte 27: run-length section pad byte is 0x7, not 0"},
      {"packed odd count", stream_of(3, 3, {{0, 0, 0, 0, 0x55, 0x55, 0x55, 0x55, 0x50, 0}}), "record 0 at byte 22: packed section cannot carry an odd pixel count (9)"},
      {"packed past payload", stream_of(4, 4, {{0, 0, 0, 0, 0x55}}), "record 0 at byte 26: packed section of 8 bytes runs past the payload of 5 bytes"},
      {"code outside", stream_of(4, 4, {{2, 0, 0, 0, 0xFF, 0}}), "record 0 at byte 26: code 15 at pixel (0, 0) points outside the frame"},
      {"code outside later", stream_of(4, 4, {{2, 0, 0, 0, 0x53, 0x8B}}), "record 0 at byte 27: code 8 at pixel (0, 3) points outside the frame"},
      {"literals missing", stream_of(4, 4, {{2, 0, 0, 0, 0x0F, 0}}), "record 0 at byte 28: literal list of 0 bytes for 16 literal codes"},
      {"literal extra", stream_of(4, 4, {{2, 0, 0, 0, 0x5F, 0, 1, 2}}), "record 0 at byte 28: literal list of 2 bytes for 0 literal codes"},
      {"end with payload", end_with_payload, "record 1 at byte 28: end record with payload length 3"},
      {"bytes after end", after_end, "record 1 at byte 36: bytes after the end record"},
      {"no end record", stream_of(4, 4, {kBlack, kBlack}, false), "record 2 at byte 42: the stream ends without an end record (a stopped conversion?)"},
      {"header only", stream_header(4, 4), "record 0 at byte 14: the stream ends without an end record (a stopped conversion?)"},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "s.qmx", c.stream);
    // Both modes must give the same message, so --info has to check the payloads as thoroughly as
    // unpacking does, down to codes that point outside the frame.
    for (const bool info : {false, true}) {
      // The directory is shared by all rows, and a row whose fault comes after a sound frame
      // leaves f_0.BMP behind. Without -y the next such row would stop at the existing file and
      // not at its own fault.
      const RunResult r = info ? qmx2bmp({"--info", "s.qmx"}, dir.path()) : qmx2bmp({"-y", "s.qmx", "f_"}, dir.path());
      EXPECT_EQ(r.err, "qmx2bmp: s.qmx: " + c.error + "\n") << c.what;
      EXPECT_EQ(r.status, 10) << c.what;
    }
  }
}

// Frames that come whole before the fault are written and kept, and the summary on standard output
// counts them; only the status of 10 and the message tell that the stream was not complete.
TEST(Qmx2bmp, CutStreamStillGivesItsWholeFrames) {
  ScratchDir dir;
  // Frame 1: one literal white pixel then 15 copies of it to the left/up.
  const Bytes white = {6, 0, 0, 0, 0x00, 0xF2, 0xD2, 0xE0, 0xA7, 0x00, 0xFF, 0xFF};
  // The white frame's section is 6 bytes: runs of 1, 3, 3, 1 and 8 pixels make the 16, and a zero
  // pad evens out the five run bytes. The first run has code 0, a literal, which takes the one
  // 16-bit value 0xFFFF after the section.
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack, white}, false));
  const RunResult r = qmx2bmp({"s.qmx", "f_"}, dir.path());
  EXPECT_EQ(r.out, "2 frames of 4 x 4 written as f_0.BMP .. f_1.BMP\n");
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(read_bmp(dir / "f_0.BMP").pixels, std::vector<std::uint16_t>(16, 0));
  EXPECT_EQ(read_bmp(dir / "f_1.BMP").pixels, std::vector<std::uint16_t>(16, 0xFFFF));
  EXPECT_FALSE(fs::exists(dir / "f_2.BMP"));
  // Cut inside the last record, as by a full disk: the whole frames, then
  // the fault.
  Bytes cut = stream_of(4, 4, {kBlack, white, kBlack}, false);
  // The records start at 14, 28 and 48, since the white payload is 12 bytes. The third payload
  // would fill bytes 56 to 61; without its last byte the data ends at 61, the offset in the
  // message.
  cut.pop_back();
  write_bytes(dir / "c.qmx", cut);
  const RunResult c = qmx2bmp({"c.qmx", "g_"}, dir.path());
  EXPECT_EQ(c.out, "2 frames of 4 x 4 written as g_0.BMP .. g_1.BMP\n");
  EXPECT_EQ(c.err, "qmx2bmp: c.qmx: record 2 at byte 61: the stream is cut short in this record's payload "
                   "(5 of 6 bytes; a stopped conversion or a full disk?)\n");
  EXPECT_EQ(c.status, 10);
  EXPECT_TRUE(fs::exists(dir / "g_1.BMP"));
}

TEST(Qmx2bmp, MissingStreamAndUnwritableFrames) {
  ScratchDir dir;
  RunResult r = qmx2bmp({"none.qmx", "f_"}, dir.path());
  EXPECT_EQ(r.err, "qmx2bmp: none.qmx: No such file or directory\n");
  EXPECT_EQ(r.status, 10);
  fs::create_directory(dir / "folder");
  // A folder can be opened for reading on Linux and fails only when read, so it has a message of
  // its own, the same in both modes.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"--info", "folder"}, {"folder", "f_"}}) {
    r = qmx2bmp(args, dir.path());
    EXPECT_EQ(r.err, "qmx2bmp: folder: is a folder, not a movie stream\n");
    EXPECT_EQ(r.status, 10);
  }
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack}));
  // The message names the full frame file, number and ending included, not the prefix that was
  // given, followed by the system's reason.
  r = qmx2bmp({"s.qmx", "no/dir/f_"}, dir.path());
  EXPECT_EQ(r.err, "qmx2bmp: s.qmx: cannot write no/dir/f_0.BMP: No such file or directory\n");
  EXPECT_EQ(r.status, 10);
  // A folder that holds the frame's name is not an existing file to be replaced: the expected
  // error is the system's, not the advice to give -y.
  fs::create_directory(dir / "d_0.BMP");
  r = qmx2bmp({"s.qmx", "d_"}, dir.path());
  EXPECT_EQ(r.err, "qmx2bmp: s.qmx: cannot write d_0.BMP: Is a directory\n");
  EXPECT_EQ(r.status, 10);
  // Each frame is written beside its name and renamed: an existing frame
  // is replaced whole (keeping none of its old bytes) and nothing is left
  // beside it, also after a failure.
  write_bytes(dir / "f_0.BMP", Bytes(100000, 0xEE));
  r = qmx2bmp({"-y", "s.qmx", "f_"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_bmp(dir / "f_0.BMP").pixels, std::vector<std::uint16_t>(16, 0));
  for (const auto& entry : fs::directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

TEST(Qmx2bmp, LongNamesAreNeverCut) {
  ScratchDir dir;
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack}));
  // Each folder name is 120 characters, within the usual limit of 255 for one component, while the
  // whole prefix comes to 369. A fixed buffer of 256 bytes for the path would cut it, and the
  // frame or the summary line would show a wrong name.
  const std::string folder = std::string(120, 'a') + "/" + std::string(120, 'b') + "/" + std::string(120, 'c');
  fs::create_directories(dir / folder);
  const std::string prefix = folder + "/frame_";
  const RunResult r = qmx2bmp({"s.qmx", prefix}, dir.path());
  EXPECT_EQ(r.out, "1 frame of 4 x 4 written as " + prefix + "0.BMP .. " + prefix + "0.BMP\n");
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(fs::exists(dir / (prefix + "0.BMP")));
}

// The converter's progress lines, as (level, percent) per frame.
std::vector<std::pair<int, int>> progress_figures(const std::string& out) {
  std::vector<std::pair<int, int>> figures;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines without this mark, such as the banner, carry no figures and are passed over.
    const auto at = line.find(" : level ");
    if (at == std::string::npos) continue;
    int level = 0;
    int percent = 0;
    // The result is not checked: a line that has the mark but no readable numbers counts as (0,
    // 0), which keeps one entry per progress line and makes the comparison with --info fail on the
    // figures.
    std::sscanf(line.c_str() + at, " : level %d : %d%%", &level, &percent);
    figures.emplace_back(level, percent);
  }
  return figures;
}

// The same (level, percent) pairs taken from the table of --info, so that the two lists can be
// compared directly. Order matters: both follow the frames.
std::vector<std::pair<int, int>> info_figures(const std::string& out) {
  std::vector<std::pair<int, int>> figures;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::size_t index = 0;
    int level = 0;
    unsigned bytes = 0;
    std::size_t literals = 0;
    int percent = 0;
    // Only a line with all five columns is a frame's row. A summary such as "4 frames, " yields
    // one number and then stops at the word, so it is left out, as headings are.
    if (std::sscanf(line.c_str(), "%zu %d %u %zu %d%%", &index, &level, &bytes, &literals, &percent) == 5)
      figures.emplace_back(level, percent);
  }
  return figures;
}

// The project's sample series of every kind, 24-bit and 8-bit, converted
// with and without -O and unpacked: lossless at -t0, within the tolerance
// otherwise, and the figures of --info agree with the converter's
// progress lines.
TEST(Qmx2bmp, RoundTripsTheSampleSeries) {
  constexpr int kFrames = 4;
  for (const std::string kind : {"flat", "smooth", "noise", "fractal"}) {
    ScratchDir dir;
    // One set of samples serves all rounds of a kind; both series, "rgb_" and "pal_", come from
    // this single call. Across the four kinds the loops below make 4 x 2 x 3 x 2 = 48 conversions.
    ASSERT_EQ(run_program(MAKE_SAMPLES_PATH, {".", "--frames", std::to_string(kFrames), "--kind", kind},
                          dir.path(), Console::utf8).status, 0);
    for (const std::string series : {"rgb_", "pal_"}) {
      for (const int tolerance : {0, 1, 3}) {
       for (const bool optimize : {false, true}) {
        // The frame range is inclusive, so four frames are asked for as 0 to 3.
        std::vector<std::string> args = {"-t" + std::to_string(tolerance), series, "s.qmx", "0", std::to_string(kFrames - 1)};
        if (optimize) args.insert(args.begin(), "-O");
        const RunResult converted = run_program(BMP2QMX_PATH, args, dir.path(), Console::utf8);
        ASSERT_EQ(converted.status, 0) << kind << series;
        // Every round unpacks to the same names, hence -y. All four frames are written again, so
        // none is left from the round before when they are compared.
        const RunResult unpacked = qmx2bmp({"-y", "s.qmx", "out_"}, dir.path());
        ASSERT_EQ(unpacked.status, 0) << unpacked.err;
        for (int i = 0; i < kFrames; ++i) {
          const qmx::Frame source = read_bmp(dir / (series + std::to_string(i) + ".BMP"));
          const qmx::Frame rebuilt = read_bmp(dir / ("out_" + std::to_string(i) + ".BMP"));
          // This has to be fatal and come before the loop, which indexes both frames by the length
          // of the source.
          ASSERT_EQ(rebuilt.pixels.size(), source.pixels.size());
          for (std::size_t p = 0; p < source.pixels.size(); ++p)
            ASSERT_TRUE(within_tolerance(rebuilt.pixels[p], source.pixels[p], tolerance))
                << kind << " " << series << " t" << tolerance << " frame " << i << " pixel " << p;
        }
        const RunResult info = qmx2bmp({"--info", "s.qmx"}, dir.path());
        ASSERT_EQ(info.status, 0);
        // The converter reports while it encodes and --info works from the finished stream, so
        // equal lists show that the two count levels and sizes alike.
        EXPECT_EQ(info_figures(info.out), progress_figures(converted.out)) << kind << series;
        EXPECT_NE(info.out.find(std::to_string(kFrames) + " frames, "), std::string::npos);
       }
      }
    }
  }
}

}  // namespace

namespace {

// Uses lstat, which does not follow links: a link to a FIFO is not taken for a FIFO. A missing
// name gives false.
bool is_kind(const fs::path& path, mode_t kind) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == kind;
}

// A regular file (or a new name) is replaced whole; anything else is
// written into and stays what it is; a link stays a link, and the file it
// leads to is replaced in its own folder.
TEST(Qmx2bmp, WritesIntoDevicesFifosAndThroughLinks) {
  ScratchDir dir;
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack}));
  // The video from standard output and the plain frame file are the references: whatever route the
  // bytes take below, they must be the same.
  const std::string video = qmx2bmp({"--y4m", "s.qmx"}, dir.path()).out;
  ASSERT_EQ(video.substr(0, 10), "YUV4MPEG2 ");
  ASSERT_EQ(qmx2bmp({"s.qmx", "plain_"}, dir.path()).status, 0);
  const std::string frame_file = read_text(dir / "plain_0.BMP");

  // A private null device, when this process may make one.
  for (const std::string name : {"null", "dev_0.BMP"}) {
    // Making a device node usually needs privileges, so a refusal here skips this part with a note
    // and does not fail the test. Device 1, 3 is the null device on Linux.
    if (mknod((dir / name).c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
      std::cout << "cannot make a device node here: " << std::strerror(errno) << "\n";
      break;
    }
    const RunResult r = name == "null" ? qmx2bmp({"--y4m", "s.qmx", "null"}, dir.path())
                                       : qmx2bmp({"s.qmx", "dev_"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // The node must still be a character device afterwards. A program that wrote beside the name
    // and renamed would have put a regular file in its place.
    EXPECT_TRUE(is_kind(dir / name, S_IFCHR)) << name;
  }

  // A FIFO, read by another process.
  for (const bool frames : {false, true}) {
    const fs::path fifo = dir / (frames ? "fifo_0.BMP" : "fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    // The reader has to be started first and left running: opening a FIFO for writing waits until
    // someone opens it for reading, so the unpacker would otherwise hang.
    const pid_t reader = start_program("/bin/sh", {"-c", "cat " + fifo.filename().string() + " > got"}, dir.path(), {});
    const RunResult r = frames ? qmx2bmp({"s.qmx", "fifo_"}, dir.path()) : qmx2bmp({"--y4m", "s.qmx", "fifo"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Waiting for the reader to end makes sure that "got" is complete before it is read.
    EXPECT_EQ(finish_program(reader, dir.path()).status, 0);
    EXPECT_EQ(read_text(dir / "got"), frames ? frame_file : video);
    EXPECT_TRUE(is_kind(fifo, S_IFIFO));
  }

  // Links into another folder: to a file that exists, and dangling.
  fs::create_directory(dir / "elsewhere");
  write_bytes(dir / "elsewhere" / "old.y4m", Bytes(1000, 7));
  // A relative link target is resolved from the folder the link is in, so these lead to files in
  // "elsewhere". Only the first of them exists, and so only its run needs -y.
  fs::create_symlink("elsewhere/old.y4m", dir / "to_old.y4m");
  fs::create_symlink("elsewhere/new.y4m", dir / "to_new.y4m");
  fs::create_symlink("elsewhere/frame.bmp", dir / "lf_0.BMP");
  EXPECT_EQ(qmx2bmp({"--y4m", "-y", "s.qmx", "to_old.y4m"}, dir.path()).status, 0);
  EXPECT_EQ(qmx2bmp({"--y4m", "s.qmx", "to_new.y4m"}, dir.path()).status, 0);
  EXPECT_EQ(qmx2bmp({"s.qmx", "lf_"}, dir.path()).status, 0);
  for (const std::string link : {"to_old.y4m", "to_new.y4m", "lf_0.BMP"}) EXPECT_TRUE(fs::is_symlink(dir / link));
  EXPECT_EQ(read_text(dir / "elsewhere" / "old.y4m"), video);
  EXPECT_EQ(read_text(dir / "elsewhere" / "new.y4m"), video);
  EXPECT_EQ(read_text(dir / "elsewhere" / "frame.bmp"), frame_file);
  // The search goes into subfolders because a file reached through a link is replaced in its own
  // folder, where a leftover would be.
  for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
    EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();
}

// The stream is never written over, under any name; nothing is written.
TEST(Qmx2bmp, OutputThatIsTheStreamIsRefused) {
  ScratchDir dir;
  const Bytes stream = stream_of(4, 4, {kBlack});
  write_bytes(dir / "m.qmx", stream);
  // The link carries the name of frame 0 for the prefix "s_", so it serves both as a video target
  // and as a frame that leads back to the stream.
  fs::create_symlink("m.qmx", dir / "s_0.BMP");
  const std::string refused = "the output is the same file as the stream: ";
  struct Case {
    std::string command;
    std::string err;
  };
  const std::string q = QMX2BMP_PATH;
  // The files are compared, not their names: the stream may come from standard input and the
  // output may be a link or standard output. That row uses >> because > would have the shell empty
  // the stream before the program starts. No row gives -y, yet the expected message is this
  // refusal and not that the file exists, so the test for sameness comes first.
  const Case cases[] = {
      {q + " --y4m m.qmx m.qmx", "qmx2bmp: m.qmx: " + refused + "m.qmx\n"},
      {q + " --y4m - m.qmx < m.qmx", "qmx2bmp: -: " + refused + "m.qmx\n"},
      {q + " --y4m m.qmx s_0.BMP", "qmx2bmp: m.qmx: " + refused + "s_0.BMP\n"},
      {q + " m.qmx - >> m.qmx", "qmx2bmp: m.qmx: " + refused + "standard output\n"},
      {q + " m.qmx s_", "qmx2bmp: m.qmx: " + refused + "s_0.BMP\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program_in("/bin/sh", {"-c", c.command}, dir.path(), {});
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.status, 10) << c.command;
    // Also keeps the rows independent, since they all use this one stream.
    EXPECT_EQ(read_bytes(dir / "m.qmx"), stream) << c.command;
    EXPECT_TRUE(fs::is_symlink(dir / "s_0.BMP"));
  }
}

// An existing regular file is replaced only with -y or --overwrite;
// without it the run stops at the first existing name it would write,
// before writing anything when the stream can be read twice (every name
// is known then), else at that frame.
TEST(Qmx2bmp, ExistingFilesAreReplacedOnlyWhenAskedTo) {
  const Bytes stream = stream_of(4, 4, {kBlack, kBlack, kBlack});
  const Bytes old_bytes(50, 0xEE);
  const std::string q = QMX2BMP_PATH;
  // The message repeats the name as it was given: for link.y4m it names the link, although the
  // file that exists is its target.
  const auto exists = [](const std::string& stream_name, const std::string& name) {
    return "qmx2bmp: " + stream_name + ": " + name + " exists; give -y (--overwrite) to replace it\n";
  };
  struct Case {
    std::string command;
    std::vector<std::string> existing;  // made first, of old_bytes
    std::string err;
    int status;
    std::vector<std::string> written;  // new or replaced; every other name is left as it was or absent
  };
  // With three frames the names are f_0.BMP to f_2.BMP. When s.qmx is given by name or as
  // redirected standard input, an existing f_2.BMP stops the run before f_0.BMP is written. From
  // the pipe nothing can be known in advance, so f_0.BMP is written before f_1.BMP stops the run.
  // The shell reports the status of the last command in a pipe, which is the unpacker.
  const Case cases[] = {
      {q + " s.qmx f_", {"f_0.BMP"}, exists("s.qmx", "f_0.BMP"), 10, {}},
      {q + " s.qmx f_", {"f_2.BMP"}, exists("s.qmx", "f_2.BMP"), 10, {}},
      {q + " - f_ < s.qmx", {"f_1.BMP"}, exists("-", "f_1.BMP"), 10, {}},
      // Read once from a pipe: the frames before the existing name are
      // written.
      {"cat s.qmx | " + q + " - f_", {"f_1.BMP"}, exists("-", "f_1.BMP"), 10, {"f_0.BMP"}},
      // Names the stream does not reach, and names of other forms.
      {q + " s.qmx f_", {"f_3.BMP", "f_01.BMP", "f_x.BMP", "f_.BMP"}, "", 0, {"f_0.BMP", "f_1.BMP", "f_2.BMP"}},
      {q + " s.qmx sub/", {"sub/1.BMP"}, exists("s.qmx", "sub/1.BMP"), 10, {}},
      {q + " --y4m s.qmx v.y4m", {"v.y4m"}, exists("s.qmx", "v.y4m"), 10, {}},
      {q + " --y4m s.qmx link.y4m", {"sub/target.y4m"}, exists("s.qmx", "link.y4m"), 10, {}},
      {q + " -y s.qmx f_", {"f_0.BMP", "f_2.BMP"}, "", 0, {"f_0.BMP", "f_1.BMP", "f_2.BMP"}},
      {q + " s.qmx f_ --overwrite", {"f_1.BMP"}, "", 0, {"f_0.BMP", "f_1.BMP", "f_2.BMP"}},
      {q + " --y4m -y s.qmx v.y4m", {"v.y4m"}, "", 0, {"v.y4m"}},
      {q + " --y4m --overwrite s.qmx link.y4m", {"sub/target.y4m"}, "", 0, {"sub/target.y4m"}},
  };
  // Every row is checked against this whole list, so a file written by mistake is found too. A new
  // row that uses another name needs it added here, or the state of that name goes unchecked.
  const std::vector<std::string> names = {"f_0.BMP", "f_1.BMP", "f_2.BMP", "f_3.BMP", "sub/0.BMP", "sub/1.BMP",
                                          "v.y4m", "sub/target.y4m"};
  for (const Case& c : cases) {
    // A new directory for each row, since files written by one would count as existing in the
    // next.
    ScratchDir dir;
    write_bytes(dir / "s.qmx", stream);
    fs::create_directory(dir / "sub");
    // The folder and the link come before the existing files, some of which are inside "sub".
    // Where a row does not make sub/target.y4m, the link dangles.
    fs::create_symlink("sub/target.y4m", dir / "link.y4m");
    for (const std::string& name : c.existing) write_bytes(dir / name, old_bytes);
    const RunResult r = run_program_in("/bin/sh", {"-c", c.command}, dir.path(), {});
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
    for (const std::string& name : names) {
      // A name that both existed and was written must have changed, so "written" is tested first;
      // one that only existed must keep its 50 old bytes, and the rest must be absent.
      const bool existed = std::find(c.existing.begin(), c.existing.end(), name) != c.existing.end();
      const bool written = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
      if (written)
        EXPECT_NE(read_bytes(dir / name), old_bytes) << c.command << ": " << name;
      else if (existed)
        EXPECT_EQ(read_bytes(dir / name), old_bytes) << c.command << ": " << name;
      else
        EXPECT_FALSE(fs::exists(dir / name)) << c.command << ": " << name;
    }
  }
}

// A replaced file keeps the permission bits of the one it replaces,
// whatever the umask; a new one has those of any new file.
TEST(Qmx2bmp, ReplacedFileKeepsItsPermissions) {
  ScratchDir dir;
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack}));
  const auto mode_of = [&](const std::string& name) { return fs::status(dir / name).permissions(); };
  for (const std::string name : {"private.y4m", "shared.y4m", "f_0.BMP"}) write_bytes(dir / name, {1});
  // The three modes are chosen to differ from what the umask of 022 would give a new file, 0666
  // less 022 = 0644. 0600 would be widened and 0666 narrowed if the mode were not carried over.
  fs::permissions(dir / "private.y4m", fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(dir / "shared.y4m", fs::perms(0666));
  fs::permissions(dir / "f_0.BMP", fs::perms(0640));
  // The umask is set in the command itself, so the result for new.y4m does not depend on the one
  // the tests are run with.
  const std::string q = std::string("umask 022; ") + QMX2BMP_PATH;
  for (const std::string& command : {q + " -y --y4m s.qmx private.y4m", q + " -y --y4m s.qmx shared.y4m",
                                    q + " -y s.qmx f_", q + " --y4m s.qmx new.y4m"})
    EXPECT_EQ(run_program_in("/bin/sh", {"-c", command}, dir.path(), {}).status, 0) << command;
  EXPECT_EQ(mode_of("private.y4m"), fs::perms(0600));
  EXPECT_EQ(mode_of("shared.y4m"), fs::perms(0666));
  EXPECT_EQ(mode_of("f_0.BMP"), fs::perms(0640));
  EXPECT_EQ(mode_of("new.y4m"), fs::perms(0644));
  // Shows that the file really was replaced: one left alone would have kept its permissions as
  // well.
  EXPECT_EQ(read_text(dir / "private.y4m").substr(0, 10), "YUV4MPEG2 ");
}

// Every console write is checked: a full standard output fails the run
// (status 10, the reason on standard error); a reader that goes away
// ends it quietly with status 141.
TEST(Qmx2bmp, ConsoleWritesAreChecked) {
  ScratchDir dir;
  write_bytes(dir / "s.qmx", stream_of(4, 4, {kBlack}));
  const std::string q = QMX2BMP_PATH;
  const std::string full = "cannot write standard output: No space left on device\n";
  struct Case {
    std::string command;
    std::string err;
    int status;
  };
  // On Linux every write to /dev/full fails for want of space. The help and version rows have no
  // stream to name, so their message lacks it. The rows share a directory and do not give -y, so
  // each output name may appear in one row only. In the last row 141 is 128 + 13, the shell's
  // figure for an end by SIGPIPE, and "exit $?" passes the program's status on.
  const Case cases[] = {
      {q + " --info s.qmx > /dev/full", "qmx2bmp: s.qmx: " + full, 10},
      {q + " s.qmx f_ > /dev/full", "qmx2bmp: s.qmx: " + full, 10},
      {q + " --y4m s.qmx v.y4m > /dev/full", "qmx2bmp: s.qmx: " + full, 10},
      {q + " --help > /dev/full", "qmx2bmp: " + full, 10},
      {q + " --version > /dev/full", "qmx2bmp: " + full, 10},
      // A pipe whose reader is gone before anything is written: the FIFO's
      // one reader (fd 5, opened both ways) is closed after fd 6 opened it
      // for writing.
      {"mkfifo gone && exec 5<>gone 6>gone 5<&- && " + q + " --info s.qmx >&6; exit $?", "", 141},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program_in("/bin/bash", {"-c", c.command}, dir.path(), {});
    EXPECT_EQ(r.err, c.err) << c.command;
    EXPECT_EQ(r.status, c.status) << c.command;
  }
  // The frames were written all the same.
  EXPECT_TRUE(fs::exists(dir / "f_0.BMP"));
}

// A stream with a header and no frames is a video of no frames.
TEST(Qmx2bmp, StreamWithoutFramesGivesAnEmptyVideo) {
  ScratchDir dir;
  write_bytes(dir / "h.qmx", stream_header(4, 4));
  // The stream is the 14-byte header alone. Unlike the lone end record above it gives the frame
  // size, so a video header can be written.
  const RunResult piped = qmx2bmp({"--y4m", "h.qmx"}, dir.path());
  const RunResult filed = qmx2bmp({"--y4m", "h.qmx", "h.y4m"}, dir.path());
  // The missing end record makes the run fail, but the video is still put under its name, with the
  // same bytes as on standard output.
  EXPECT_EQ(filed.status, 10);  // no end record
  EXPECT_EQ(piped.out.substr(0, 10), "YUV4MPEG2 ");
  EXPECT_EQ(read_text(dir / "h.y4m"), piped.out);
}

}  // namespace
