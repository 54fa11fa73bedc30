// --size as a user runs it: passes beside the output, the kept one renamed
// over it, and an old output that survives every failure.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <regex>

#include "cli_support.h"
#include "test_support.h"

namespace {

using namespace testing_support;

// A w x h frame: a gradient with grain that moves; with `palette`, as an
// 8-bit BMP of 16 grey levels.
Bytes frame_bmp(int frame, int w, int h, bool palette = false) {
  BmpLayout s;
  s.width = w;
  s.height = h;
  std::mt19937 random(static_cast<unsigned>(frame + 1));
  if (palette) {
    s.bit_count = 8;
    s.colours_used = 16;
    for (int i = 0; i < 16; ++i) {
      const auto v = static_cast<std::uint8_t>(i * 17);
      s.palette.push_back({v, v, v});
    }
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (palette) {
        s.pixels.push_back(static_cast<std::uint8_t>((x + y + frame + random() % 3) % 16));
      } else {
        s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(100 + (x + frame) * 3 + random() % 12),
                                         static_cast<std::uint8_t>(40 + y * 5 + random() % 12),
                                         static_cast<std::uint8_t>(30 + (x + y) * 2 + random() % 12)});
      }
    }
  }
  return build_bmp(s);
}

void write_series(const fs::path& dir, int frames, int w, int h, bool palette = false) {
  for (int frame = 0; frame < frames; ++frame)
    write_bytes(dir / ("f_" + std::to_string(frame) + ".BMP"), frame_bmp(frame, w, h, palette));
}

const Bytes kOldOutput = {'o', 'l', 'd'};

class SizeRuns : public ::testing::Test {
 protected:
  RunResult run(std::vector<std::string> args, const Redirects& redirects = {}) {
    return finish_program(start_program(BMP2QMX_PATH, args, dir.path(), {"LC_ALL=C.UTF-8"}, redirects), dir.path());
  }
  // Files left in the folder by a run besides the ones the test made.
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().filename().string().find(".part") != std::string::npos)
        names.push_back(entry.path().filename().string());
    return names;
  }
  void write_old_output() {
    write_bytes(dir / "out.qmx", kOldOutput);
    fs::permissions(dir / "out.qmx", fs::perms::owner_read | fs::perms::owner_write);
  }
  void expect_old_output(const std::string& where) {
    EXPECT_EQ(read_bytes(dir / "out.qmx"), kOldOutput) << where;
    EXPECT_EQ(fs::status(dir / "out.qmx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << where;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << where;
  }
  ScratchDir dir;
};

std::string banner_removed(const std::string& out) { return out.substr(out.find('\n') + 1); }

// The kept pass is the stream that a writing run at its lambda makes, byte
// for byte, with the same progress lines; it replaces the old output, whose
// permission bits it keeps. Standard input that is a regular file is read
// again for each pass, from where it stood. A series long enough is
// searched along a probe of a few of its frames.
TEST_F(SizeRuns, KeptPassEqualsAWritingRunAtItsLambda) {
  write_series(dir.path(), 48, 40, 24);
  for (int frame = 0; frame < 3; ++frame)
    write_bytes(dir / ("p_" + std::to_string(frame) + ".BMP"), frame_bmp(frame, 40, 24, true));
  // Frames 0..2 back to back, read from the start of frame 1.
  Bytes piped;
  for (int frame = 0; frame < 3; ++frame) {
    const Bytes b = frame_bmp(frame, 40, 24);
    piped.insert(piped.end(), b.begin(), b.end());
  }
  write_bytes(dir / "in.bmps", piped);
  const off_t second_frame = static_cast<off_t>(frame_bmp(0, 40, 24).size());

  struct Case {
    std::string name;
    std::vector<std::string> inputs;  // the arguments but --size and the output
    bool from_file;
    std::uint64_t limit;  // 0: what lambda 30 takes, a size the search can fill
    std::string note;     // on stderr, when the frames cannot fill the size
    int frames = 3;
  };
  const Case cases[] = {
      {"24-bit series", {"f_", "0", "2"}, false, 0, ""},
      {"8-bit series with room to spare", {"p_", "0", "2"}, false, 1'000'000,
       "note: the closest picture these frames can have takes only "},
      {"regular file on standard input", {"--stdin"}, true, 0, "", 2},
      {"series searched along a probe", {"f_", "0", "47"}, false, 0, "", 48},
  };
  for (const Case& c : cases) {
    const auto input = [&] {
      Redirects r;
      if (c.from_file) {
        r.stdin_fd = ::open((dir / "in.bmps").c_str(), O_RDONLY | O_CLOEXEC);
        ::lseek(r.stdin_fd, second_frame, SEEK_SET);
      }
      return r;
    };
    const auto run_with_input = [&](const std::string& program, std::vector<std::string> args,
                                    const std::string& output) {
      args.insert(args.end(), c.inputs.begin(), c.inputs.end());
      args.insert(args.end() - (c.from_file ? 0 : 2), output);
      const Redirects redirects = input();
      const RunResult r =
          finish_program(start_program(program, args, dir.path(), {"LC_ALL=C.UTF-8"}, redirects), dir.path());
      if (redirects.stdin_fd >= 0) ::close(redirects.stdin_fd);
      return r;
    };
    std::uint64_t limit = c.limit;
    if (limit == 0) {
      ASSERT_EQ(run_with_input(FIXED_LAMBDA_RUN_PATH, {"30"}, "at30.qmx").status, 0) << c.name;
      limit = fs::file_size(dir / "at30.qmx");
    }
    write_old_output();
    const RunResult sized = run_with_input(BMP2QMX_PATH, {"--size=" + std::to_string(limit)}, "out.qmx");
    ASSERT_EQ(sized.status, 0) << c.name << sized.err;
    std::smatch kept;
    ASSERT_TRUE(std::regex_search(sized.err, kept, std::regex(R"(\nsize: pass \d+ kept \(lambda ([0-9.e+]+)\); )")))
        << c.name << sized.err;
    const std::uint64_t bytes = fs::file_size(dir / "out.qmx");
    EXPECT_LE(bytes, limit) << c.name;
    if (c.note.empty()) {
      EXPECT_GE(static_cast<double>(bytes), 0.95 * static_cast<double>(limit)) << c.name;
      EXPECT_EQ(sized.err.find("note:"), std::string::npos) << c.name << sized.err;
    } else {
      EXPECT_NE(sized.err.find(c.note), std::string::npos) << c.name << sized.err;
    }
    EXPECT_NE(sized.err.find("stats: " + std::to_string(c.frames) + " frames, " + std::to_string(bytes) +
                             " bytes"),
              std::string::npos)
        << c.name << sized.err;
    EXPECT_EQ(fs::status(dir / "out.qmx").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write)
        << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>()) << c.name;

    const RunResult writing = run_with_input(FIXED_LAMBDA_RUN_PATH, {kept[1]}, "fixed.qmx");
    ASSERT_EQ(writing.status, 0) << c.name << writing.err;
    EXPECT_EQ(read_bytes(dir / "out.qmx"), read_bytes(dir / "fixed.qmx")) << c.name;
    EXPECT_EQ(banner_removed(sized.out), writing.out) << c.name;
  }
}

// A pass that cannot go on, whichever pass it is, and a stop signal
// during the search leave the old output as it was, bytes and mode, and
// no temporary file behind; the frame is named as a normal run names it.
TEST_F(SizeRuns, FailedSearchLeavesTheOldOutput) {
  enum class Fault { missing, other_size, unreadable_in_second_pass, signal };
  struct Case {
    std::string name;
    Fault fault;
    int status;
    std::string err;  // the end of standard error
  };
  const std::string left = "out.qmx is left as it was\n";
  const Case cases[] = {
      {"missing frame", Fault::missing, 10, "BMPの読み込みに失敗しました\nnote: --size stopped in pass 1: " + left},
      {"frame of another size", Fault::other_size, 10,
       "画面サイズが変化しています\nnote: --size stopped in pass 1: " + left},
      {"frame unreadable in the second pass only", Fault::unreadable_in_second_pass, 10,
       "BMPの読み込みに失敗しました\nnote: --size stopped in pass 2: " + left},
      {"SIGTERM", Fault::signal, 128 + SIGTERM, "interrupted: --size stopped in pass 1: " + left},
      {"SIGHUP", Fault::signal, 128 + SIGHUP, "interrupted: --size stopped in pass 1: " + left},
  };
  for (const Case& c : cases) {
    write_series(dir.path(), 3, 40, 24);
    write_old_output();
    const fs::path fifo = dir / "f_2.BMP";
    int writer = -1;
    if (c.fault == Fault::missing) fs::remove(fifo);
    if (c.fault == Fault::other_size) write_bytes(fifo, frame_bmp(2, 40, 20));
    if (c.fault == Fault::unreadable_in_second_pass || c.fault == Fault::signal) {
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open: the program's read waits for it
      ASSERT_GE(writer, 0);
    }
    // A size below the smallest stream: the search goes on past pass 1.
    const pid_t pid = start_program(BMP2QMX_PATH, {"--size=300", "f_", "out.qmx", "0", "2"}, dir.path(),
                                    {"LC_ALL=C.UTF-8"});
    if (writer >= 0) {
      EXPECT_TRUE(wait_until_opened(pid, fifo)) << c.name;
      if (c.fault == Fault::signal) kill(pid, c.status - 128);
      // Pass 1 gets a whole frame; the next pass finds no writer and an
      // empty file.
      const Bytes frame = frame_bmp(2, 40, 24);
      EXPECT_EQ(write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      ::close(writer);
    }
    const RunResult r = finish_program(pid, dir.path());
    EXPECT_EQ(r.status, c.status) << c.name << r.err;
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.name << "\n" << r.err;
    if (c.fault != Fault::signal) {
      EXPECT_NE(r.out.find("\nf_2.BMP : "), std::string::npos) << c.name << r.out;
    }
    expect_old_output(c.name);
    fs::remove(fifo);
  }
}

// Refused with the reason, the output untouched: a pipe on standard input,
// an output that cannot be replaced by renaming, a size below what any
// coding of the frames takes, and one below the smallest stream under the
// cap.
TEST_F(SizeRuns, RefusalsSayWhy) {
  write_series(dir.path(), 3, 40, 24);
  ASSERT_EQ(mkfifo((dir / "fifo.qmx").c_str(), 0644), 0);
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  ::close(pipe_ends[1]);
  Redirects from_pipe;
  from_pipe.stdin_fd = pipe_ends[0];
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool piped;
    std::string err;  // a regular expression for the whole of standard error
  };
  // 40 x 24: 60 run bytes, a section word and a record header a frame.
  const std::string floor = R"(238 bytes for 3 frames of 40 x 24 \(no frame takes less than 72 bytes: its )"
                            R"(record, the code section's length word and a run byte for every 16 pixels\))";
  const Case cases[] = {
      {"pipe", {"--size=1M", "--stdin", "out.qmx"}, true,
       R"(error: --size codes the frames more than once, and standard input is not a regular file that can be )"
       R"(read again: give a file series, or redirect a file \(--stdin OUTPUT < clip.y4m\) rather than a pipe\n)"},
      {"output a FIFO", {"--size=1M", "f_", "fifo.qmx", "0", "2"}, false,
       R"(error: --size writes its passes beside the output and renames the one it keeps over it at the end: the )"
       R"(output must be a regular file or a new name, not a device, a FIFO or a socket\n)"},
      {"below the floor", {"--size=200", "f_", "out.qmx", "0", "2"}, false,
       R"(size pass 1 \(lambda 100\): [^\n]*\nerror: --size=200 is below the least any coding of these frames )"
       R"(takes: )" + floor + R"(; at most 2 frames fit in 200 bytes, so give fewer frames \(a larger frame )"
       R"(increment, a shorter range, or video at a lower frame rate\): a larger -t cannot help\n)"},
      {"below the smallest stream", {"--size=300", "f_", "out.qmx", "0", "2"}, false,
       R"((size pass \d+ \([^\n]*\n)+error: --size=300 is below the smallest stream these frames can make: \d+ )"
       R"(bytes, with every pixel coded for the fewest bytes that the error cap of 5 levels allows; a larger -t )"
       R"(allows smaller streams, down to )" + floor + R"(\n)"},
  };
  for (const Case& c : cases) {
    write_old_output();
    const RunResult r = run(c.args, c.piped ? from_pipe : Redirects{});
    EXPECT_EQ(r.status, 10) << c.name;
    EXPECT_TRUE(std::regex_match(r.err, std::regex(c.err))) << c.name << "\n" << r.err;
    expect_old_output(c.name);
  }
  ::close(pipe_ends[0]);
}

// On a terminal each pass shows its frame, of how many, its rate and the
// time it has left, in one line updated in place; the pass's result then
// stays on screen.
TEST_F(SizeRuns, PassesShowOnATerminal) {
  if (run_program_in("/bin/sh", {"-c", "command -v script"}, dir.path(), {"PATH=/usr/bin:/bin"}).status != 0)
    GTEST_SKIP() << "no script(1) to give the program a terminal (Debian: bsdutils)";
  write_series(dir.path(), 3, 40, 24);
  const RunResult r = run_program_in(
      "/usr/bin/script", {"-qec", std::string(BMP2QMX_PATH) + " --size=1000000 f_ t.qmx 0 2", "/dev/null"}, dir.path(),
      {"LC_ALL=C.UTF-8", "TERM=dumb"});
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex(R"(\rsize pass 1 \(lambda 100\): frame 3 of 3, [0-9.]+ frames/s, 0 s left in this pass *)"
                        R"(\rsize pass 1 \(lambda 100\): \d+ bytes, [0-9.]+% of --size=1000000, fits \(3 frames in )"
                        R"([0-9.]+ s, [0-9.]+ frames/s\) *\r\n)")))
      << r.out;
}

}  // namespace
