// Both programs in the hands of the system around them: closed standard
// descriptors, outputs that are the console's own files, stop signals and
// file-size limits, each with real processes.
#include <gtest/gtest.h>

#include <sys/ioctl.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>

#include "cli_support.h"
#include "common/version.h"
#include "test_support.h"

namespace {

using namespace testing_support;

const std::string kBanner =
    "携帯動画プレーヤー向けムービーデータエンコーダ bmp2qmx ver " + std::string(qmx::kVersion) + "\n";
const std::string kBmp2qmx = BMP2QMX_PATH;
const std::string kQmx2bmp = QMX2BMP_PATH;

RunResult shell(const std::string& command, const fs::path& dir, const std::string& locale = "LC_ALL=C.UTF-8") {
  return run_program_in("/bin/bash", {"-c", command}, dir, {locale});
}

// Polls `done` for up to 20 s: long enough for a loaded machine, and the
// test only waits as long as it must.
bool eventually(const std::function<bool()>& done) {
  for (int wait = 0; wait < 2000; ++wait) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

// The exit status of `pid`, once it has ended by itself (-1 if it does
// not within the wait; it is then killed).
int status_of(pid_t pid) {
  int wait_status = 0;
  if (!eventually([&] { return waitpid(pid, &wait_status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &wait_status, 0);
    return -1;
  }
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

bool part_file_left(const fs::path& dir) {
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(".part") != std::string::npos) return true;
  return false;
}

// Three frames f_0.BMP .. f_2.BMP, their stream ref.qmx as the converter
// writes it, and that stream as Y4M video (ref.y4m).
class ProcessSafety : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int n = 0; n < 3; ++n) write_bytes(dir / ("f_" + std::to_string(n) + ".BMP"), moving_bmp(16, 8, n).file);
    ASSERT_EQ(shell(kBmp2qmx + " f_ ref.qmx 0 2 > /dev/null", dir.path()).status, 0);
    ASSERT_EQ(shell(kQmx2bmp + " --y4m ref.qmx > ref.y4m", dir.path()).status, 0);
    stream = read_bytes(dir / "ref.qmx");
  }
  ScratchDir dir;
  Bytes stream;
};

// A closed descriptor is never taken by the output: the stream and the
// video are what they are with every descriptor open.
TEST_F(ProcessSafety, ClosedStandardDescriptorsStayOffTheOutput) {
  ASSERT_EQ(shell(kBmp2qmx + " -r0 f_ rate0.qmx 0 2 > /dev/null 2>&1", dir.path()).status, 0);
  struct Case {
    std::string command;
    std::string output;
    std::string expected;  // the file holding what `output` must hold
  };
  const Case cases[] = {
      {kBmp2qmx + " f_ o.qmx 0 2 >&-", "o.qmx", "ref.qmx"},
      // The warning on a rate of 0 goes to standard error.
      {kBmp2qmx + " -r0 f_ o.qmx 0 2 2>&- > /dev/null", "o.qmx", "rate0.qmx"},
      {kBmp2qmx + " f_ o.qmx 0 2 <&- >&- 2>&-", "o.qmx", "ref.qmx"},
      {kQmx2bmp + " --y4m ref.qmx o.y4m >&- 2>&-", "o.y4m", "ref.y4m"},
  };
  for (const Case& c : cases) {
    fs::remove(dir / c.output);
    const RunResult r = shell(c.command, dir.path());
    EXPECT_EQ(r.status, 0) << c.command;
    EXPECT_EQ(read_bytes(dir / c.output), read_bytes(dir / c.expected)) << c.command;
  }
}

// An output that is the file standard output or standard error writes to
// would carry the console text inside the stream: refused, nothing of the
// stream written. The null device loses nothing and is taken.
TEST_F(ProcessSafety, OutputThatIsTheConsoleIsRefused) {
  const std::string is_stdout = "変換後QMXが標準出力と同じファイルです\n";
  const std::string is_stderr = "変換後QMXが標準エラー出力と同じファイルです\n";
  struct Case {
    std::string command;
    std::string file;   // what it leaves here ...
    std::string holds;  // ... is the console text alone
    int status;
    std::string locale = "LC_ALL=C.UTF-8";
  };
  const Case cases[] = {
      {kBmp2qmx + " f_ o.qmx 0 2 > o.qmx", "o.qmx", kBanner, 10},
      {kBmp2qmx + " f_ o.qmx 0 2 >> o.qmx", "o.qmx", kBanner, 10},
      {kBmp2qmx + " f_ o.qmx 0 2 > /dev/null 2> o.qmx", "o.qmx", is_stderr, 10},
      {"set -o pipefail; " + kBmp2qmx + " f_ /dev/stdout 0 2 | cat > got", "got", kBanner, 10},
      {kBmp2qmx + " f_ /dev/stderr 0 2 > /dev/null 2> got", "got", is_stderr, 10},
      {kBmp2qmx + " f_ o.qmx 0 2 > /dev/null 2> o.qmx", "o.qmx", "the output QMX is the same file as standard error\n",
       10, "LC_ALL=en_US.UTF-8"},
      {kBmp2qmx + " f_ /dev/null 0 2 > /dev/null", "got", "", 0},
  };
  for (const Case& c : cases) {
    write_bytes(dir / "got", {});
    fs::remove(dir / "o.qmx");
    const RunResult r = shell(c.command, dir.path(), c.locale);
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(read_text(dir / c.file), c.holds) << c.command;
  }
  const RunResult r = shell(kBmp2qmx + " f_ o.qmx 0 2 > o.qmx", dir.path());
  EXPECT_EQ(r.err, is_stdout);
}

// The unpacker's frames and video never take in its messages either.
TEST_F(ProcessSafety, UnpackerKeepsItsMessagesOffTheFrames) {
  const std::string same = "qmx2bmp: ref.qmx: standard output is the same file as standard error: "
                           "the messages would land in the frames\n";
  struct Case {
    std::string command;
    std::string file;
    std::string holds;
    int status;
  };
  const Case cases[] = {
      {kQmx2bmp + " --y4m ref.qmx v.y4m 2> v.y4m", "v.y4m",
       "qmx2bmp: ref.qmx: the output is the same file as standard error: v.y4m\n", 10},
      {kQmx2bmp + " --y4m ref.qmx > v.y4m 2>&1", "v.y4m", same, 10},
      {kQmx2bmp + " ref.qmx - > v.y4m 2>&1", "v.y4m", same, 10},
      // Standard output given by name is standard output.
      {kQmx2bmp + " --y4m ref.qmx /dev/stdout > v.y4m", "v.y4m", read_text(dir / "ref.y4m"), 0},
      {kQmx2bmp + " --y4m ref.qmx > /dev/null 2>&1", "ref.y4m", read_text(dir / "ref.y4m"), 0},
  };
  for (const Case& c : cases) {
    const RunResult r = shell(c.command, dir.path());
    EXPECT_EQ(r.status, c.status) << c.command;
    EXPECT_EQ(read_text(dir / c.file), c.holds) << c.command;
  }
  EXPECT_FALSE(part_file_left(dir.path()));
}

// A run started with SIGHUP ignored (nohup) keeps it ignored and goes on
// to the end of its input.
TEST_F(ProcessSafety, IgnoredHangupStaysIgnored) {
  const Bytes first = moving_bmp(16, 8, 0).file;
  const Bytes second = moving_bmp(16, 8, 1).file;
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Redirects from_pipe;
  from_pipe.stdin_fd = pipe_ends[0];
  const pid_t pid = start_program("/bin/sh", {"-c", "trap '' HUP; exec " + kBmp2qmx + " --stdin out.qmx"}, dir.path(),
                                  {"LC_ALL=C.UTF-8"}, from_pipe);
  close(pipe_ends[0]);
  ASSERT_EQ(write(pipe_ends[1], first.data(), first.size()), static_cast<ssize_t>(first.size()));
  // The converter is reading once the pipe is drained; then the hangup.
  EXPECT_TRUE(eventually([&] {
    int unread = -1;
    return ioctl(pipe_ends[1], FIONREAD, &unread) == 0 && unread == 0;
  }));
  kill(pid, SIGHUP);
  ASSERT_EQ(write(pipe_ends[1], second.data(), second.size()), static_cast<ssize_t>(second.size()));
  close(pipe_ends[1]);
  EXPECT_EQ(status_of(pid), 0);
  const RunResult info = run_program(kQmx2bmp, {"--info", "out.qmx"}, dir.path(), Console::utf8);
  EXPECT_EQ(info.status, 0);
  EXPECT_NE(info.out.find("\n2 frames, "), std::string::npos) << info.out;
}

// A stop signal while the unpacker writes its video: the process ends by
// that signal, the file it was writing beside the name is gone, and the
// old file under the name is as it was.
TEST_F(ProcessSafety, StopSignalWhileUnpackingLeavesNoPartFile) {
  const Bytes old_video(5000, 0x42);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    write_bytes(dir / "old.y4m", old_video);
    int pipe_ends[2];
    ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
    Redirects from_pipe;
    from_pipe.stdin_fd = pipe_ends[0];
    const pid_t pid = start_program(kQmx2bmp, {"--y4m", "-y", "-", "old.y4m"}, dir.path(), {}, from_pipe);
    close(pipe_ends[0]);
    // The header and the first frame: the video has begun beside its name.
    const std::size_t part = split_stream(stream).records.at(1).offset;
    ASSERT_EQ(write(pipe_ends[1], stream.data(), part), static_cast<ssize_t>(part));
    EXPECT_TRUE(eventually([&] { return part_file_left(dir.path()); })) << signal;
    kill(pid, signal);
    EXPECT_EQ(status_of(pid), 128 + signal);
    close(pipe_ends[1]);
    EXPECT_FALSE(part_file_left(dir.path())) << signal;
    EXPECT_EQ(read_bytes(dir / "old.y4m"), old_video) << signal;
  }
}

// A file-size limit ends no process: the write fails as on a full disk.
// The converter cuts its stream back to the whole records (an old output
// is never left holding part of one), the unpacker leaves the old video.
TEST_F(ProcessSafety, FileSizeLimitTakesTheFullDiskPath) {
  const std::size_t one_frame = split_stream(stream).records.at(1).offset;
  struct Case {
    std::size_t limit;
    std::size_t kept;  // bytes of the stream left in the output
  };
  // The limit holds for every file the process writes: its messages go
  // through a pipe.
  const auto limited = [&](std::size_t limit, const std::string& command) {
    return shell("set -o pipefail; prlimit --fsize=" + std::to_string(limit) + " " + command +
                     " 2>&1 > /dev/null | cat >&2",
                 dir.path());
  };
  for (const Case& c : {Case{10, 0}, Case{one_frame + 5, one_frame}}) {
    write_bytes(dir / "old.qmx", Bytes(3000, 0x42));
    const RunResult r = limited(c.limit, kBmp2qmx + " f_ old.qmx 0 2");
    EXPECT_EQ(r.err, "書き込みに失敗しました\n") << c.limit;
    EXPECT_EQ(r.status, 10) << c.limit;
    EXPECT_EQ(read_bytes(dir / "old.qmx"), Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(c.kept)))
        << c.limit;
  }
  write_bytes(dir / "old.y4m", Bytes(100, 0x42));
  const RunResult r = limited(1000, kQmx2bmp + " --y4m -y ref.qmx old.y4m");
  EXPECT_EQ(r.err, "qmx2bmp: ref.qmx: cannot write old.y4m: File too large\n");
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(read_bytes(dir / "old.y4m"), Bytes(100, 0x42));
  EXPECT_FALSE(part_file_left(dir.path()));
}

}  // namespace
