#include "driver/unpacking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.h"
#include "common/console.h"
#include "common/file_io.h"
#include "common/formatted.h"
#include "driver/exit_status.h"
#include "image/bmp_writer.h"
#include "image/y4m.h"
#include "stream/container.h"

namespace qmx {
namespace {

int report(const std::string& stream_name, const std::string& what) {
  write_stderr("qmx2bmp: " + stream_name + ": " + what + "\n");
  return kFatalStatus;
}

// Reports how the stream ended; 0 only for a sound, complete stream.
int report_end(const std::string& stream_name, const StreamResult& result) {
  if (result.end == StreamEnd::complete || result.end == StreamEnd::stopped) return 0;
  const std::string where =
      result.fault_record < 0
          ? formatted("header, byte %llu: ", static_cast<unsigned long long>(result.fault_offset))
          : formatted("record %lld at byte %llu: ", static_cast<long long>(result.fault_record),
                   static_cast<unsigned long long>(result.fault_offset));
  return report(stream_name, where + result.fault_text);
}

class InputFile {
 public:
  // "-" is standard input.
  explicit InputFile(const std::string& path)
      : file_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")) {}
  ~InputFile() {
    if (file_ != nullptr && file_ != stdin) std::fclose(file_);
  }
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  bool is_open() const { return file_ != nullptr; }
  std::optional<FileIdentity> identity() const { return identity_of(::fileno(file_)); }
  // A folder opens like a file but reads as nothing.
  bool is_folder() const {
    struct stat info {};
    return file_ != nullptr && ::fstat(::fileno(file_), &info) == 0 && S_ISDIR(info.st_mode);
  }
  ByteSource reader() {
    return [this](std::span<std::uint8_t> out) { return std::fread(out.data(), 1, out.size(), file_); };
  }

 private:
  std::FILE* file_;
};

// Why `input` cannot be read as a stream, if it cannot.
std::optional<std::string> unreadable(const InputFile& input) {
  if (!input.is_open()) return std::strerror(errno);
  if (input.is_folder()) return "is a folder, not a movie stream";
  return std::nullopt;
}

}  // namespace

int unpack_stream(const UnpackRun& run) {
  const std::string& stream_name = run.stream_name;
  const FrameOutput output = run.output;
  const std::string& target = run.target;
  InputFile input(stream_name);
  if (const std::optional<std::string> why = unreadable(input)) return report(stream_name, *why);
  // A name for standard output (/dev/stdout) is standard output: the
  // summary then goes where no video goes.
  const bool to_stdout = output == FrameOutput::bmp_stream ||
                         (output == FrameOutput::y4m &&
                          (target == "-" || (identity_of(target) && identity_of(target) == identity_of(STDOUT_FILENO))));
  // Writing the stream over itself would destroy it before it is read.
  const std::optional<FileIdentity> stream_file = input.identity();
  const auto is_stream = [&](const std::optional<FileIdentity>& file) { return file && file == stream_file; };
  if (output != FrameOutput::bmp_files && is_stream(to_stdout ? identity_of(STDOUT_FILENO) : identity_of(target)))
    return report(stream_name, "the output is the same file as the stream: " +
                                   (to_stdout ? std::string("standard output") : target));
  ReplacingFile y4m_file;
  if (output == FrameOutput::y4m && !to_stdout && !y4m_file.open(target))
    return report(stream_name, "cannot write " + target + ": " + std::strerror(errno));
  // A reader that goes away is told by EPIPE, not by a signal.
  if (to_stdout) std::signal(SIGPIPE, SIG_IGN);

  StreamHeaderInfo header;
  std::string write_failure;
  bool reader_gone = false;
  std::vector<std::uint8_t> bytes;
  const auto emit = [&](std::span<const std::uint8_t> data) {
    if (to_stdout ? write_all(STDOUT_FILENO, data) : y4m_file.write(data)) return true;
    if (errno == EPIPE) reader_gone = true;
    else write_failure = "cannot write " + (to_stdout ? std::string("standard output") : target) + ": " + std::strerror(errno);
    return false;
  };
  StreamVisitor visitor;
  bool header_read = false;
  visitor.on_header = [&](const StreamHeaderInfo& info) {
    header = info;
    header_read = true;
    return output != FrameOutput::y4m || emit(as_bytes(y4m_stream_header(info.width, info.height, info.frame_rate)));
  };
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565> frame) {
    if (output == FrameOutput::y4m) {
      bytes.clear();
      append_y4m_frame(frame, bytes);
      return emit(bytes);
    }
    bytes = encode_bmp24(header.width, header.height, frame);
    if (output == FrameOutput::bmp_stream) return emit(bytes);
    const std::string name = target + std::to_string(record.index) + ".BMP";
    if (is_stream(identity_of(name))) {
      write_failure = "the output is the same file as the stream: " + name;
      return false;
    }
    if (replace_file(name, bytes)) return true;
    write_failure = "cannot write " + name + ": " + std::strerror(errno);
    return false;
  };
  const StreamResult result = read_stream(input.reader(), visitor);
  if (reader_gone) return kReaderGoneStatus;
  if (!write_failure.empty()) return report(stream_name, write_failure);
  // Whole frames of a stream cut short are kept; a stream of no frames is
  // a video of no frames.
  if (output == FrameOutput::y4m && !to_stdout && header_read && !y4m_file.commit())
    return report(stream_name, "cannot write " + target + ": " + std::strerror(errno));
  if (result.end == StreamEnd::empty) {
    write_stderr("qmx2bmp: " + stream_name + ": no frames (only an end record: a conversion that read none)\n");
    return 0;
  }
  // The summary goes where no frame data goes.
  const auto say = to_stdout ? write_stderr : write_stdout;
  if (result.frames > 0) {
    if (output == FrameOutput::bmp_files)
      say(formatted("%s of %d x %d written as %s0.BMP .. %s%zu.BMP\n", count_of(result.frames, "frame").c_str(),
                 header.width, header.height, target.c_str(), target.c_str(), result.frames - 1));
    else if (!to_stdout)
      say(formatted("%s of %d x %d written to %s\n", count_of(result.frames, "frame").c_str(), header.width,
                 header.height, target.c_str()));
  }
  return report_end(stream_name, result);
}

int describe_stream(const std::string& stream_name) {
  InputFile input(stream_name);
  if (const std::optional<std::string> why = unreadable(input)) return report(stream_name, *why);
  StreamHeaderInfo header;
  bool header_read = false;
  std::size_t raw_frame_bytes = 0;
  StreamVisitor visitor;
  visitor.on_header = [&](const StreamHeaderInfo& info) {
    header = info;
    header_read = true;
    raw_frame_bytes = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 2;
    write_stdout(formatted("stream %s: %d x %d pixels, %u frames/s\n", stream_name.c_str(), info.width,
                        info.height, info.frame_rate));
    write_stdout("record level   bytes literals percent\n");
    return true;
  };
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565>) {
    write_stdout(formatted("%6zu %5d %7u %8zu %6zu%%\n", record.index, record.level, record.payload_length,
                        record.literal_count, record.payload_length * std::size_t{100} / raw_frame_bytes));
    return true;
  };
  const StreamResult result = read_stream(input.reader(), visitor);
  if (result.end == StreamEnd::empty) {
    write_stdout("stream " + stream_name + ": no frames (only an end record: a conversion that read none)\n");
    return 0;
  }
  if (header_read) {
    const double raw = static_cast<double>(raw_frame_bytes) * static_cast<double>(result.frames);
    std::string totals = formatted("%s, %llu stream bytes, %.1f%% of %.0f raw bytes", count_of(result.frames, "frame").c_str(),
                                static_cast<unsigned long long>(result.bytes),
                                raw > 0 ? 100.0 * static_cast<double>(result.bytes) / raw : 0.0, raw);
    if (header.frame_rate != 0)
      totals += formatted(", %.2f s at %u frames/s\n",
                       static_cast<double>(result.frames) / header.frame_rate, header.frame_rate);
    else
      totals += ", run time unknown (frame rate 0)\n";
    write_stdout(totals);
  }
  return report_end(stream_name, result);
}

}  // namespace qmx
