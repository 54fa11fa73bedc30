#include "driver/conversion_pass.h"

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
#include "driver/frame_series.h"
#include "driver/frame_window.h"
#include "driver/messages.h"
#include "driver/frame_coding.h"
#include "driver/run_console.h"
#include "driver/stream_writer.h"
#include "driver/thread_count.h"
#include "image/bmp_reader.h"
#include "image/frame_stream.h"
#include "rate/frame_workers.h"
#include "rate/quality_control.h"
#include "stream/payload.h"

namespace qmx {

namespace {

// How frames from standard input are named on the console.
constexpr std::string_view kStdinName = "<stdin>";

}  // namespace

int fatal(std::string_view message, std::string_view detail, int status) {
  write_stderr(localize(message) + std::string(detail));
  return status;
}

std::string frame_label(const ConversionOptions& run, std::int64_t n) {
  return run.from_stdin ? std::string(kStdinName) + "#" + std::to_string(n) : frame_name(frame_series(run), n);
}

namespace {
// What the run's readers fill of each frame.
SourcePixels source_pixels(const ConversionRun& run) {
  return needs_source(run) ? SourcePixels::fill : SourcePixels::skip;
}

// What an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

// The name, as found, of a frame file of the run that is the same file as
// the output, if any. The frame names are followed up to the first that
// does not exist, where the run would stop anyway.
std::optional<std::string> frame_that_is(const FileIdentity& output, const ConversionOptions& run) {
  const FrameSeries series = frame_series(run);
  for (const std::int64_t n : series) {
    const std::optional<std::string> found = existing_frame_file(frame_name(series, n));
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
// is black until the first frame has been coded (see has_previous_frame). In a pass of --size the
// figures go to the pass's log instead of the console.
class Recorder {
 public:
  Recorder(const ConversionRun& run, StreamFile& stream, SizePassLog* pass)
      : run_(run), stream_(stream), coding_(run), pass_(pass) {
    if (!pass_) console_.emplace(run);
    if (pass_) coding_.keep_weights_in(pass_->kept_weights);
  }

  void frame_started(std::string_view name) {
    if (console_)
      console_->frame_started(name);
    else
      pass_->current = name;
  }

  // Before the message of a failure at the frame in hand: a pass, which
  // showed no progress, shows it now as a writing run would have, up to
  // the frame's name.
  void frame_failed() {
    if (!pass_) return;
    RunConsole console(run_);
    replay_pass(run_, *pass_, console);
    console.frame_started(pass_->current);
  }

  // A failure's message (see fatal) after frame_failed.
  int fail(std::string_view message, std::string_view detail = {}, int status = kFatalStatus) {
    frame_failed();
    return fatal(message, detail, status);
  }

  // Codes and records `frame` (its pixels are taken); `number` 0 codes it
  // without a previous frame; `ahead` holds the sources of the frames read
  // ahead of it. Empty to go on, else the run's exit status.
  std::optional<int> record(Frame& frame, bool first, std::int64_t number, std::int32_t frame_rate,
                            std::span<const std::span<const Rgb888>> ahead = {}) {
    if (const std::optional<int> status = check(frame.width, frame.height, first, frame_rate)) return status;

    // The frame just read becomes the working frame; its old buffer takes
    // the next frame.
    std::swap(working_frame_, frame.pixels);
    const std::span<const Rgb565> previous =
        has_previous_frame(number) ? std::span<const Rgb565>(previous_frame_) : std::span<const Rgb565>();
    const CodedFrame coded =
        coding_.code(previous, working_frame_, frame.source, payload_, width_, height_, number, ahead);
    // Only arguments out of range give a fault, and the checks above rule
    // them out; a negative tolerance is the one the command line cannot give.
    if (coded.fault != CoderFault::none) return fail(text::kBadNumber);
    // The next frame is coded against this one as a player rebuilds it.
    std::swap(previous_frame_, working_frame_);
    return write(number, coded.payload_length, coded.squared_error);
  }

  // The header on the first frame, then the size checks: empty to go on,
  // else the run's exit status.
  std::optional<int> check(int width, int height, bool first, std::int32_t frame_rate) {
    if (first) {
      width_ = width;
      height_ = height;
      if (width_ > kMaxWidth || height_ > kMaxHeight) return fail(text::kImageTooLarge, oversize_hint_);
      if (!stream_.write_header(width_, height_, frame_rate)) return fail(text::kWriteFailed);
      if (console_) {
        console_->stream_started(width_, height_, frame_rate);
      } else {
        pass_->width = width_;
        pass_->height = height_;
        pass_->frame_rate = frame_rate;
      }
    }
    if (width != width_ || height != height_) return fail(text::kSizeChanged);
    return std::nullopt;
  }

  // Records frame `number` coded elsewhere, as record() does one it codes.
  std::optional<int> record_coded(int width, int height, bool first, std::int64_t number, std::int32_t frame_rate,
                                  const WorkerOutput& coded) {
    if (const std::optional<int> status = check(width, height, first, frame_rate)) return status;
    if (coded.fault != CoderFault::none) return fail(text::kBadNumber);
    const std::span<const std::uint8_t> payload = coded.payload;
    std::copy(payload.begin(), payload.end(), payload_.begin());
    return write(number, payload.size(), coded.squared_error);
  }

  // The run's coding, for frames coded elsewhere.
  FrameCoding& coding() { return coding_; }

  // Piped video gets a hint on how to scale it.
  void set_oversize_hint(std::string_view hint) { oversize_hint_ = hint; }

  int finish() {
    if (!stream_.write_end_record()) return fatal(text::kWriteFailed);
    if (!stream_.close()) return fatal(text::kWriteFailed, {}, kCloseFailedStatus);
    coding_.finish();
    if (console_) console_->finish();
    return 0;
  }

  // After a stop signal: the frames recorded so far become a whole stream
  // (an existing output that no frame reached is left as it was). The
  // status is the shell's for a process ended by that signal. A pass just
  // ends: its stream is thrown away.
  int stop(int signal) {
    if (pass_) return 128 + signal;
    if (frames_ > 0 || stream_.emptied()) {
      if (const int status = finish(); status != 0) return status;
    }
    write_stderr("interrupted: " + count_of(frames_, "frame") + " kept\n");
    return 128 + signal;
  }

 private:
  // The progress line and the record of a coded frame whose payload is in
  // payload_.
  std::optional<int> write(std::int64_t number, std::size_t payload_length,
                           std::optional<std::uint64_t> squared_error) {
    const std::size_t pixel_count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    const int level = payload_level(payload_);
    if (console_) console_->frame_coded(level, payload_length, pixel_count, squared_error);

    if (!stream_.write_frame_record(record_, payload_length)) return fail(text::kWriteFailed);
    ++frames_;
    if (pass_) {
      pass_->frames.push_back(
          {number, static_cast<std::uint32_t>(payload_length), static_cast<std::uint8_t>(level), squared_error});
      if (pass_->on_frame) pass_->on_frame(*pass_);
    }
    return std::nullopt;
  }

  const ConversionRun& run_;
  StreamFile& stream_;
  std::vector<Rgb565> previous_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<Rgb565> working_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<std::uint8_t> record_ = std::vector<std::uint8_t>(kRecordHeaderSize + kPayloadCapacity);
  std::span<std::uint8_t> payload_ = std::span(record_).subspan(kRecordHeaderSize);
  FrameCoding coding_;
  SizePassLog* pass_;
  std::optional<RunConsole> console_;  // a writing run's
  std::string_view oversize_hint_;
  int width_ = 0;
  int height_ = 0;
  std::size_t frames_ = 0;
};

// Reads frame file `name` in its turn into `frame`, a failure reported as
// a writing run or a pass reports it. Empty to go on, else the run's exit
// status.
std::optional<int> read_in_turn(const std::string& name, BmpReader& reader, Frame& frame, Recorder& recorder,
                                SizePassLog* pass) {
  if (!pass) {
    if (!load_bmp_frame(name, reader, frame)) return fatal(text::kBmpReadFailed);
    return std::nullopt;
  }
  const std::optional<BmpDecodeResult> read = read_bmp_frame(name, reader, frame);
  if (read && read->status == BmpStatus::ok) return std::nullopt;
  // A read that the stop cut short ends the pass as the stop does.
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  recorder.frame_failed();
  if (read) write_stdout(name + localize(bmp_failure_text(*read)));
  return fatal(text::kBmpReadFailed);
}

std::size_t pixel_count(int width, int height) {
  return static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
}

// The series coded at one lambda, or for -q, on several threads, each
// frame's record byte for byte the one-thread run's. The frames are read
// here, in order, and handed to the workers, which make each frame's
// reuse weights from the look_ahead(run) frames after it, as
// convert_series_ahead's window holds them: a frame that cannot be read, or whose size differs from the
// first frame's, ends the windows before it. The workers code the frames
// side by side, and the records are written here in order with the
// console lines of a run on one thread. A frame that cannot be read, or
// whose size the run refuses, is read again in its turn, after the frames
// before it, so that its messages come where they would. A stop signal
// ends the reading too: a writing run finishes the frames in hand, a pass
// ends at once.
int convert_series_on_threads(const ConversionRun& run, Recorder& recorder, SizePassLog* pass) {
  // With -q each frame's codings are decided from the controller's state
  // kDecisionDelay frames back, taken here as the frames come in order:
  // a frame is given its state once that state is known, so no more
  // frames than that are coded at once, and more workers would only wait.
  // The frames are handed over before that, as they are read, so that the
  // workers' reuse chain runs ahead of them.
  const bool to_target = coder_of(run) == RunCoder::to_target;
  const int threads = to_target ? std::min(run_threads(run), static_cast<int>(kDecisionDelay)) : run_threads(run);
  // A pass of --size after one that kept every frame's weights hands them
  // over; without them the workers make them and this pass keeps them.
  KeptWeights* const kept = pass && !to_target ? pass->kept_weights : nullptr;
  const bool from_kept = kept != nullptr && kept->whole;
  FrameWorkers workers(threads, to_target ? 0 : *run.lambda, quality_cap(run), from_kept ? 0 : look_ahead(run));
  std::int64_t handed = 0;   // frames handed over so far
  std::int64_t decided = 0;  // frames given their deciding state
  BmpReader reader(SourcePixels::fill);
  Frame frame;
  const FrameSeries series = frame_series(run);
  std::deque<std::int64_t> in_hand;  // the numbers of the frames handed over and not yet taken
  std::optional<std::int64_t> refused;
  int width = 0;
  int height = 0;
  std::int64_t next = series.first;  // the next frame to read
  bool reading = true;
  for (;;) {
    while (reading && workers.may_submit()) {
      if (stop_signal() != 0) {
        reading = false;
        break;
      }
      const bool first = next == series.first;
      const std::optional<BmpDecodeResult> read =
          in_series(series, next) ? read_bmp_frame(frame_name(series, next), reader, frame) : std::nullopt;
      // A read that the stop cut short ends the run as the stop does.
      if (in_series(series, next) && (!read || read->status != BmpStatus::ok) && stop_signal() != 0) {
        reading = false;
        break;
      }
      if (read && read->status == BmpStatus::ok && first) {
        width = frame.width;
        height = frame.height;
      }
      if (!read || read->status != BmpStatus::ok || frame.width != width || frame.height != height ||
          width > kMaxWidth || height > kMaxHeight) {
        if (in_series(series, next)) refused = next;
        reading = false;
        workers.close();
        break;
      }
      WorkerInput& input = workers.next_input();
      std::swap(input.source, frame.source);
      input.weights.clear();
      if (from_kept) kept_weights_of(*kept, static_cast<std::size_t>(handed), input.weights);
      input.give_weights = kept != nullptr && !from_kept && !kept->over_budget;
      input.width = width;
      input.height = height;
      input.first_against_black = first && first_against_black(series);
      if (to_target) input.goal = recorder.coding().quality_goal(pixel_count(width, height));
      workers.submit();
      ++handed;
      in_hand.push_back(next);
      next = next_frame(series, next);
    }
    while (to_target && decided < handed && decidable(recorder.coding().quality_carry(), decided))
      workers.decide(deciding_state(recorder.coding().quality_carry(), decided++));
    if (workers.in_hand() == 0) break;
    // A pass stops at once: nothing of it is kept.
    if (pass && stop_signal() != 0) return recorder.stop(stop_signal());
    const WorkerOutput coded = workers.oldest();
    const std::int64_t n = in_hand.front();
    if (to_target && !coded.payload.empty()) {
      FrameCoding& coding = recorder.coding();
      const QualityGoal& goal = coding.quality_goal(pixel_count(width, height));
      if (coded.repeat)
        take_repeat(coding.quality_carry(), coded.tries.back());
      else
        take_frame(goal, coding.quality_carry(), coded.tries);
    }
    if (kept != nullptr && !from_kept && !kept->over_budget) keep_weights(*kept, coded.weights);
    recorder.frame_started(frame_name(series, n));
    if (const std::optional<int> status = recorder.record_coded(width, height, n == series.first, n,
                                                                run.frame_rate, coded))
      return *status;
    workers.release_oldest();
    in_hand.pop_front();
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  if (refused) {
    const std::string name = frame_name(series, *refused);
    recorder.frame_started(name);
    if (const std::optional<int> status = read_in_turn(name, reader, frame, recorder, pass)) return *status;
    if (const std::optional<int> status =
            recorder.check(frame.width, frame.height, *refused == series.first, run.frame_rate))
      return *status;
    // Readable now with a size that fits: the file changed under the run.
    return recorder.fail(text::kBmpReadFailed);
  }
  return recorder.finish();
}

// A file series read look_ahead(run) frames ahead of the frame in hand.
// Frames ahead are read without a word; one that cannot be read ends the
// window there and is read again in its turn, which reports it as the run
// without a window would. A stop signal ends the run after the frame in
// hand: the frames read ahead are dropped.
int convert_series_ahead(const ConversionRun& run, Recorder& recorder, SizePassLog* pass) {
  BmpReader reader(source_pixels(run));
  FrameWindow window(static_cast<std::size_t>(look_ahead(run)) + 1);
  const FrameSeries series = frame_series(run);
  std::int64_t next = series.first;  // the next frame to read
  for (const std::int64_t n : series) {
    if (stop_signal() != 0) return recorder.stop(stop_signal());
    const std::string name = frame_name(series, n);
    recorder.frame_started(name);
    if (window.size() == 0) {
      if (const std::optional<int> status = read_in_turn(name, reader, window.slot(), recorder, pass))
        return *status;
      window.push();
      next = next_frame(series, n);
    }
    while (!window.full() && in_series(series, next) && stop_signal() == 0) {
      const std::optional<BmpDecodeResult> read = read_bmp_frame(frame_name(series, next), reader, window.slot());
      if (!read || read->status != BmpStatus::ok) break;
      window.push();
      next = next_frame(series, next);
    }
    if (const std::optional<int> status =
            recorder.record(window.front(), n == series.first, n, run.frame_rate, window.ahead()))
      return *status;
    window.pop();
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  return recorder.finish();
}

int convert_series(const ConversionRun& run, StreamFile& stream, SizePassLog* pass) {
  const FrameSeries series = frame_series(run);
  if (pass && !pass->first) {
    // The first pass gave the warnings.
  } else if (frame_count(series) == 0) {
    write_stderr("warning: start frame " + std::to_string(series.first) + " is after end frame " +
                 std::to_string(series.last) + ": the stream holds no frames, only its end record\n");
  } else {
    warn_about_rate(run.frame_rate);
  }
  Recorder recorder(run, stream, pass);
  if (codes_on_threads(run)) return convert_series_on_threads(run, recorder, pass);
  if (look_ahead(run) > 0) return convert_series_ahead(run, recorder, pass);
  BmpReader reader(source_pixels(run));
  Frame frame;
  for (const std::int64_t n : series) {
    if (stop_signal() != 0) return recorder.stop(stop_signal());
    const std::string name = frame_name(series, n);
    recorder.frame_started(name);
    if (const std::optional<int> status = read_in_turn(name, reader, frame, recorder, pass)) return *status;
    if (const std::optional<int> status = recorder.record(frame, n == series.first, n, run.frame_rate))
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
                        std::int32_t frame_rate, Recorder& recorder, SizePassLog* pass) {
  FrameWindow window(static_cast<std::size_t>(look_ahead(run)) + 1);
  std::optional<std::string> failure;  // the fault of the frame after the window's last
  bool input_done = false;
  std::int64_t n = 0;
  for (;; ++n) {
    // A pass stops at once: nothing of it is kept.
    if (pass && stop_signal() != 0) return recorder.stop(stop_signal());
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
    const std::string name = frame_label(run, n);
    recorder.frame_started(name);
    if (const std::optional<int> status = recorder.record(window.front(), n == 0, n, frame_rate, window.ahead()))
      return *status;
    window.pop();
  }
  if (failure) {
    const std::string name = frame_label(run, n);
    recorder.frame_started(name);
    recorder.frame_failed();
    write_stdout(name + localize(*failure));
    return fatal(read_failed);
  }
  if (stop_signal() != 0) return recorder.stop(stop_signal());
  if (n == 0) return fatal(text::kNoInputFrames);
  return recorder.finish();
}

// Frames from standard input, numbered from 0 as they arrive.
int convert_standard_input(const ConversionRun& run, StreamFile& stream, SizePassLog* pass) {
  // A pipe as large as the system lets us make it: the writer runs ahead
  // by a few frames while one is coded, instead of waiting every 64 KiB.
#if defined(F_SETPIPE_SZ)
  ::fcntl(STDIN_FILENO, F_SETPIPE_SZ, kPipeBytes);  // fails harmlessly on anything but a pipe
#endif
  FrameStream input(read_standard_input, source_pixels(run));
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
  if (!pass || pass->first) warn_about_rate(frame_rate);

  Recorder recorder(run, stream, pass);
  recorder.set_oversize_hint(text::kScaleHint);
  if (look_ahead(run) > 0) return convert_input_ahead(run, input, read_failed, frame_rate, recorder, pass);
  Frame frame;
  std::int64_t n = 0;
  // After a stop signal the reads end at once, but the whole frames already
  // read ahead are still coded.
  for (; !input.at_end(); ++n) {
    // A pass stops at once: nothing of it is kept.
    if (pass && stop_signal() != 0) return recorder.stop(stop_signal());
    const std::string name = frame_label(run, n);
    recorder.frame_started(name);
    if (input.next(frame) == FrameRead::failed) {
      // A frame cut short by the stop is dropped.
      if (stop_signal() != 0) break;
      recorder.frame_failed();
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

void replay_pass(const ConversionRun& run, const SizePassLog& pass, RunConsole& console) {
  const std::size_t pixels = static_cast<std::size_t>(pass.width) * static_cast<std::size_t>(pass.height);
  if (!pass.frames.empty()) console.stream_started(pass.width, pass.height, pass.frame_rate);
  for (const PassFrame& f : pass.frames) {
    if (!console.live()) console.frame_started(frame_label(run, f.number));
    console.frame_coded(f.level, f.payload_length, pixels, f.squared_error);
  }
}

int convert_into(const ConversionRun& run, StreamFile& stream, SizePassLog* pass) {
  return run.from_stdin ? convert_standard_input(run, stream, pass) : convert_series(run, stream, pass);
}

std::optional<int> refuse_output_that_is_input(const ConversionOptions& run, const FileIdentity& output) {
  if (run.from_stdin && identity_of(STDIN_FILENO) == output) return fatal(text::kOutputIsStdin);
  if (!run.from_stdin)
    if (const std::optional<std::string> frame = frame_that_is(output, run))
      return fatal(text::kOutputIsInput, *frame + "\n");
  return std::nullopt;
}

}  // namespace qmx
