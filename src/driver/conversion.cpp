#include "driver/conversion.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "coder/frame_coder.h"
#include "coder/stream_format.h"
#include "common/console.h"
#include "common/little_endian.h"
#include "driver/messages.h"
#include "driver/stream_writer.h"
#include "image/bmp_reader.h"

namespace qmx {
namespace {

constexpr int kFatalStatus = 10;
constexpr int kCloseFailedStatus = 255;

int fatal(std::string_view message, int status = kFatalStatus) {
  write_stderr(localize(message));
  return status;
}

std::string frame_name(const ConversionRun& run, std::int64_t n) {
  return run.source_prefix + std::to_string(n) + ".BMP";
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

}  // namespace

int run_conversion(const ConversionRun& run) {
  StreamFile stream;
  if (!stream.open(run.output_path)) return fatal(text::kCannotCreate);
  // Only a file that existed before can be one of the frames; it is still
  // untouched here.
  if (const std::optional<FileIdentity> output = stream.existing_identity()) {
    if (const std::optional<std::string> frame = frame_that_is(*output, run))
      return fatal(std::string(text::kOutputIsInput) + *frame + "\n");
  }

  // Run-long buffers, fixed at the largest frame. The previous frame is
  // black until the first frame has been coded.
  std::vector<Rgb565> previous_frame(kMaxPixels, 0);
  std::vector<Rgb565> working_frame(kMaxPixels, 0);
  std::vector<std::uint8_t> record(kRecordHeaderSize + kPayloadCapacity);
  const std::span<std::uint8_t> payload = std::span(record).subspan(kRecordHeaderSize);
  CoderWork coder_work;
  BmpReader reader;
  Frame frame;
  int width = 0;
  int height = 0;

  // 64-bit, so that a step past the largest frame number ends the loop.
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    const std::string name = frame_name(run, n);
    write_stdout(name + " : ");
    if (!load_bmp_frame(name, reader, frame)) return fatal(text::kBmpReadFailed);

    if (n == run.start_frame) {
      width = frame.width;
      height = frame.height;
      if (width > kMaxWidth || height > kMaxHeight) return fatal(text::kImageTooLarge);
      if (!stream.write_header(width, height, run.frame_rate)) return fatal(text::kWriteFailed);
    }
    if (frame.width != width || frame.height != height) return fatal(text::kSizeChanged);

    const std::size_t pixel_count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // The frame just read becomes the working frame; its old buffer takes
    // the next frame.
    std::swap(working_frame, frame.pixels);
    // Frame number 0 has no previous frame; any other first frame is coded
    // against black.
    const std::span<const Rgb565> previous =
        n == 0 ? std::span<const Rgb565>() : std::span<const Rgb565>(previous_frame);
    const std::size_t payload_length =
        run.optimize
            ? encode_frame_optimized(previous, working_frame, payload, width, height, run.tolerance, coder_work)
            : encode_frame(previous, working_frame, payload, width, height, kLevelRuns, run.tolerance, coder_work);
    // Only arguments out of range give 0, and the checks above rule them
    // out; a negative tolerance is the one the command line cannot give.
    if (payload_length == 0) return fatal(text::kBadNumber);
    // The next frame is coded against this one as a player rebuilds it.
    std::swap(previous_frame, working_frame);

    const int level = get_u32(payload, 0) != 0 ? kLevelRuns : kLevelPacked;
    const std::size_t percent = payload_length * 100 / (pixel_count * 2);
    write_stdout("level " + std::to_string(level) + " : " + std::to_string(percent) + "%\n");

    if (!stream.write_frame_record(record, payload_length)) return fatal(text::kWriteFailed);
  }

  if (!stream.write_end_record()) return fatal(text::kWriteFailed);
  if (!stream.close()) return fatal(text::kWriteFailed, kCloseFailedStatus);
  return 0;
}

}  // namespace qmx
