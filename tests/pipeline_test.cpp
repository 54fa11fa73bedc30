// Video in and out through pipes, with the real ffmpeg: BMP image pipes
// and Y4M streams into bmp2qmx --stdin, and qmx2bmp's frames to standard
// output, as BMP files back to back and as Y4M.
#include <gtest/gtest.h>

#include <cmath>

#include "cli_support.h"
#include "common/frame.h"
#include "image/bmp_reader.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const std::vector<std::string> kEnvironment = {"PATH=/usr/local/bin:/usr/bin:/bin", "LC_ALL=C.UTF-8"};

// Runs a bash command line in `dir`, the built programs on its PATH.
RunResult shell(const std::string& command, const fs::path& dir) {
  const std::string programs = fs::path(BMP2QMX_PATH).parent_path().string();
  std::vector<std::string> env = kEnvironment;
  env[0] = "PATH=" + programs + ":/usr/local/bin:/usr/bin:/bin";
  return run_program_in("/bin/bash", {"-c", command}, dir, env);
}

bool have_ffmpeg() { return shell("command -v ffmpeg", fs::temp_directory_path()).status == 0; }

// ffmpeg is part of these tests: skipped, loudly, where it is missing,
// and a failure under CI.
class Pipeline : public ::testing::Test {
 protected:
  void SetUp() override {
    if (have_ffmpeg()) return;
    if (std::getenv("CI") != nullptr) FAIL() << "ffmpeg is not installed";
    GTEST_SKIP() << "ffmpeg is not installed (Debian: ffmpeg)";
  }
  ScratchDir dir;
};

// BMP files back to back, as qmx2bmp STREAM - writes them.
std::vector<qmx::Frame> split_bmps(const Bytes& bytes) {
  std::vector<qmx::Frame> frames;
  qmx::PaletteTable palette{};
  for (std::size_t at = 0; at + qmx::kBmpHeadersSize <= bytes.size();) {
    const std::span<const std::uint8_t> rest = std::span(bytes).subspan(at);
    const std::optional<qmx::BmpExtent> whole = qmx::bmp_extent(rest.first(qmx::kBmpHeadersSize));
    const std::uint64_t extent = whole ? whole->rows_end : rest.size();
    qmx::Frame frame;
    EXPECT_EQ(qmx::decode_bmp(rest.first(std::min<std::size_t>(extent, rest.size())), palette, frame).status,
              qmx::BmpStatus::ok);
    frames.push_back(std::move(frame));
    at += extent;
  }
  return frames;
}

// The frames of a stream as qmx2bmp rebuilds them.
std::vector<qmx::Frame> unpacked(const std::string& stream, const fs::path& dir) {
  const RunResult r = shell("qmx2bmp " + stream + " - > unpacked.bmps", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  return split_bmps(read_bytes(dir / "unpacked.bmps"));
}

// ffmpeg's own conversion of a video file to Rgb565 frames (through bgr24,
// low bits dropped as the BMP reader drops them).
std::vector<std::vector<std::uint16_t>> ffmpeg_rgb565(const std::string& input, int w, int h, const fs::path& dir) {
  const RunResult r = shell("ffmpeg -v error -i " + input + " -f rawvideo -pix_fmt bgr24 -y ref.raw", dir);
  EXPECT_EQ(r.status, 0) << r.err;
  const Bytes raw = read_bytes(dir / "ref.raw");
  const std::size_t frame_bytes = static_cast<std::size_t>(w * h * 3);
  std::vector<std::vector<std::uint16_t>> frames;
  for (std::size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) {
    std::vector<std::uint16_t> frame;
    for (std::size_t i = at; i < at + frame_bytes; i += 3) frame.push_back(rgb565(raw[i + 2], raw[i + 1], raw[i]));
    frames.push_back(std::move(frame));
  }
  return frames;
}

struct Difference {
  double psnr = 0;    // over 8-bit components widened from the 5/6 bits
  int largest = 0;    // in 5/6-bit levels, any component
};

Difference compare(const std::vector<qmx::Frame>& got, const std::vector<std::vector<std::uint16_t>>& want) {
  double squares = 0;
  std::size_t count = 0;
  Difference d;
  for (std::size_t f = 0; f < std::min(got.size(), want.size()); ++f) {
    for (std::size_t i = 0; i < want[f].size(); ++i) {
      const std::uint16_t a = got[f].pixels[i];
      const std::uint16_t b = want[f][i];
      const int diffs[3] = {(a >> 11) - (b >> 11), (a >> 5 & 63) - (b >> 5 & 63), (a & 31) - (b & 31)};
      const int steps[3] = {8, 4, 8};
      for (int c = 0; c < 3; ++c) {
        squares += std::pow(diffs[c] * steps[c], 2);
        d.largest = std::max(d.largest, std::abs(diffs[c]));
      }
      count += 3;
    }
  }
  d.psnr = squares == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * static_cast<double>(count) / squares);
  return d;
}

TEST_F(Pipeline, BmpImagePipeGivesTheStreamOfTheSameFiles) {
  // ffmpeg's own BMP files, once as files and once through a pipe; the
  // project's 8-bit series through cat.
  ASSERT_EQ(shell("ffmpeg -v error -f lavfi -i mandelbrot=size=160x120:rate=10 -frames:v 6 -start_number 0 "
                  "-pix_fmt bgr24 f_%d.BMP", dir.path()).status, 0);
  ASSERT_EQ(shell("ffmpeg -v error -start_number 0 -i f_%d.BMP -c:v bmp -f image2pipe - | bmp2qmx --stdin pipe.qmx "
                  "&& bmp2qmx f_ files.qmx 0 5", dir.path()).status, 0);
  EXPECT_EQ(read_bytes(dir / "pipe.qmx"), read_bytes(dir / "files.qmx"));
  ASSERT_EQ(run_program(MAKE_SAMPLES_PATH, {".", "--frames", "4", "--kind", "smooth"}, dir.path(), Console::utf8).status, 0);
  const RunResult r = shell("cat pal_0.BMP pal_1.BMP pal_2.BMP pal_3.BMP | bmp2qmx -t0 -r8 --stdin pal_pipe.qmx && "
                            "bmp2qmx -t0 -r8 pal_ pal_files.qmx 0 3", dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(dir / "pal_pipe.qmx"), read_bytes(dir / "pal_files.qmx"));
  EXPECT_NE(r.out.find("<stdin>#3 : level "), std::string::npos);
}

// Y4M from ffmpeg, unpacked at -t0, against ffmpeg's own conversion of the
// same file to bgr24. Measured here (320 x 240, mandelbrot, 3 frames):
// 4:2:0 40.2 dB (full range 42.8), 4:2:2 40.1, 4:4:4 58.4 (full range
// 81.9), mono exact; the largest difference is one level of a 5/6-bit
// component everywhere. Interpolating the chroma instead of repeating it
// gives 31.8 dB with differences of 11 levels; a wrong coefficient or
// range breaks the bounds by far more.
TEST_F(Pipeline, Y4mFramesMatchFfmpegsOwnConversion) {
  struct Case {
    std::string pix_fmt;
    std::string header;  // what ffmpeg writes
    double min_psnr;
  };
  const Case cases[] = {
      {"yuv420p", "C420jpeg", 38}, {"yuv444p", "C444 XYSCSS=444 XCOLORRANGE=LIMITED", 55},
      {"yuvj444p", "XCOLORRANGE=FULL", 55}, {"yuvj420p", "C420jpeg", 38},
      {"yuv422p", "C422", 38}, {"gray", "Cmono", 90},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(shell("ffmpeg -v error -f lavfi -i mandelbrot=size=320x240:rate=30000/1001 -frames:v 3 -pix_fmt " +
                        c.pix_fmt + " -strict -1 -f yuv4mpegpipe -y in.y4m",
                    dir.path()).status, 0);
    EXPECT_NE(read_text(dir / "in.y4m").substr(0, 100).find(c.header), std::string::npos) << c.pix_fmt;
    const RunResult r = shell("bmp2qmx -t0 --stdin s.qmx < in.y4m", dir.path());
    ASSERT_EQ(r.status, 0) << c.pix_fmt << r.err;
    // The stream's rate is the Y4M rate rounded: 29.97 gives 30.
    EXPECT_EQ(split_stream(read_bytes(dir / "s.qmx")).frame_rate, 30) << c.pix_fmt;
    const Difference d = compare(unpacked("s.qmx", dir.path()), ffmpeg_rgb565("in.y4m", 320, 240, dir.path()));
    EXPECT_GE(d.psnr, c.min_psnr) << c.pix_fmt;
    EXPECT_LE(d.largest, 1) << c.pix_fmt << " psnr " << d.psnr;
    std::printf("%s: %.1f dB, largest difference %d\n", c.pix_fmt.c_str(), d.psnr, d.largest);
  }
}

// qmx2bmp's BMP stream read back by bmp2qmx at -t0 rebuilds the same
// frames; its Y4M read back by ffmpeg gives them within the colour
// conversion's error.
TEST_F(Pipeline, UnpackedFramesGoBackThroughPipes) {
  ASSERT_EQ(run_program(MAKE_SAMPLES_PATH, {".", "--frames", "5", "--kind", "fractal"}, dir.path(), Console::utf8).status, 0);
  ASSERT_EQ(shell("bmp2qmx -r12 rgb_ s.qmx 0 4 && qmx2bmp s.qmx - | bmp2qmx -t0 -r12 --stdin again.qmx", dir.path()).status, 0);
  const std::vector<qmx::Frame> first = unpacked("s.qmx", dir.path());
  const std::vector<qmx::Frame> second = unpacked("again.qmx", dir.path());
  ASSERT_EQ(first.size(), 5u);
  ASSERT_EQ(second.size(), 5u);
  for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(first[i].pixels, second[i].pixels) << i;

  const RunResult y4m = shell("qmx2bmp --y4m s.qmx > s.y4m && qmx2bmp --y4m s.qmx file.y4m", dir.path());
  ASSERT_EQ(y4m.status, 0) << y4m.err;
  EXPECT_EQ(read_bytes(dir / "s.y4m"), read_bytes(dir / "file.y4m"));
  EXPECT_EQ(read_text(dir / "s.y4m").substr(0, 75), "YUV4MPEG2 W320 H240 F12:1 Ip A1:1 C444 XYSCSS=444 XCOLORRANGE=LIMITED\nFRAME");
  const Difference d = compare(first, ffmpeg_rgb565("s.y4m", 320, 240, dir.path()));
  // Measured: 39.1 dB, never more than one level (ffmpeg's own rounding
  // back to RGB, then the dropped low bits).
  EXPECT_GE(d.psnr, 36);
  EXPECT_LE(d.largest, 1);
  std::printf("--y4m read back by ffmpeg: %.1f dB, largest difference %d\n", d.psnr, d.largest);
}

// A reader that goes away ends qmx2bmp quietly with a non-zero status; a
// failed write is reported.
TEST(PipelineOut, ReaderThatGoesAwayEndsQuietly) {
  ScratchDir dir;
  ASSERT_EQ(run_program(MAKE_SAMPLES_PATH, {".", "--frames", "3"}, dir.path(), Console::utf8).status, 0);
  ASSERT_EQ(shell("bmp2qmx rgb_ s.qmx 0 2", dir.path()).status, 0);
  for (const std::string mode : {"--y4m s.qmx", "s.qmx -"}) {
    const RunResult gone =
        shell("qmx2bmp " + mode + " 2>err.txt | head -c 100 > /dev/null; echo ${PIPESTATUS[0]}", dir.path());
    EXPECT_EQ(gone.out, "141\n") << mode;
    EXPECT_EQ(read_text(dir / "err.txt"), "") << mode;
    const RunResult full = shell("qmx2bmp " + mode + " > /dev/full", dir.path());
    EXPECT_EQ(full.err, "qmx2bmp: s.qmx: cannot write standard output: No space left on device\n") << mode;
    EXPECT_EQ(full.status, 10);
  }
  EXPECT_EQ(shell("ls | grep -c part", dir.path()).out, "0\n");
}

}  // namespace
