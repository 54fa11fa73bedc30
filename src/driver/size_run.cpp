#include "driver/size_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/file_io.h"
#include "common/stop_signal.h"
#include "driver/conversion_pass.h"
#include "driver/exit_status.h"
#include "driver/frame_series.h"
#include "driver/messages.h"
#include "driver/quality_messages.h"
#include "driver/frame_coding.h"
#include "driver/run_console.h"
#include "driver/stream_writer.h"
#include "driver/thread_count.h"
#include "coder/lambda_range.h"
#include "coder/rd_coder.h"
#include "image/bmp_reader.h"
#include "rate/frame_workers.h"
#include "rate/reuse_weights.h"
#include "rate/size_probe.h"
#include "rate/size_search.h"
#include "stream/payload.h"
#include "stream/stream_format.h"

namespace qmx {
namespace {

using Clock = std::chrono::steady_clock;

// How often the progress of a pass is redrawn on a terminal.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

// The reuse weights of every frame are kept from the first pass for the
// others when they take no more than this (about 100 frames of 320 x 240);
// a longer series makes them again in each pass.
constexpr std::size_t kKeptWeightsBytes = std::size_t{8} << 20;

// The estimate made during a pass codes its frames on this many threads:
// enough to end well before the pass, few enough to add little to its
// memory.
constexpr int kThreadsEstimatingAhead = 2;

// The probe's frames are coded at no more lambdas than this in a run (on
// a short series each costs a twelfth of a pass): past that the search
// goes on without it.
constexpr std::size_t kMostProbeEstimates = 10;

// The probe's frames are made on at most this many threads: each holds
// its window's frames and reuse chain, about 11 MB, while it is made.
constexpr std::size_t kMostProbeMakers = 4;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The fewest bytes any frame record of `pixels` pixels takes: the record
// header, the section length word, and one run byte for every 16 codes
// (the packed section is never shorter), with its pad.
constexpr std::uint64_t least_frame_bytes(std::uint64_t pixels) {
  return kRecordHeaderSize + kSectionLengthSize + run_section_size(runs_for_stretch(pixels));
}
static_assert(least_frame_bytes(320 * 240) == 4812);

// A pass's stream in a new file beside the output (with the permission
// bits of the output it may replace), removed unless it is renamed over
// the output; also when a stop signal ends the process at once.
class PassFile {
 public:
  // False (errno set) when no file can be made beside `output`; ENOTSUP
  // when `output` cannot be replaced by renaming (a device, a FIFO).
  bool open(const std::string& output) { return file_.open_beside(output); }
  int descriptor() const { return file_.descriptor(); }

  // Flushes the file to disk and renames it over the output.
  bool commit() { return ::fsync(file_.descriptor()) == 0 && file_.commit(); }

 private:
  ReplacingFile file_;
};


// Probe frame `place` (0-based in the series' order), of a series whose
// frames are `width` x `height`: the frame with the frames of its reuse
// window, and the frame before it as the rate-distortion coder rebuilds
// it from the one before that. Empty when a frame cannot be read or has
// another size.
std::optional<ProbeFrame> probe_frame_of(const FrameSeries& series, std::uint64_t place, int width, int height,
                                         int cap) {
  BmpReader reader(SourcePixels::fill);
  // Two frames before, the frame, and the frames after it in its window.
  std::vector<Frame> read(static_cast<std::size_t>(kReuseLookAhead) + 3);
  const std::int64_t n = series.first + static_cast<std::int64_t>(place) * series.step;
  std::size_t count = 0;
  for (std::int64_t m = n - 2 * series.step; count < read.size() && in_series(series, m); m = next_frame(series, m)) {
    const std::optional<BmpDecodeResult> r = read_bmp_frame(frame_name(series, m), reader, read[count]);
    if (!r || r->status != BmpStatus::ok || read[count].width != width || read[count].height != height)
      return std::nullopt;
    ++count;
  }
  if (count < 3) return std::nullopt;
  const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  ProbeFrame f;
  f.previous.resize(pixels);
  RdWork rd_work;
  std::vector<std::uint8_t> payload(kPayloadCapacity);
  const RdFrameResult before = encode_frame_rd(read[0].pixels, read[1].source, f.previous, payload, width, height,
                                               kFirstSizeLambda, cap, rd_work);
  if (!before.ok()) return std::nullopt;
  f.source = std::move(read[2].source);
  std::vector<std::span<const Rgb888>> window;
  for (std::size_t i = 2; i < count; ++i) window.emplace_back(i == 2 ? f.source : read[i].source);
  f.weights.resize(pixels);
  ReuseWork reuse;
  if (count == 3 || !reuse_weights(f.previous, window, width, height, f.weights, reuse)) f.weights.clear();
  return f;
}

// The probe of a file series (rate/size_probe.h), its frames read and
// made side by side on the run's threads. Empty for standard input, a
// short series, or a frame that cannot be read or differs in size from
// the first: the passes, which read every frame, report that in their
// turn.
std::optional<SizeProbe> probe_of(const ConversionRun& run) {
  if (run.from_stdin) return std::nullopt;
  const FrameSeries series = frame_series(run);
  const std::vector<std::uint64_t> places = probe_places(frame_count(series));
  if (places.empty()) return std::nullopt;
  SizeProbe probe;
  probe.cap = quality_cap(run);
  probe.threads = run_threads(run);
  probe.movie_frames = frame_count(series);
  {
    BmpReader reader(SourcePixels::fill);
    Frame first;
    const std::optional<BmpDecodeResult> r = read_bmp_frame(frame_name(series, series.first), reader, first);
    if (!r || r->status != BmpStatus::ok || first.width > kMaxWidth || first.height > kMaxHeight) return std::nullopt;
    probe.width = first.width;
    probe.height = first.height;
  }
  std::vector<std::optional<ProbeFrame>> made(places.size());
  const std::size_t threads =
      std::min({places.size(), static_cast<std::size_t>(probe.threads), kMostProbeMakers});
  const auto make_share = [&](std::size_t first) {
    for (std::size_t i = first; i < places.size(); i += threads)
      made[i] = probe_frame_of(series, places[i], probe.width, probe.height, probe.cap);
  };
  {
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(make_share, t);
    make_share(0);
  }
  for (std::optional<ProbeFrame>& f : made) {
    if (!f) return std::nullopt;
    probe.frames.push_back(std::move(*f));
  }
  return probe;
}

// The reuse weights of every frame of a file series, in order, made by
// `threads` workers and kept whole in `kept`, as a first pass keeps them
// (they depend on the frames alone). Left not whole, and empty, where a
// frame cannot be read or differs in size from the first, where they go
// over the budget, or on a stop signal: the passes meet that in their turn.
void weigh_series(const ConversionRun& run, int threads, KeptWeights& kept) {
  const FrameSeries series = frame_series(run);
  FrameWorkers workers(WeighOnly{}, threads, kReuseLookAhead);
  BmpReader reader(SourcePixels::fill);
  Frame frame;
  int width = 0;
  int height = 0;
  std::int64_t next = series.first;
  bool failed = !in_series(series, next);
  if (failed) workers.close();
  while (!failed) {
    while (in_series(series, next) && workers.may_submit()) {
      const std::optional<BmpDecodeResult> read = read_bmp_frame(frame_name(series, next), reader, frame);
      if (read && read->status == BmpStatus::ok && next == series.first) {
        width = frame.width;
        height = frame.height;
      }
      failed = stop_signal() != 0 || !read || read->status != BmpStatus::ok || frame.width != width ||
               frame.height != height || width > kMaxWidth || height > kMaxHeight;
      if (failed) break;
      WorkerInput& input = workers.next_input();
      std::swap(input.source, frame.source);
      input.weights.clear();
      input.give_weights = true;
      input.width = width;
      input.height = height;
      input.first_against_black = next == series.first && first_against_black(series);
      workers.submit();
      next = next_frame(series, next);
      if (!in_series(series, next)) workers.close();
    }
    if (failed || workers.in_hand() == 0) break;
    keep_weights(kept, workers.oldest().weights);
    workers.release_oldest();
  }
  kept.whole = !failed && !kept.over_budget;
  if (!kept.whole) {
    kept.frames = {};
    kept.bytes = 0;
  }
}

}  // namespace

int run_size_search(const ConversionRun& run) {
  const std::uint64_t limit = *run.size_limit;
  // Standard input is read again for each pass, from where it stands now.
  off_t input_start = 0;
  if (run.from_stdin) {
    if (!is_regular_file(STDIN_FILENO)) return fatal(text::kSizeWithPipe);
    input_start = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (input_start < 0) return fatal(text::kSizeWithPipe);
  }
  // The output is only ever replaced at the end, whole: one that cannot
  // be is refused before any pass.
  struct stat output {};
  const bool existed = ::stat(run.output_path.c_str(), &output) == 0;
  if (existed && S_ISDIR(output.st_mode)) return fatal(text::kCannotCreate);
  if (existed && !S_ISREG(output.st_mode)) return fatal(text::kSizeOutputNotPlain);
  if (existed)
    if (const std::optional<int> status = refuse_output_that_is_input(run, FileIdentity{output.st_dev, output.st_ino}))
      return *status;

  const bool terminal = ::isatty(STDERR_FILENO) == 1;
  std::uint64_t expected_frames = frame_count(frame_series(run));  // 0: not known yet
  std::vector<SizePass> passes;
  std::unique_ptr<PassFile> kept_file;  // the fit at the lowest lambda so far, which the search keeps
  SizePassLog kept_log;
  std::size_t kept_pass = 0;
  std::uint64_t frame_floor = 0;  // the least bytes of a frame, from the first pass
  std::uint64_t stream_floor = 0;
  std::uint64_t frames = 0;  // of the first pass
  int width = 0;
  int height = 0;
  std::uint64_t frames_coded = 0;
  KeptWeights kept_weights;
  kept_weights.budget_bytes = kKeptWeightsBytes;
  // A series whose weights cannot fit (a byte a pixel at the least) keeps
  // none from the start, rather than filling the budget and dropping it.
  kept_weights.over_budget = expected_frames > kKeptWeightsBytes / kMaxPixels;
  // With more threads than the probe codes frames side by side, the
  // others make the weights meanwhile, for every pass.
  const std::size_t probe_frames = run.from_stdin ? 0 : probe_places(expected_frames).size();
  const int threads = run_threads(run);
  const bool spare_threads = probe_frames > 0 && static_cast<std::size_t>(threads) > probe_frames;
  std::optional<std::jthread> weighing;
  if (!kept_weights.over_budget && spare_threads)
    weighing.emplace(weigh_series, std::cref(run), threads - static_cast<int>(probe_frames), std::ref(kept_weights));
  std::optional<SizeProbe> probe = probe_of(run);
  SizeEstimate estimate;
  if (probe) estimate = [&](double lambda) { return probe_estimate(*probe, lambda); };
  SizeStep step;
  while ((step = next_size_step(passes, limit, stream_floor, estimate)).outcome == SizeOutcome::run) {
    // An estimate that did not serve one step will not serve the next:
    // its frames are not coded again.
    if (!step.estimated || (probe && probe->estimates.size() >= kMostProbeEstimates)) estimate = nullptr;
    const std::size_t number = passes.size() + 1;
    auto file = std::make_unique<PassFile>();
    if (!file->open(run.output_path))
      return errno == ENOTSUP ? fatal(text::kSizeOutputNotPlain) : fatal(text::kCannotCreate, text::kSizeFolderHint);
    if (run.from_stdin && ::lseek(STDIN_FILENO, input_start, SEEK_SET) != input_start)
      return fatal(text::kInputReadFailed);
    StreamFile stream;
    stream.attach(file->descriptor());
    // Each pass is a run of its own, at the step's lambda.
    ConversionRun pass_run = run;
    pass_run.lambda = step.lambda;
    SizePassLog log;
    log.first = passes.empty();
    log.kept_weights = &kept_weights;
    const Clock::time_point pass_started = Clock::now();
    Clock::time_point shown{};
    if (terminal)
      log.on_frame = [&](const SizePassLog& done) {
        const Clock::time_point now = Clock::now();
        const std::uint64_t count = done.frames.size();
        if (now - shown < kProgressInterval && count != expected_frames) return;
        shown = now;
        const double seconds = std::chrono::duration<double>(now - pass_started).count();
        const double rate = seconds > 0 ? static_cast<double>(count) / seconds : 0;
        const double left = expected_frames >= count && rate > 0
                                ? static_cast<double>(expected_frames - count) / rate
                                : -1;
        show_status_line(text::size_pass_progress(number, step.lambda, count, expected_frames, rate, left));
      };
    weighing.reset();  // joins: the pass takes the weights whole, or makes them
    // While every pass fits, the search next aims from the probe's
    // estimate at the least lambda: it is made during the pass, whose
    // frames leave cores waiting for the rows before theirs.
    std::optional<SizePass> least;
    std::optional<std::jthread> estimating;
    if (estimate && spare_threads &&
        std::all_of(passes.begin(), passes.end(), [&](const SizePass& p) { return p.bytes <= limit; }) &&
        !has_estimate(*probe, kLeastLambda))
      estimating.emplace([&] { least = probe_estimate_ahead(*probe, kLeastLambda, kThreadsEstimatingAhead); });
    const int status = convert_into(pass_run, stream, &log);
    estimating.reset();  // joins
    if (least) probe->ahead.push_back(*least);
    frames_coded += log.frames.size();
    kept_weights.whole = status == 0 && !kept_weights.over_budget;
    if (status != 0) {
      write_stderr(stop_signal() != 0 ? text::size_interrupted(number, run.output_path)
                                      : text::size_pass_failed(number, run.output_path));
      return status;
    }
    // What the pass wrote is what counts.
    struct stat written {};
    if (::fstat(file->descriptor(), &written) != 0) return fatal(text::kWriteFailed);
    const std::uint64_t bytes = static_cast<std::uint64_t>(written.st_size);
    passes.push_back({step.lambda, bytes});
    const std::string done =
        text::size_pass_done(number, step.lambda, bytes, limit, log.frames.size(), seconds_since(pass_started));
    if (terminal) {
      show_status_line(done);
      write_stderr("");  // ends the line, which stays on screen
    } else {
      write_stderr(done + "\n");
    }
    if (number == 1) {
      frames = log.frames.size();
      width = log.width;
      height = log.height;
      if (frames > 0) {
        frame_floor = least_frame_bytes(static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height));
        stream_floor = kStreamOverheadBytes + frames * frame_floor;
      }
      expected_frames = frames;
    }
    if (bytes <= limit && (!kept_file || step.lambda < passes[kept_pass].lambda)) {
      kept_file = std::move(file);
      kept_log = std::move(log);
      kept_pass = passes.size() - 1;
    }
  }

  const std::string floor_words =
      frames > 0 ? text::size_floor_words(frames, width, height, frame_floor, stream_floor) : std::string();
  if (step.outcome == SizeOutcome::below_floor) {
    const std::uint64_t fit = limit > kStreamOverheadBytes ? (limit - kStreamOverheadBytes) / frame_floor : 0;
    write_stderr(text::size_below_floor(limit, floor_words, fit));
    return kFatalStatus;
  }
  if (step.outcome == SizeOutcome::below_smallest) {
    write_stderr(text::size_below_smallest(limit, passes[step.kept].bytes, quality_cap(run), floor_words));
    return kFatalStatus;
  }

  // The search keeps the fit at the lowest lambda, the one held here (its
  // tests hold it to that; a file it did not keep is never written).
  if (!kept_file || step.kept != kept_pass) return fatal(text::kWriteFailed);
  const SizePass kept = passes[kept_pass];
  if (!kept_file->commit()) return fatal(text::kWriteFailed);
  RunConsole console(run);
  replay_pass(run, kept_log, console);
  if (static_cast<double>(kept.bytes) < kLeastFill * static_cast<double>(limit)) {
    if (step.outcome == SizeOutcome::closest_fits) {
      write_stderr(text::size_not_filled(limit, kept.bytes));
    } else if (step.outcome == SizeOutcome::no_price_between) {
      // The overflowing pass next to it, one price lower.
      std::uint64_t next = 0;
      double next_lambda = -1;
      for (const SizePass& p : passes)
        if (p.bytes > limit && p.lambda < kept.lambda && p.lambda > next_lambda) {
          next_lambda = p.lambda;
          next = p.bytes;
        }
      write_stderr(text::size_gap(limit, kept.bytes, next));
    } else {
      write_stderr(text::size_passes_used_up(limit, kept.bytes, passes.size()));
    }
  }
  write_stderr(text::size_kept(kept_pass + 1, kept.lambda, passes.size(), frames_coded, seconds_since(run.started)));
  console.finish();
  return 0;
}

}  // namespace qmx
