#include "driver/conversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/stream_format.h"
#include "common/console.h"
#include "common/little_endian.h"
#include "driver/messages.h"
#include "driver/quality_run.h"
#include "driver/run_stats.h"
#include "driver/stream_writer.h"
#include "image/bmp_reader.h"
#include "image/frame_stream.h"

namespace qmx {

std::string frame_name(const ConversionRun& run, std::int64_t n) {
  return run.source_prefix + std::to_string(n) + ".BMP";
}

namespace {

constexpr int kFatalStatus = 10;
constexpr int kCloseFailedStatus = 255;
// How frames from standard input are named on the console.
constexpr std::string_view kStdinName = "<stdin>";
// What an unprivileged process may ask for by default (fs.pipe-max-size).
constexpr int kPipeBytes = 1 << 20;

int fatal(std::string_view message, int status = kFatalStatus) {
  write_stderr(localize(message));
  return status;
}

// The name of a frame file of the run that is the same file as the output,
// if any. The frame names are followed up to the first that does not
// exist, where the run would stop anyway.
std::optional<std::string> frame_that_is(const FileIdentity& output, const ConversionRun& run) {
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    const std::string name = frame_name(run, n);
    const std::optional<FileIdentity> frame = frame_file_identity(name);
    if (!frame) break;
    if (*frame == output) return name;
  }
  return std::nullopt;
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
  // without a previous frame. Empty to go on, else the run's exit status.
  std::optional<int> record(Frame& frame, bool first, std::int64_t number, std::int32_t frame_rate) {
    if (first) {
      width_ = frame.width;
      height_ = frame.height;
      if (width_ > kMaxWidth || height_ > kMaxHeight) return fatal(oversize_message_);
      if (!stream_.write_header(width_, height_, frame_rate)) return fatal(text::kWriteFailed);
      report_.stream_started(width_, height_, frame_rate);
    }
    if (frame.width != width_ || frame.height != height_) return fatal(text::kSizeChanged);

    const std::size_t pixel_count = static_cast<std::size_t>(width_) * static_cast<std::size_t>(height_);
    // The frame just read becomes the working frame; its old buffer takes
    // the next frame.
    std::swap(working_frame_, frame.pixels);
    // Frame number 0 has no previous frame; any other first frame is coded
    // against black.
    const std::span<const Rgb565> previous =
        number == 0 ? std::span<const Rgb565>() : std::span<const Rgb565>(previous_frame_);
    const CodedFrame coded = coding_.code(previous, working_frame_, frame.source, payload_, width_, height_, number);
    const std::size_t payload_length = coded.payload_length;
    // Only arguments out of range give 0, and the checks above rule them
    // out; a negative tolerance is the one the command line cannot give.
    if (payload_length == 0) return fatal(text::kBadNumber);
    // The next frame is coded against this one as a player rebuilds it.
    std::swap(previous_frame_, working_frame_);

    const int level = get_u32(payload_, 0) != 0 ? kLevelRuns : kLevelPacked;
    report_.frame_coded(level, payload_length, pixel_count, coded.squared_error);

    if (!stream_.write_frame_record(record_, payload_length)) return fatal(text::kWriteFailed);
    return std::nullopt;
  }

  // Piped video gets a hint on how to scale it.
  void set_oversize_message(std::string message) { oversize_message_ = std::move(message); }

  int finish() {
    if (!stream_.write_end_record()) return fatal(text::kWriteFailed);
    if (!stream_.close()) return fatal(text::kWriteFailed, kCloseFailedStatus);
    report_.finish();
    return 0;
  }

 private:
  StreamFile& stream_;
  std::vector<Rgb565> previous_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<Rgb565> working_frame_ = std::vector<Rgb565>(kMaxPixels, 0);
  std::vector<std::uint8_t> record_ = std::vector<std::uint8_t>(kRecordHeaderSize + kPayloadCapacity);
  std::span<std::uint8_t> payload_ = std::span(record_).subspan(kRecordHeaderSize);
  FrameCoding coding_;
  RunReport report_;
  std::string oversize_message_ = std::string(text::kImageTooLarge);
  int width_ = 0;
  int height_ = 0;
};

int convert_series(const ConversionRun& run, StreamFile& stream) {
  Recorder recorder(run, stream);
  BmpReader reader;
  Frame frame;
  frame.keep_source = needs_source(run);
  // 64-bit, so that a step past the largest frame number ends the loop.
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    const std::string name = frame_name(run, n);
    recorder.frame_started(name);
    if (!load_bmp_frame(name, reader, frame)) return fatal(text::kBmpReadFailed);
    if (const std::optional<int> status = recorder.record(frame, n == run.start_frame, n, run.frame_rate))
      return *status;
  }
  return recorder.finish();
}

std::size_t read_standard_input(std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t count = ::read(STDIN_FILENO, out.data() + got, out.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;  // a read error ends the data where it stands
    got += static_cast<std::size_t>(count);
  }
  return got;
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

  Recorder recorder(run, stream);
  recorder.set_oversize_message(std::string(text::kImageTooLarge) + std::string(text::kScaleHint));
  Frame frame;
  frame.keep_source = needs_source(run);
  std::int64_t n = 0;
  for (; !input.at_end(); ++n) {
    const std::string name = std::string(kStdinName) + "#" + std::to_string(n);
    recorder.frame_started(name);
    if (input.next(frame) == FrameRead::failed) {
      write_stdout(name + localize(input.failure()));
      return fatal(read_failed);
    }
    if (const std::optional<int> status = recorder.record(frame, n == 0, n, frame_rate)) return *status;
  }
  if (n == 0) return fatal(text::kNoInputFrames);
  return recorder.finish();
}

}  // namespace

int run_conversion(const ConversionRun& asked) {
  // --size chooses its lambda before the output is opened: a size that
  // cannot be met writes nothing.
  ConversionRun run = asked;
  if (asked.size_limit && !asked.from_stdin)
    if (const std::optional<int> status = choose_size_lambda(asked, run)) return *status;
  StreamFile stream;
  if (!stream.open(run.output_path)) return fatal(text::kCannotCreate);
  // Only a file that existed before can be one of the frames; it is still
  // untouched here.
  if (const std::optional<FileIdentity> output = stream.existing_identity(); output && !run.from_stdin) {
    if (const std::optional<std::string> frame = frame_that_is(*output, run))
      return fatal(std::string(text::kOutputIsInput) + *frame + "\n");
  }
  return run.from_stdin ? convert_standard_input(run, stream) : convert_series(run, stream);
}

}  // namespace qmx
