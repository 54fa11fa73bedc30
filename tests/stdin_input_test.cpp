// bmp2qmx --stdin with bad input: every cut point of a small two-frame
// stream of either kind, and every refusal, each with its console lines,
// exit status and what the output file holds.
#include <gtest/gtest.h>

#include <sys/ioctl.h>

#include <csignal>

#include "cli_support.h"
#include "common/version.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const std::string kBanner =
    "携帯動画プレーヤー向けムービーデータエンコーダ bmp2qmx ver " + std::string(qmx::kVersion) + "\n";
const std::string kBmpFailed = "BMPの読み込みに失敗しました\n";
const std::string kInputFailed = "標準入力の読み込みに失敗しました\n";
const std::string kNoFrames = "標準入力にフレームがありません\n";
const std::string kNeither = "標準入力がBMPでもY4Mでもありません\n";
const std::string kTooLarge =
    "画像サイズは320x240以内です\n"
    "hint: scale the video to fit, e.g. ffmpeg -i INPUT -vf \"scale=320:240:force_original_aspect_ratio=decrease\" "
    "-pix_fmt bgr24 -c:v bmp -f image2pipe - | bmp2qmx --stdin OUTPUT\n";

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A BMP file of the moving test picture; `frame` makes each one differ.
Bytes bmp(int w, int h, int frame) { return moving_bmp(w, h, frame).file; }

Bytes y4m_frame(int samples, std::uint8_t shade) {
  Bytes frame = bytes_of("FRAME\n");
  for (int i = 0; i < samples; ++i) frame.push_back(static_cast<std::uint8_t>(shade + i));
  return frame;
}

class StdinInput : public ::testing::Test {
 protected:
  // Converts `input` from standard input; `options` go before --stdin.
  RunResult convert(const Bytes& input, const std::string& options = "") {
    write_bytes(dir / "in.bin", input);
    fs::remove(dir / "out.qmx");
    return run_program_in("/bin/sh", {"-c", std::string(BMP2QMX_PATH) + " " + options + " --stdin out.qmx < in.bin"},
                          dir.path(), {"LC_ALL=C.UTF-8"});
  }
  Bytes output() { return read_bytes(dir / "out.qmx"); }
  // The stream of a whole input, less its end record: what a run cut after
  // that input's frames keeps.
  Bytes kept_part(const Bytes& whole_input, const std::string& options = "") {
    EXPECT_EQ(convert(whole_input, options).status, 0);
    Bytes stream = output();
    stream.resize(stream.size() - 8);
    return stream;
  }
  ScratchDir dir;
};

// Also with -q, which reads frames ahead of the one it codes: a frame cut
// short is reported in its turn, after the frames before it.
TEST_F(StdinInput, EveryCutOfTwoBmpFiles) {
 for (const std::string options : {"", "-q35"}) {
  SCOPED_TRACE(options);
  const Bytes first = bmp(4, 4, 10);
  const Bytes both = first + bmp(4, 4, 90);
  const Bytes after_first = kept_part(first, options);
  const std::string first_line = convert(first, options).out.substr(kBanner.size());
  for (std::size_t k = 0; k < both.size(); ++k) {
    const RunResult r = convert(Bytes(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(k)), options);
    const bool in_second = k > first.size();
    const std::size_t j = in_second ? k - first.size() : k;  // bytes of the frame that is cut
    const std::string frame = in_second ? "<stdin>#1" : "<stdin>#0";
    const std::string detail = j < 54 ? ":ヘッダ読み込みに失敗しました\n" : ":BMP graphic data read error";
    if (k == 0) {
      EXPECT_EQ(r.err, kNoFrames);
    } else if (k == 1) {
      EXPECT_EQ(r.err, kNeither);  // "B" alone is no BMP
    } else if (k == first.size()) {
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.out, kBanner + first_line);
      continue;
    } else {
      EXPECT_EQ(r.out, kBanner + (in_second ? first_line : "") + frame + " : " + frame + detail) << k;
      EXPECT_EQ(r.err, kBmpFailed) << k;
    }
    EXPECT_EQ(r.status, 10) << k;
    EXPECT_EQ(output(), in_second ? after_first : Bytes()) << k;
  }
 }
}

TEST_F(StdinInput, EveryCutOfATwoFrameY4mStream) {
  const Bytes header = bytes_of("YUV4MPEG2 W4 H4 F25:1 Ip A1:1 C444\n");
  const Bytes first = header + y4m_frame(48, 16);
  const Bytes both = first + y4m_frame(48, 100);
  const Bytes after_first = kept_part(first);
  const std::string first_line = convert(first).out.substr(kBanner.size());
  EXPECT_EQ(first_line, "<stdin>#0 : level 2 : 37%\n");
  EXPECT_EQ(split_stream(after_first).frame_rate, 25);  // the Y4M rate
  for (std::size_t k = 0; k < both.size(); ++k) {
    const RunResult r = convert(Bytes(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(k)));
    EXPECT_EQ(r.status, k == first.size() ? 0 : 10) << k;
    if (k == first.size()) continue;
    const bool in_second = k > first.size();
    std::string out = kBanner;
    std::string err = kInputFailed;
    if (k == 0 || k == header.size()) {
      err = kNoFrames;
    } else if (k < 10) {
      err = kNeither;
    } else if (k < header.size()) {
      out += "<stdin>:Y4M stream header without its end of line\n";
    } else {
      const std::size_t frame_start = in_second ? first.size() : header.size();
      const std::size_t j = k - frame_start;
      const std::string name = in_second ? "<stdin>#1" : "<stdin>#0";
      out += (in_second ? first_line : "") + name + " : " + name +
             (j < 6 ? ":Y4M frame header cut short\n"
                    : ":Y4M frame cut short (" + std::to_string(j - 6) + " of 48 bytes)\n");
    }
    EXPECT_EQ(r.out, out) << k;
    EXPECT_EQ(r.err, err) << k;
    EXPECT_EQ(output(), in_second ? after_first : Bytes()) << k;
  }
}

TEST_F(StdinInput, RefusalsNameWhatWasFound) {
  const Bytes frame48 = y4m_frame(48, 50);
  const auto y4m = [&](const std::string& header) { return bytes_of(header + "\n") + frame48; };
  struct Case {
    const char* what;
    Bytes input;
    std::string out;  // after the banner
    std::string err;
  };
  const std::string header_fault = "<stdin>:";
  const Case cases[] = {
      {"garbage", bytes_of("GIF89a...."), "", kNeither},
      {"no width", y4m("YUV4MPEG2 H4 F25:1"), header_fault + "Y4M header has no width (W)\n", kInputFailed},
      {"no height", y4m("YUV4MPEG2 W4 F25:1"), header_fault + "Y4M header has no height (H)\n", kInputFailed},
      {"width 0", y4m("YUV4MPEG2 W0 H4"), header_fault + "Y4M header: width 0 is not valid\n", kInputFailed},
      {"width text", y4m("YUV4MPEG2 Wabc H4"), header_fault + "Y4M header: width abc is not valid\n", kInputFailed},
      {"height huge", y4m("YUV4MPEG2 W4 H99999999999"), header_fault + "Y4M header: height 99999999999 is not valid\n", kInputFailed},
      {"rate 0", y4m("YUV4MPEG2 W4 H4 F0:1"), header_fault + "Y4M header: frame rate 0:1 is not valid\n", kInputFailed},
      {"rate over 0", y4m("YUV4MPEG2 W4 H4 F25:0"), header_fault + "Y4M header: frame rate 25:0 is not valid\n", kInputFailed},
      {"rate huge", y4m("YUV4MPEG2 W4 H4 F4000000000:1"), header_fault + "Y4M header: frame rate 4000000000:1 is not valid\n", kInputFailed},
      {"10-bit", y4m("YUV4MPEG2 W4 H4 C420p10"), header_fault + "Y4M colour space C420p10 is not supported (8-bit 4:4:4, 4:2:2, 4:2:0 or mono only)\n", kInputFailed},
      {"alpha", y4m("YUV4MPEG2 W4 H4 C444alpha"), header_fault + "Y4M colour space C444alpha is not supported (8-bit 4:4:4, 4:2:2, 4:2:0 or mono only)\n", kInputFailed},
      {"range", y4m("YUV4MPEG2 W4 H4 C444 XCOLORRANGE=PC"), header_fault + "Y4M colour range PC is not supported (FULL or LIMITED)\n", kInputFailed},
      {"not a frame", bytes_of("YUV4MPEG2 W4 H4 C444\nFRAMES\n") + frame48, "<stdin>#0 : <stdin>#0:Y4M frame does not start with FRAME\n", kInputFailed},
      {"Y4M oversize", bytes_of("YUV4MPEG2 W321 H240 C444\nFRAME\n"), "<stdin>#0 : ", kTooLarge},
      {"BMP oversize", bmp(321, 1, 0), "<stdin>#0 : ", kTooLarge},
      {"16-bit BMP", [] { Bytes b = bmp(4, 4, 0); put16(b, 28, 16); return b; }(), "<stdin>#0 : <stdin>#0:16bit color not support", kBmpFailed},
  };
  for (const Case& c : cases) {
    const RunResult r = convert(c.input);
    EXPECT_EQ(r.out, kBanner + c.out) << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
    EXPECT_EQ(r.status, 10) << c.what;
    EXPECT_EQ(output(), Bytes()) << c.what;
  }
  // A size change keeps the frames before it.
  const Bytes first = bmp(4, 4, 10);
  const Bytes kept = kept_part(first);
  const RunResult r = convert(first + bmp(5, 4, 10));
  EXPECT_EQ(r.err, "画面サイズが変化しています\n");
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(output(), kept);
}

// A file-size field that disagrees with the end of the pixel rows: the
// reading under which the next BMP starts where one does wins; when
// neither does, the run stops with the whole frames before it.
TEST_F(StdinInput, BmpFileSizeFieldThatLies) {
  const Bytes a = bmp(4, 4, 10), b = bmp(4, 4, 90), c = bmp(4, 4, 170);
  const Bytes honest = kept_part(a + b + c) + kEndRecord;
  const Bytes after_a = kept_part(a);
  const auto with_size = [](Bytes file, std::uint32_t size) {
    put32(file, 2, size);
    return file;
  };
  const Bytes junk = bytes_of("trailing");
  struct Case {
    const char* what;
    Bytes input;
    std::string out;  // after the banner and the lines of the frames kept
    Bytes kept;       // the stream without its end record; empty: the honest one
  };
  const std::string detail = "<stdin>#1 : <stdin>#1:BMP file-size field says " + std::to_string(b.size() + 16) +
                             " bytes and the pixel rows end at byte " + std::to_string(b.size()) +
                             ", but no BMP file follows either\n";
  const Case cases[] = {
      {"64 MiB field", with_size(a, 64u << 20) + b + c, "", {}},
      {"field of 0", with_size(a, 0) + with_size(b, 1) + c, "", {}},
      {"trailing bytes counted", with_size(a, static_cast<std::uint32_t>(a.size() + junk.size())) + junk + b + c, "", {}},
      {"last file's field lies", a + b + with_size(c, 64u << 20), "", {}},
      {"no BMP after either", a + with_size(b, static_cast<std::uint32_t>(b.size() + 16)) + junk + c, detail, after_a},
  };
  const std::string all_lines = convert(a + b + c).out;
  const std::string first_line = convert(a).out;
  for (const Case& c : cases) {
    const RunResult r = convert(c.input);
    if (c.kept.empty()) {
      EXPECT_EQ(r.out, all_lines) << c.what;
      EXPECT_EQ(r.status, 0) << c.what;
      EXPECT_EQ(output(), honest) << c.what;
    } else {
      EXPECT_EQ(r.out, first_line + c.out) << c.what;
      EXPECT_EQ(r.err, kBmpFailed) << c.what;
      EXPECT_EQ(r.status, 10) << c.what;
      EXPECT_EQ(output(), c.kept) << c.what;
    }
  }
  // No frame may take more than a frame of at most 320 x 240 needs.
  Bytes far = bmp(4, 4, 10);
  put32(far, 10, 0x7FFFFFF0);
  const RunResult r = convert(far);
  EXPECT_EQ(r.out, kBanner + "<stdin>#0 : <stdin>#0:BMP pixel rows end at byte 2147483680, past what a frame of at "
                             "most 320 x 240 can need\n");
  EXPECT_EQ(r.status, 10);
}

// A numbered series of more than ten files piped in by the commands that
// the README and the hint give, in number order: the stream of the same
// files read by prefix. The shell's own order (0, 1, 10, 11, 2, ...) is
// another stream.
TEST_F(StdinInput, NumberedSeriesPipedInNumberOrder) {
  constexpr int kFrames = 12;
  for (int i = 0; i < kFrames; ++i) write_bytes(dir / ("ABC_" + std::to_string(i) + ".BMP"), bmp(8, 6, i));
  const auto run = [&](const std::string& command) {
    const RunResult r = run_program_in("/bin/bash", {"-c", command}, dir.path(), {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.status, 0) << command << r.err;
    return read_bytes(dir / "out.qmx");
  };
  const std::string program = BMP2QMX_PATH;
  const Bytes by_prefix = run(program + " ABC_ out.qmx 0 " + std::to_string(kFrames - 1));
  for (const std::string pipe : {"cat $(ls -v ABC_*.BMP)", "printf '%s\\n' ABC_*.BMP | sort -V | xargs cat",
                                 "for i in $(seq 0 11); do cat ABC_$i.BMP; done"})
    EXPECT_EQ(run(pipe + " | " + program + " --stdin out.qmx"), by_prefix) << pipe;
  EXPECT_NE(run("cat ABC_*.BMP | " + program + " --stdin out.qmx"), by_prefix);
}

// Neither a terminal nor the output itself can be the input; both are
// refused before the output is touched.
TEST_F(StdinInput, TerminalOrOutputAsInputIsRefused) {
  const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(grantpt(terminal), 0);
  ASSERT_EQ(unlockpt(terminal), 0);
  Redirects from_terminal;
  from_terminal.stdin_path = ptsname(terminal);
  RunResult r = finish_program(
      start_program(BMP2QMX_PATH, {"--stdin", "out.qmx"}, dir.path(), {"LC_ALL=C.UTF-8"}, from_terminal), dir.path());
  close(terminal);
  EXPECT_EQ(r.out, kBanner);
  EXPECT_EQ(r.err, "標準入力が端末です\nhint: pipe the frames in, e.g. ffmpeg -i INPUT -pix_fmt bgr24 -c:v bmp -f image2pipe - | "
                   "bmp2qmx --stdin OUTPUT, or cat $(ls -v ABC_*.BMP) | bmp2qmx --stdin OUTPUT\n");
  EXPECT_EQ(r.status, 10);
  EXPECT_FALSE(fs::exists(dir / "out.qmx"));

  const Bytes input = bytes_of("YUV4MPEG2 W4 H4 F25:1 C444\n") + y4m_frame(48, 16);
  write_bytes(dir / "in.y4m", input);
  fs::create_symlink("in.y4m", dir / "link.qmx");
  for (const std::string output : {"in.y4m", "link.qmx"}) {
    r = run_program_in("/bin/sh", {"-c", std::string(BMP2QMX_PATH) + " --stdin " + output + " < in.y4m"}, dir.path(),
                       {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(r.err, "変換後QMXが標準入力と同じファイルです\n") << output;
    EXPECT_EQ(r.status, 10);
    EXPECT_EQ(read_bytes(dir / "in.y4m"), input) << output;
  }
}

// The first SIGINT, SIGTERM or SIGHUP ends the run after the frame in
// hand, with a whole stream; a frame cut short by it is dropped. Also with
// -q, whose frames read ahead are coded after the signal.
TEST_F(StdinInput, StopSignalLeavesAWholeStream) {
 for (const std::string options : {"", "-q35"}) {
  SCOPED_TRACE(options);
  const Bytes first = bmp(4, 4, 10);
  const Bytes second = bmp(4, 4, 90);
  const Bytes kept = kept_part(first, options) + kEndRecord;
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    fs::remove(dir / "out.qmx");
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    Redirects from_pipe;
    from_pipe.stdin_fd = pipe_ends[0];
    std::vector<std::string> args = {"--stdin", "out.qmx"};
    if (!options.empty()) args.insert(args.begin(), options);
    const pid_t pid = start_program(BMP2QMX_PATH, args, dir.path(), {"LC_ALL=C.UTF-8"}, from_pipe);
    close(pipe_ends[0]);
    // One frame and a part of the next; then the signal, once the program
    // has taken them from the pipe and waits for more.
    const Bytes sent = first + Bytes(second.begin(), second.begin() + 30);
    ASSERT_EQ(write(pipe_ends[1], sent.data(), sent.size()), static_cast<ssize_t>(sent.size()));
    const auto unread = [&] {
      int count = 0;
      return ioctl(pipe_ends[1], FIONREAD, &count) == 0 ? count : -1;
    };
    for (int wait = 0; wait < 1000 && unread() != 0; ++wait) usleep(10000);
    ASSERT_EQ(unread(), 0);
    usleep(20000);
    kill(pid, signal);
    // It must end without more input; the pipe is closed only if it does not.
    int wait_status = 0;
    for (int wait = 0; wait < 1000 && waitpid(pid, &wait_status, WNOHANG) == 0; ++wait) usleep(10000);
    const bool ended = WIFEXITED(wait_status) || WIFSIGNALED(wait_status);
    close(pipe_ends[1]);
    EXPECT_TRUE(ended) << "still waiting for input after the signal";
    const RunResult r = ended ? RunResult{read_text(dir / ".stdout"), read_text(dir / ".stderr"),
                                          WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1}
                              : finish_program(pid, dir.path());
    // -q prints its summary first.
    EXPECT_EQ(options.empty() ? r.err : r.err.substr(std::min(r.err.size(), r.err.find("interrupted"))),
              "interrupted: 1 frame kept\n");
    EXPECT_EQ(r.status, 128 + signal);
    EXPECT_EQ(output(), kept);
    EXPECT_EQ(run_program(QMX2BMP_PATH, {"--info", "out.qmx"}, dir.path(), Console::utf8).status, 0);
  }
 }
}

TEST_F(StdinInput, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"--stdin"}, "引数が足りません\n"},
      {{"--stdin", "a", "b"}, "引数が多すぎです\n"},
      {{"a", "b", "--stdin"}, "引数が多すぎです\n"},
  };
  for (const Case& c : cases) {
    const RunResult r = run_program(BMP2QMX_PATH, c.args, dir.path(), Console::utf8);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, 10);
  }
  // -r wins over the Y4M rate; -t and -O work as for files.
  const RunResult r = convert(bytes_of("YUV4MPEG2 W4 H4 F25:1 C444\n") + y4m_frame(48, 16), "-r7 -t0 -O");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(split_stream(output()).frame_rate, 7);
}

}  // namespace
