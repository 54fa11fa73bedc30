#include "driver/conversion.h"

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

}  // namespace

int run_conversion(const ConversionRun& run) {
  StreamFile stream;
  if (!stream.create(run.output_path)) return fatal(text::kCannotCreate);

  // Run-long buffers, fixed at the largest frame. The previous frame is
  // black until the first frame has been coded.
  std::vector<Rgb565> previous_frame(kMaxPixels, 0);
  std::vector<Rgb565> working_frame(kMaxPixels, 0);
  std::vector<std::uint8_t> record(kRecordHeaderSize + kPayloadCapacity);
  const std::span<std::uint8_t> payload = std::span(record).subspan(kRecordHeaderSize);
  BmpReader reader;
  Frame frame;
  int width = 0;
  int height = 0;

  // 64-bit, so that a step past the largest frame number ends the loop.
  for (std::int64_t n = run.start_frame; n <= run.end_frame; n += run.frame_step) {
    const std::string name = run.source_prefix + std::to_string(n) + ".BMP";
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
        run.optimize ? encode_frame_optimized(previous, working_frame, payload, width, height, run.tolerance)
                     : encode_frame(previous, working_frame, payload, width, height, kLevelRuns, run.tolerance);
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
