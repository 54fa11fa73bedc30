#include "driver/conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/run_optimizer.h"
#include "common/console.h"
#include "common/stop_signal.h"
#include "driver/exit_status.h"
#include "driver/frame_window.h"
#include "driver/messages.h"
#include "driver/quality_run.h"
#include "driver/run_stats.h"
#include "driver/stream_writer.h"
#include "driver/thread_count.h"
#include "image/bmp_reader.h"
#include "image/frame_stream.h"
#include "rate/frame_workers.h"
#include "stream/payload.h"

namespace qmx {

std::string frame_name(const ConversionRun& run, std::int64_t n) {
  return run.source_prefix + std::to_string(n) + ".BMP";
}

namespace {

// How frames from standard input are named on the console.
constexpr std::string_view kStdinName = "<stdin>";
// What an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

// `message` is one of the texts of driver/messages.h; `detail`, printed
// after it as it is, a name or an English hint.
int fatal(std::string_view message, std::string_view detail = {}, int status = kFatalStatus) {
  write_stderr(localize(message) + std::string(detail));
  return status;
}

// The name, as found, of a frame file of the run that is the same file as
// the output, if any. The frame names are followed up to the first that
// does not exist, where the run would stop anyway.
std::optional<std::string> frame_that_is(const FileIdentity& output, const ConversionRun& run) {
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    const std::optional<std::string> found = existing_frame_file(frame_name(run, n));
    if (!found) break;
    if (identity_of(*found) == output) return found;
  }
  return std::nullopt;
}

// The header holds the low 16 bits of the rate, and a player shows a
// stream of rate 0 at 1 frame a second: say so when either bites.
void warn_about_rate(std::int32_t frame_rate) {
  const std::uint16_t written = static_cast<std::uint16_t>(frame_rate);
  if (written == frame_rate && written != 0) return;
  std::string line = "warning: frame rate " + std::to_string(frame_rate);
  if (written != frame_rate)
    line += " does not fit the stream's 16 bits: written as " + std::to_string(written);
  else
    line += " is written";
  if (written == 0) line += ", which a player shows at 1 frame a second";
  write_stderr(line + "\n");
}

// Everything of a run that follows the reading of a frame: the header on
// the first frame, the size checks, coding, the progress line and the
// record. Run-long buffers, fixed at the largest frame; the previous frame
// is black until the first frame has been coded.
class Recorder {
 public:
  Recorder(const ConversionRun& run, StreamFile& stream) : stream_(stream), coding_(run), report_(run) {}

  void frame_started(std::string_view name) { report_.frame_started(name); }

  // Codes and records `frame` (its pixels are taken); `number` 0 codes it
  // without a previous frame; `ahead` holds the sources of the frames read
  // ahead of it. Empty to go on, else the run's exit status.
  std::optional<int> record(Frame& frame, bool first, std::int64_t number, std::int32_t frame_rate,
                            std::span<const std::span<const Rgb888>> ahead = {}) {
    if (const std::optional<int> status = check(frame.width, frame.height, first, frame_rate)) return status;

    // The frame just read becomes the working frame; its old buffer takes
    // the next frame.
    std::swap(working_frame_, frame.pixels);
    // Frame number 0 has no previous frame; any other first frame is coded
    // against black.
    const std::span<const Rgb565> previous =
        number == 0 ? std::span<const Rgb565>() : std::span<const Rgb565>(previous_frame_);
    const CodedFrame coded =
        coding_.code(previous, working_frame_, frame.source, payload_, width_, height_, number, ahead);
    const std::size_t payload_length = coded.payload_length;
    // Only arguments out of range give 0, and the checks above rule them
    // out; a negative tolerance is the one the command line cannot give.
    if (payload_length == 0) return fatal(text::kBadNumber);
    // The next frame is coded against this one as a player rebuilds it.
    std::swap(previous_frame_, working_frame_);

    return write(payload_length, coded.squared_error);
  }

  // The header on the first frame, then the size checks: empty to go on,
  // else the run's exit status.
  std::optional<int> check(int width, int height, bool first, std::int32_t frame_rate) {
    if (first) {
      width_ = width;
      height_ = height;
      if (width_ > kMaxWidth || height_ > kMaxHeight) return fatal(text::kImageTooLarge, oversize_hint_);
      if (!stream_.write_header(width_, height_, frame_rate)) return fatal(text::kWriteFailed);
      report_.stream_started(width_, height_, frame_rate);
    }
    if (width != width_ || height != height_) return fatal(text::kSizeChanged);
    return std::nullopt;
  }

  // Records a frame coded elsewhere, as record() does one it codes.
  std::optional<int> record_coded(int width, int height, bool first, std::int32_t frame_rate,
                                  std::span<const std::uint8_t> payload, std::uint64_t squared_error) {
    if (const std::optional<int> status = check(width, height, first, frame_rate)) return status;
    if (payload.empty()) return fatal(text::kBadNumber);
    std::copy(payload.begin(), payload.end(), payload_.begin());
    return write(payload.size(), squared_error);
  }

  // Piped video gets a hint on how to scale it.
  void set_oversize_hint(std::string_view hint) { oversize_hint_ = hint; }

  int finish() {
    if (!stream_.write_end_record()) return fatal(text::kWriteFailed);
    if (!stream_.close()) return fatal(text::kWriteFailed, {}, kCloseFailedStatus);
    report_.finish();
    return 0;
  }

  // After a stop signal: the frames recorded so far become a whole stream
  // (an existing output that no frame reached is left as it was). The
  // status is the shell's for a process ended by that signal.
  int stop(int signal) {
    if (frames_ > 0 || stream_.emptied()) {
      if (const int status = finish(); status != 0) return status;
    }
    write_stderr("interrupted: " + count_of(frames_, "frame") + " kept\n");
    return 128 + signal;
  }

 private:
  // The progress line and the record of a coded frame whose payload is in
  // payload_.
  std::optional<int> write(std::size_t payload_length, std::optional<std::uint64_t> squared_error) {
    const std::size_t pixel_count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    const int level = payload_level(payload_);
    report_.frame_coded(level, payload_length, pixel_count, squared_error);

    if (!stream_.write_frame_record(record_, payload_length)) return fatal(text::kWriteFailed);
    ++frames_;
    return std::nullopt;
  }

  StreamFile& stream_;
  std::vector<Rgb565> previous_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<Rgb565> working_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<std::uint8_t> record_ = std::vector<std::uint8_t>(kRecordHeaderSize + kPayloadCapacity);
  std::span<std::uint8_t> payload_ = std::span(record_).subspan(kRecordHeaderSize);
  FrameCoding coding_;
  RunReport report_;
  std::string_view oversize_hint_;
  int width_ = 0;
  int height_ = 0;
  std::size_t frames_ = 0;
};

// The series coded at one lambda on several threads: frames are read
// ahead and coded side by side, and recorded in order with the console
// lines of a run on one thread. A frame that cannot be read, or whose size
// the run refuses, ends the reading; it is read again in its turn, after
// the frames before it, so that its messages come where they would. A stop
// signal ends the reading too: the frames in hand are finished.
int convert_series_on_threads(const ConversionRun& run, Recorder& recorder) {
  FrameWorkers workers(run_threads(run), *run.lambda, quality_cap(run), look_ahead(run));
  BmpReader reader;
  Frame frame;
  frame.keep_source = true;
  std::deque<std::int64_t> in_hand;  // the numbers of the frames handed over
  std::optional<std::int64_t> refused;
  int width = 0;
  int height = 0;
  std::int64_t next = run.start_frame;
  bool reading = next <= run.end_frame;
  for (;;) {
    while (reading && workers.may_submit()) {
      if (stop_signal() != 0) {
        reading = false;
        break;
      }
      const std::optional<BmpDecodeResult> read = read_bmp_frame(frame_name(run, next), reader, frame);
      const bool first = next == run.start_frame;
      if (read && first) {
        width = frame.width;
        height = frame.height;
      }
      if (!read || read->status != BmpStatus::ok || frame.width != width || frame.height != height ||
          width > kMaxWidth || height > kMaxHeight) {
        refused = next;
        reading = false;
        break;
      }
      WorkerInput& input = workers.next_input();
      std::swap(input.source, frame.source);
      input.width = width;
      input.height = height;
      input.first_against_black = first && next != 0;
      workers.submit();
      in_hand.push_back(next);
      // 64-bit, so that a step past the largest frame number ends the loop.
      next += run.frame_step;
      reading = next <= run.end_frame;
    }
    if (!reading) workers.end_input();
    if (in_hand.empty()) break;
    const WorkerOutput coded = workers.oldest();
    const std::int64_t n = in_hand.front();
    recorder.frame_started(frame_name(run, n));
    if (const std::optional<int> status = recorder.record_coded(width, height, n == run.start_frame, run.frame_rate,
                                                                coded.payload, coded.squared_error))
      return *status;
    workers.release_oldest();
    in_hand.pop_front();
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  if (refused) {
    const std::string name = frame_name(run, *refused);
    recorder.frame_started(name);
    if (!load_bmp_frame(name, reader, frame)) return fatal(text::kBmpReadFailed);
    if (const std::optional<int> status =
            recorder.check(frame.width, frame.height, *refused == run.start_frame, run.frame_rate))
      return *status;
    // Readable now with a size that fits: the file changed under the run.
    return fatal(text::kBmpReadFailed);
  }
  return recorder.finish();
}

// A file series read look_ahead(run) frames ahead of the frame in hand.
// Frames ahead are read without a word; one that cannot be read ends the
// window there and is read again in its turn, which reports it as the run
// without a window would. A stop signal ends the run after the frame in
// hand: the frames read ahead are dropped.
int convert_series_ahead(const ConversionRun& run, Recorder& recorder) {
  BmpReader reader;
  FrameWindow window(static_cast<std::size_t>(look_ahead(run)) + 1, needs_source(run));
  std::int64_t next = run.start_frame;  // the next frame to read
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    if (stop_signal() != 0) return recorder.stop(stop_signal());
    const std::string name = frame_name(run, n);
    recorder.frame_started(name);
    if (window.size() == 0) {
      if (!load_bmp_frame(name, reader, window.slot())) return fatal(text::kBmpReadFailed);
      window.push();
      next = n + run.frame_step;
    }
    while (!window.full() && next <= run.end_frame && stop_signal() == 0) {
      const std::optional<BmpDecodeResult> read = read_bmp_frame(frame_name(run, next), reader, window.slot());
      if (!read || read->status != BmpStatus::ok) break;
      window.push();
      next += run.frame_step;
    }
    if (const std::optional<int> status =
            recorder.record(window.front(), n == run.start_frame, n, run.frame_rate, window.ahead()))
      return *status;
    window.pop();
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  return recorder.finish();
}

int convert_series(const ConversionRun& run, StreamFile& stream) {
  if (run.start_frame > run.end_frame)
    write_stderr("warning: start frame " + std::to_string(run.start_frame) + " is after end frame " +
                 std::to_string(run.end_frame) + ": the stream holds no frames, only its end record\n");
  else
    warn_about_rate(run.frame_rate);
  Recorder recorder(run, stream);
  if (codes_on_threads(run)) return convert_series_on_threads(run, recorder);
  if (look_ahead(run) > 0) return convert_series_ahead(run, recorder);
  BmpReader reader;
  Frame frame;
  frame.keep_source = needs_source(run);
  // 64-bit, so that a step past the largest frame number ends the loop.
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    if (stop_signal() != 0) return recorder.stop(stop_signal());
    const std::string name = frame_name(run, n);
    recorder.frame_started(name);
    if (!load_bmp_frame(name, reader, frame)) return fatal(text::kBmpReadFailed);
    if (const std::optional<int> status = recorder.record(frame, n == run.start_frame, n, run.frame_rate))
      return *status;
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  return recorder.finish();
}

std::size_t read_standard_input(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t count = read_unless_stopped(STDIN_FILENO, out.subspan(got));
    if (count < 0 && errno == EINTR && stop_signal() == 0) continue;
    // A read error or a stop signal ends the data where it stands.
    if (count <= 0) break;
    got += static_cast<std::size_t>(count);
  }
  return got;
}

// Frames from standard input read look_ahead(run) frames ahead of the one
// in hand; the end of the input shortens the window. A frame that cannot
// be read is reported in its turn, after the frames before it. After a
// stop signal the reads end at once, and the whole frames already read
// are still coded, as the run without a window codes those its reader
// holds.
int convert_input_ahead(const ConversionRun& run, FrameStream& input, std::string_view read_failed,
                        std::int32_t frame_rate, Recorder& recorder) {
  FrameWindow window(static_cast<std::size_t>(look_ahead(run)) + 1, needs_source(run));
  std::optional<std::string> failure;  // the fault of the frame after the window's last
  bool input_done = false;
  std::int64_t n = 0;
  for (;; ++n) {
    while (!window.full() && !input_done) {
      if (input.at_end()) {
        input_done = true;
      } else if (input.next(window.slot()) == FrameRead::failed) {
        input_done = true;
        // A frame cut short by the stop is dropped.
        if (stop_signal() == 0) failure = input.failure();
      } else {
        window.push();
      }
    }
    if (window.size() == 0) break;
    const std::string name = std::string(kStdinName) + "#" + std::to_string(n);
    recorder.frame_started(name);
    if (const std::optional<int> status = recorder.record(window.front(), n == 0, n, frame_rate, window.ahead()))
      return *status;
    window.pop();
  }
  if (failure) {
    const std::string name = std::string(kStdinName) + "#" + std::to_string(n);
    recorder.frame_started(name);
    write_stdout(name + localize(*failure));
    return fatal(read_failed);
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  if (n == 0) return fatal(text::kNoInputFrames);
  return recorder.finish();
}

// Frames from standard input, numbered from 0 as they arrive.
int convert_standard_input(const ConversionRun& run, StreamFile& stream) {
  // A pipe as large as the system lets us make it: the writer runs ahead
  // by a few frames while one is coded, instead of waiting every 64 KiB.
#if defined(F_SETPIPE_SZ)
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);  // fails harmlessly on anything but a pipe
#endif
  FrameStream input(read_standard_input);
  const FrameStreamKind kind = input.start();
  if (kind == FrameStreamKind::empty) return fatal(text::kNoInputFrames);
  if (kind == FrameStreamKind::unknown) return fatal(text::kUnknownInput);
  const std::string_view read_failed = kind == FrameStreamKind::bmp ? text::kBmpReadFailed : text::kInputReadFailed;
  if (!input.header_error().empty()) {
    write_stdout(std::string(kStdinName) + localize(input.header_error()));
    return fatal(read_failed);
  }
  std::int32_t frame_rate = run.frame_rate;
  if (kind == FrameStreamKind::y4m && !run.frame_rate_given && y4m_rounded_rate(input.y4m_format()) > 0)
    frame_rate = static_cast<std::int32_t>(y4m_rounded_rate(input.y4m_format()));
  warn_about_rate(frame_rate);

  Recorder recorder(run, stream);
  recorder.set_oversize_hint(text::kScaleHint);
  if (look_ahead(run) > 0) return convert_input_ahead(run, input, read_failed, frame_rate, recorder);
  Frame frame;
  frame.keep_source = needs_source(run);
  std::int64_t n = 0;
  // After a stop signal the reads end at once, but the whole frames already
  // read ahead are still coded.
  for (; !input.at_end(); ++n) {
    const std::string name = std::string(kStdinName) + "#" + std::to_string(n);
    recorder.frame_started(name);
    if (input.next(frame) == FrameRead::failed) {
      // A frame cut short by the stop is dropped.
      if (stop_signal() != 0) break;
      write_stdout(name + localize(input.failure()));
      return fatal(read_failed);
    }
    if (const std::optional<int> status = recorder.record(frame, n == 0, n, frame_rate)) return *status;
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  if (n == 0) return fatal(text::kNoInputFrames);
  return recorder.finish();
}

}  // namespace

int run_conversion(const ConversionRun& asked) {
  if (asked.optimize && (asked.target_psnr || asked.size_limit)) write_stderr(text::kOptimizeIgnored);
  // Nobody types a movie: a console on standard input is a forgotten pipe.
  if (asked.from_stdin && ::isatty(STDIN_FILENO))
    return fatal(text::kStdinIsTerminal, text::kPipeHint);
  // Console text must never land in the stream: an output that is the
  // console's own file is refused before anything else is done.
  if (const std::optional<FileIdentity> output = identity_of(asked.output_path)) {
    if (console_writes_to(STDOUT_FILENO, *output)) return fatal(text::kOutputIsStdout);
    if (console_writes_to(STDERR_FILENO, *output)) return fatal(text::kOutputIsStderr);
  }
  // --size chooses its lambda before the output is opened: a size that
  // cannot be met writes nothing, and a stop signal there ends the run at
  // once, as nothing is written yet.
  ConversionRun run = asked;
  if (asked.size_limit && !asked.from_stdin)
    if (const std::optional<int> status = choose_size_lambda(asked, run)) return *status;
  catch_stop_signals();
  StreamFile stream;
  if (!stream.open(run.output_path)) return fatal(text::kCannotCreate);
  // Only a file that existed before can be an input; it is still untouched
  // here.
  if (const std::optional<FileIdentity> output = stream.existing_identity()) {
    if (run.from_stdin && identity_of(STDIN_FILENO) == output) return fatal(text::kOutputIsStdin);
    if (!run.from_stdin)
      if (const std::optional<std::string> frame = frame_that_is(*output, run))
        return fatal(text::kOutputIsInput, *frame + "\n");
  }
  return run.from_stdin ? convert_standard_input(run, stream) : convert_series(run, stream);
}

}  // namespace qmx
