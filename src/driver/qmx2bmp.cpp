/*
 * Picks a text, a rebuild or a description from the arguments. Both stream jobs open the file,
 * hand read_stream a byte source and two callbacks, and turn its StreamResult into an exit status.
 * The header callback stores the picture size that the frame callback works with, so it has to run
 * first.
 */
#include "driver/qmx2bmp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "coder/stream_reader.h"
#include "common/console.h"
#include "image/bmp_writer.h"

namespace qmx {
namespace {

// Shared by files that cannot be opened, frames that cannot be written and faults in the stream.
constexpr int kFaultStatus = 10;
constexpr int kUsageStatus = 1;

constexpr std::string_view kUsage =
    "usage: qmx2bmp STREAM PREFIX    rebuild every frame as PREFIX0.BMP, PREFIX1.BMP, ...\n"
    "       qmx2bmp --info STREAM    describe the stream record by record\n"
    "       qmx2bmp --help | --version\n";
constexpr std::string_view kVersion = "qmx2bmp 0.03\n";

// printf-style formatting into a string of whatever length it needs
// (stream and frame names have no length limit).
std::string format(const char* pattern, auto... values) {
  // The first call only measures. The second is given one byte more than the text, for the
  // terminator that lands on the string's own: "%d" with 120 gives length 3 and a limit of 4.
  const int length = std::snprintf(nullptr, 0, pattern, values...);
  if (length <= 0) return {};
  std::string text(static_cast<std::size_t>(length), '\0');
  std::snprintf(text.data(), text.size() + 1, pattern, values...);
  return text;
}

// Returns the status so that callers can report and leave in one statement.
int report(const std::string& stream_name, const std::string& what) {
  write_stderr("qmx2bmp: " + stream_name + ": " + what + "\n");
  return kFaultStatus;
}

// Reports how the stream ended; 0 only for a sound, complete stream.
int report_end(const std::string& stream_name, const StreamResult& result) {
  if (result.end == StreamEnd::complete || result.end == StreamEnd::stopped) return 0;
  // A negative record number places the fault in the header. Otherwise record 3 at offset 120
  // reads "record 3 at byte 120: ".
  const std::string where =
      result.fault_record < 0
          ? format("header, byte %llu: ", static_cast<unsigned long long>(result.fault_offset))
          : format("record %lld at byte %llu: ", static_cast<long long>(result.fault_record),
                   static_cast<unsigned long long>(result.fault_offset));
  return report(stream_name, where + result.fault_text);
}

class InputFile {
 public:
  explicit InputFile(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // A copy would close the same FILE a second time.
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool is_open() const { return file_ != nullptr; }
  // The returned function holds `this`, so the InputFile must outlive every read through it.
  ReadBytes reader() {
    return [this](std::span<std::uint8_t> out) { return std::fread(out.data(), 1, out.size(), file_); };
  }

 private:
  std::FILE* file_;
};

bool write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // fclose comes first so that the file is closed even after a short write. Its result counts too,
  // since buffered bytes may fail only when flushed here. A failed file stays on disk.
  return std::fclose(file) == 0 && written;
}

int unpack(const std::string& stream_name, const std::string& prefix) {
  InputFile input(stream_name);
  // errno still holds fopen's reason, as nothing else has run since; keep this check directly
  // after the opening.
  if (!input.is_open()) return report(stream_name, std::strerror(errno));
  StreamHeaderInfo header;
  std::string write_failure;
  StreamVisitor visitor;
  visitor.on_header = [&](const StreamHeaderInfo& info) {
    header = info;
    return true;
  };
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565> frame) {
    const std::string name = prefix + std::to_string(record.index) + ".BMP";
    if (write_file(name, encode_bmp24(header.width, header.height, frame))) return true;
    // Kept for after the read, because the callback itself can only return false.
    write_failure = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  };
  const StreamResult result = read_stream(input.reader(), visitor);
  // Must come before report_end, which gives 0 for a stopped stream and would hide the failed
  // write.
  if (!write_failure.empty()) return report(stream_name, write_failure);
  // Frames rebuilt before a fault are still announced. The test also keeps frames - 1 from
  // wrapping at zero; 3 frames end at number 2.
  if (result.frames > 0)
    write_stdout(format("%zu frames of %d x %d written as %s0.BMP .. %s%zu.BMP\n", result.frames,
                        header.width, header.height, prefix.c_str(), prefix.c_str(), result.frames - 1));
  return report_end(stream_name, result);
}

int describe(const std::string& stream_name) {
  InputFile input(stream_name);
  if (!input.is_open()) return report(stream_name, std::strerror(errno));
  StreamHeaderInfo header;
  bool header_read = false;
  std::size_t raw_frame_bytes = 0;
  StreamVisitor visitor;
  visitor.on_header = [&](const StreamHeaderInfo& info) {
    header = info;
    header_read = true;
    // Two bytes for each 16-bit pixel: 320 x 240 gives 153600, the base of the percentages below.
    raw_frame_bytes = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 2;
    write_stdout(format("stream %s: %d x %d pixels, %u frames/s\n", stream_name.c_str(), info.width,
                        info.height, info.frame_rate));
    write_stdout("record level   bytes literals percent\n");
    return true;
  };
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565>) {
    // The percentage is a whole number, rounded down: 5000 bytes of 153600 print as 3%.
    // Multiplying before dividing keeps it from becoming 0.
    write_stdout(format("%6zu %5d %7u %8zu %6zu%%\n", record.index, record.level, record.payload_length,
                        record.literal_count, record.payload_length * std::size_t{100} / raw_frame_bytes));
    return true;
  };
  const StreamResult result = read_stream(input.reader(), visitor);
  // Without a header there is no size or frame rate to sum up; the fault alone is reported.
  if (header_read) {
    // Zero when no frame was read, in which case the share is given as 0.0 instead of dividing by
    // it.
    const double raw = static_cast<double>(raw_frame_bytes) * static_cast<double>(result.frames);
    std::string totals = format("%zu frames, %llu stream bytes, %.1f%% of %.0f raw bytes", result.frames,
                                static_cast<unsigned long long>(result.bytes),
                                raw > 0 ? 100.0 * static_cast<double>(result.bytes) / raw : 0.0, raw);
    // The run time divides by the rate: 45 frames at 4 frames/s last 11.25 s.
    if (header.frame_rate != 0)
      totals += format(", %.2f s at %u frames/s\n",
                       static_cast<double>(result.frames) / header.frame_rate, header.frame_rate);
    else
      totals += ", run time unknown (frame rate 0)\n";
    write_stdout(totals);
  }
  return report_end(stream_name, result);
}

}  // namespace

int qmx2bmp_main(std::span<const std::string_view> args) {
  if (args.size() == 1 && args[0] == "--help") {
    write_stdout(kUsage);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--version") {
    write_stdout(kVersion);
    return 0;
  }
  if (args.size() == 2 && args[0] == "--info") return describe(std::string(args[1]));
  // A leading dash marks a mistyped option, so such names fall through to the usage text.
  if (args.size() == 2 && !args[0].starts_with("-") && !args[1].starts_with("-"))
    return unpack(std::string(args[0]), std::string(args[1]));
  write_stdout(kUsage);
  return kUsageStatus;
}

}  // namespace qmx
