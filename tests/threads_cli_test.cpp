// Frames at one lambda, or for a PSNR target, on several threads: every
// stream and console line is byte for byte the one-thread run's, and a
// stop signal leaves what a run on one thread leaves.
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

enum class Look { still, cut, grain };

// A w x h frame: a gradient (`still`: the same for every frame), another
// picture (`cut`), or noise that changes every frame and codes best in
// the packed section (`grain`).
Bytes frame_bmp(Look look, int frame, int w, int h) {
  BmpLayout s;
  s.width = w;
  s.height = h;
  std::mt19937 random(static_cast<unsigned>(frame + 1));
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      switch (look) {
        case Look::still:
          s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(100 + x * 3), static_cast<std::uint8_t>(40 + y * 5),
                                           static_cast<std::uint8_t>(30 + (x + y) * 2)});
          break;
        case Look::cut:
          s.pixels.insert(s.pixels.end(), {static_cast<std::uint8_t>(200 - y * 4), static_cast<std::uint8_t>(20 + x * 4),
                                           static_cast<std::uint8_t>(90 + (x * y) % 50)});
          break;
        case Look::grain:
          for (int k = 0; k < 3; ++k) s.pixels.push_back(static_cast<std::uint8_t>(random()));
          break;
      }
    }
  }
  return build_bmp(s);
}

// Frames 0..2 still, a cut at 3 held at 4, grain at 5..7.
void write_series(const fs::path& dir, const std::string& prefix, int w, int h) {
  const Look looks[] = {Look::still, Look::still, Look::still, Look::cut,
                        Look::cut,   Look::grain, Look::grain, Look::grain};
  for (int frame = 0; frame < 8; ++frame)
    write_bytes(dir / (prefix + std::to_string(frame) + ".BMP"), frame_bmp(looks[frame], frame, w, h));
}

// 48 frames, long enough for --size to probe: still stretches between
// cuts, and one frame of grain.
void write_long_series(const fs::path& dir, const std::string& prefix, int w, int h) {
  for (int frame = 0; frame < 48; ++frame) {
    const Look look = frame == 30 ? Look::grain : frame / 7 % 2 == 0 ? Look::still : Look::cut;
    write_bytes(dir / (prefix + std::to_string(frame) + ".BMP"), frame_bmp(look, frame, w, h));
  }
}

// A program and its options: --size, or a writing run at one lambda.
struct Mode {
  std::string program;
  std::vector<std::string> options;
  bool same_notes = false;  // stderr too, but for the time taken (--size's passes show their times)
};

class Threads : public ::testing::Test {
 protected:
  RunResult run(const std::string& program, const std::vector<std::string>& args) {
    return finish_program(start_program(program, args, dir.path(), {"LC_ALL=C.UTF-8"}), dir.path());
  }
  ScratchDir dir;
};

// The stats line without its time taken.
std::string untimed(const std::string& err) {
  return std::regex_replace(err, std::regex(R"(, [0-9.]+ s taken \([0-9.]+ frames/s\))"), "");
}

// --size, a writing run at one lambda (each pass as it is written) and
// -q at a low and a high target (frames coded again for the floor, still
// frames written as repeats), on 2 and 8 threads against 1: the same
// status, stream and console lines, over a cut after still frames, a
// still stretch, grain, a start frame other than 0, a step other than 1
// and sizes other than 320 x 240, and a series long enough for --size to
// probe.
TEST_F(Threads, StreamsAreTheOneThreadStreams) {
  write_series(dir.path(), "f_", 40, 24);
  write_series(dir.path(), "g_", 37, 21);
  write_long_series(dir.path(), "l_", 40, 24);
  const Mode modes[] = {{BMP2QMX_PATH, {"--size=9K"}},
                        {FIXED_LAMBDA_RUN_PATH, {"30"}},
                        {BMP2QMX_PATH, {"-q30"}, true},
                        {BMP2QMX_PATH, {"-q42"}, true}};
  const std::vector<std::string> series[] = {
      {"f_", "0", "7", "1"}, {"f_", "2", "7", "1"}, {"f_", "0", "7", "2"}, {"g_", "1", "7", "3"},
      {"l_", "0", "47", "1"}};
  for (const Mode& mode : modes) {
    for (const std::vector<std::string>& frames : series) {
      std::vector<RunResult> results;
      std::vector<Bytes> streams;
      for (const std::string threads : {"1", "2", "8"}) {
        std::vector<std::string> args = mode.options;
        args.push_back("--threads=" + threads);
        args.insert(args.end(), frames.begin(), frames.end());
        args.insert(args.end() - 3, "out" + threads + ".qmx");
        results.push_back(run(mode.program, args));
        streams.push_back(read_bytes(dir / ("out" + threads + ".qmx")));
      }
      const std::string where = mode.options[0] + " " + frames[0] + " " + frames[1] + " " + frames[3];
      ASSERT_EQ(results[0].status, 0) << where << results[0].err;
      EXPECT_GT(split_stream(streams[0]).records.size(), 1u) << where;
      for (std::size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(results[k].status, 0) << where << results[k].err;
        EXPECT_EQ(streams[k], streams[0]) << where << ", case " << k;
        EXPECT_EQ(results[k].out, results[0].out) << where << ", case " << k;
        if (mode.same_notes) {
          EXPECT_EQ(untimed(results[k].err), untimed(results[0].err)) << where << ", case " << k;
        }
      }
    }
  }
}

// A frame that cannot be read, or whose size the run refuses, in the
// middle of the series: the frames before it are weighed by windows that
// end at it (or hold it, at its own size), and every thread count gives
// the one-thread status, stream and console lines. Also late in a series
// that --size probes, past the probe's frames, where the weights made
// beside the probe meet the fault before any pass does.
TEST_F(Threads, AFaultyFrameEndsTheRunAsOnOneThread) {
  const Look looks[] = {Look::still, Look::still, Look::cut, Look::cut, Look::grain, Look::grain, Look::grain, Look::grain};
  struct Fault {
    std::string name;
    int width;  // of the faulty frame; 0: missing
    int frames = 8;
    int faulty = 5;
  };
  const Fault faults[] = {{"missing", 0}, {"smaller", 38}, {"larger", 44}, {"missing late", 0, 48, 47}};
  const Mode modes[] = {{BMP2QMX_PATH, {"--size=9K"}}, {FIXED_LAMBDA_RUN_PATH, {"30"}}};
  for (const Fault& fault : faults) {
    for (int frame = 0; frame < fault.frames; ++frame) {
      const fs::path file = dir / ("h_" + std::to_string(frame) + ".BMP");
      if (frame == fault.faulty && fault.width == 0)
        fs::remove(file);
      else
        write_bytes(file, frame_bmp(looks[frame % 8], frame, frame == fault.faulty ? fault.width : 40, 24));
    }
    for (const Mode& mode : modes) {
      std::vector<RunResult> results;
      std::vector<Bytes> streams;
      for (const std::string threads : {"1", "2", "8"}) {
        const std::string out = "out" + threads + ".qmx";
        write_bytes(dir / out, {'o', 'l', 'd'});
        std::vector<std::string> args = mode.options;
        args.insert(args.end(), {"--threads=" + threads, "h_", out, "0", std::to_string(fault.frames - 1)});
        results.push_back(run(mode.program, args));
        streams.push_back(read_bytes(dir / out));
      }
      const std::string where = fault.name + " " + mode.options[0];
      EXPECT_EQ(results[0].status, 10) << where << results[0].err;
      EXPECT_NE(results[0].out.find("h_" + std::to_string(fault.faulty)), std::string::npos) << where << results[0].out;
      for (std::size_t k = 1; k < results.size(); ++k) {
        EXPECT_EQ(results[k].status, results[0].status) << where << results[k].err;
        EXPECT_EQ(streams[k], streams[0]) << where << ", case " << k;
        EXPECT_EQ(results[k].out, results[0].out) << where << ", case " << k;
      }
    }
  }
}

// A stop signal while a frame is being read (a FIFO that holds the read
// until the signal has come): a writing run keeps whole frames in order,
// each record the one-thread stream's, and the end record; --size leaves
// the old output as it was.
TEST_F(Threads, StopSignalKeepsWholeFramesOrTheOldOutput) {
  write_series(dir.path(), "f_", 40, 24);
  const RunResult whole = run(FIXED_LAMBDA_RUN_PATH, {"30", "--threads=1", "f_", "whole.qmx", "0", "7"});
  ASSERT_EQ(whole.status, 0) << whole.err;
  const SplitStream all = split_stream(read_bytes(dir / "whole.qmx"));
  const fs::path fifo = dir / "f_6.BMP";
  const Bytes frame = read_bytes(fifo);
  const Bytes old_output = {'o', 'l', 'd'};
  for (const std::string threads : {"1", "2", "8"}) {
    for (const bool size : {false, true}) {
      const std::string where = threads + " threads" + (size ? ", --size" : "");
      write_bytes(dir / "out.qmx", old_output);
      fs::remove(fifo);
      ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
      const int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);  // held open: the program's read waits for it
      ASSERT_GE(writer, 0);
      const std::vector<std::string> args = {size ? "--size=9K" : "30", "--threads=" + threads, "f_", "out.qmx", "0",
                                             "7"};
      const pid_t pid = start_program(size ? BMP2QMX_PATH : FIXED_LAMBDA_RUN_PATH, args, dir.path(),
                                      {"LC_ALL=C.UTF-8"});
      EXPECT_TRUE(wait_until_opened(pid, fifo)) << where;
      kill(pid, SIGTERM);
      EXPECT_EQ(write(writer, frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
      ::close(writer);
      const RunResult r = finish_program(pid, dir.path());
      EXPECT_EQ(r.status, 128 + SIGTERM) << where << r.err;
      if (size) {
        EXPECT_EQ(read_bytes(dir / "out.qmx"), old_output) << where;
        continue;
      }
      const SplitStream kept = split_stream(read_bytes(dir / "out.qmx"));
      ASSERT_FALSE(kept.records.empty()) << where;
      EXPECT_EQ(kept.records.back().kind, kEndRecordKind) << where;
      ASSERT_LT(kept.records.size(), all.records.size()) << where;
      for (std::size_t k = 0; k + 1 < kept.records.size(); ++k)
        EXPECT_EQ(kept.records[k].payload, all.records[k].payload) << where << ", frame " << k;
      EXPECT_NE(r.err.find("interrupted: "), std::string::npos) << where << r.err;
    }
  }
  fs::remove(fifo);
}

}  // namespace
