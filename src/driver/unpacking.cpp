#include "driver/unpacking.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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
      : file_(path == "-" ? stdin : std::fopen(path.c_str(), "rb")) {
    if (file_ != nullptr && is_regular_file(::fileno(file_))) {
      const off_t at = ::ftello(file_);
      if (at >= 0) start_ = at;
    }
  }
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
  // A regular file can be read a second time, from where it started.
  bool can_read_again() const { return start_.has_value(); }
  bool read_again() {
    if (!start_ || ::fseeko(file_, *start_, SEEK_SET) != 0) return false;
    std::clearerr(file_);
    return true;
  }

 private:
  std::FILE* file_;
  std::optional<off_t> start_;
};

// Why `input` cannot be read as a stream, if it cannot.
std::optional<std::string> unreadable(const InputFile& input) {
  if (!input.is_open()) return std::strerror(errno);
  if (input.is_folder()) return "is a folder, not a movie stream";
  return std::nullopt;
}

std::string frame_file_name(const std::string& prefix, std::size_t n) {
  return prefix + std::to_string(n) + ".BMP";
}

std::string exists_text(const std::string& name) {
  return name + " exists; give -y (--overwrite) to replace it";
}

// The refusal of output `name` that is the same file as `other` (the
// stream, or a console stream).
std::string same_file_text(std::string_view other, std::string_view name) {
  return "the output is the same file as " + std::string(other) + ": " + std::string(name);
}

// "standard output" or "standard error" when that writes to `file`.
std::optional<std::string> console_file(const std::optional<FileIdentity>& file) {
  if (!file) return std::nullopt;
  if (console_writes_to(STDOUT_FILENO, *file)) return "standard output";
  if (console_writes_to(STDERR_FILENO, *file)) return "standard error";
  return std::nullopt;
}

// Why output file `name` (a frame file or the Y4M file) must not be
// written, if it must not: it is the stream, a file the console writes to,
// or (without -y) an existing file.
std::optional<std::string> output_file_refusal(const std::string& name, const std::optional<FileIdentity>& stream,
                                               bool overwrite) {
  const std::optional<FileIdentity> file = identity_of(name);
  if (file && file == stream) return same_file_text("the stream", name);
  if (const std::optional<std::string> console = console_file(file)) return same_file_text(*console, name);
  if (!overwrite && is_regular_file(name)) return exists_text(name);
  return std::nullopt;
}

// The smallest n for which PREFIXn.BMP leads to a regular file, as the
// prefix's folder lists them; none when none does or the folder cannot be
// listed (the frames are then still checked one by one as they come).
std::optional<std::size_t> first_existing_frame(const std::string& prefix) {
  namespace fs = std::filesystem;
  const fs::path as_path(prefix);
  const std::string base = as_path.filename().string();
  const fs::path folder = as_path.has_parent_path() ? as_path.parent_path() : fs::path(".");
  constexpr std::string_view kSuffix = ".BMP";
  std::optional<std::size_t> first;
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (name.size() <= base.size() + kSuffix.size() || !name.starts_with(base) || !name.ends_with(kSuffix)) continue;
    const std::string_view digits =
        std::string_view(name).substr(base.size(), name.size() - base.size() - kSuffix.size());
    // Only the names this program writes: decimal, no leading zero.
    if ((digits.size() > 1 && digits[0] == '0') ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    std::size_t n = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), n).ec != std::errc()) continue;
    if ((!first || n < *first) && is_regular_file(frame_file_name(prefix, n))) first = n;
  }
  return first;
}

// True when the stream holds a sound frame `n` (counting from 0), which
// the run would write.
bool stream_reaches_frame(InputFile& input, std::size_t n) {
  bool reached = false;
  StreamVisitor visitor;
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565>) {
    reached = record.index >= n;
    return !reached;
  };
  read_stream(input.reader(), visitor);
  return reached;
}

// Why the run must not start, if it must not: an output that is the
// stream itself, a file the console writes to, or an existing file
// without -y. Nothing is written before this.
std::optional<std::string> refusal(const UnpackRun& run, bool to_stdout, InputFile& input) {
  const std::string& target = run.target;
  // Writing the stream over itself would destroy it before it is read.
  const std::optional<FileIdentity> stream_file = input.identity();
  const std::optional<FileIdentity> output =
      to_stdout ? identity_of(STDOUT_FILENO) : identity_of(target);
  if (run.output != FrameOutput::bmp_files && output && output == stream_file)
    return same_file_text("the stream", to_stdout ? "standard output" : target);
  if (to_stdout) {
    // Standard error is where a failure is told; it would land among the
    // frames.
    if (output && console_writes_to(STDERR_FILENO, *output))
      return std::string("standard output is the same file as standard error: the messages would land in the frames");
    return std::nullopt;
  }
  if (run.output == FrameOutput::y4m) return output_file_refusal(target, stream_file, run.overwrite);
  // The frame files: every name the stream would write is looked at
  // before the first is, where the stream can be read twice.
  if (run.overwrite || !input.can_read_again()) return std::nullopt;
  const std::optional<std::size_t> first = first_existing_frame(target);
  if (!first) return std::nullopt;
  const bool reached = stream_reaches_frame(input, *first);
  if (!input.read_again()) return std::string("cannot read the stream a second time: ") + std::strerror(errno);
  if (reached) return output_file_refusal(frame_file_name(target, *first), stream_file, false);
  return std::nullopt;
}

// What the console reports when standard output cannot be written.
std::string stdout_failure() {
  return std::string("cannot write standard output: ") + std::strerror(errno);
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
  if (const std::optional<std::string> why = refusal(run, to_stdout, input)) return report(stream_name, *why);
  const std::optional<FileIdentity> stream_file = input.identity();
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
    // Checked again frame by frame: a stream read once (from a pipe) is
    // checked only here, and a name may appear while the run goes on.
    const std::string name = frame_file_name(target, record.index);
    if (const std::optional<std::string> why = output_file_refusal(name, stream_file, run.overwrite)) {
      write_failure = *why;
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
  // The summary, unless the frames are on standard output: then nothing
  // but the frames is. It is checked as any other write.
  std::string summary;
  if (result.frames > 0 && output == FrameOutput::bmp_files)
    summary = formatted("%s of %d x %d written as %s0.BMP .. %s%zu.BMP\n", count_of(result.frames, "frame").c_str(),
                        header.width, header.height, target.c_str(), target.c_str(), result.frames - 1);
  else if (result.frames > 0 && !to_stdout)
    summary = formatted("%s of %d x %d written to %s\n", count_of(result.frames, "frame").c_str(), header.width,
                        header.height, target.c_str());
  const std::string summary_failure = summary.empty() || write_stdout(summary) ? "" : stdout_failure();
  const int status = report_end(stream_name, result);
  if (!summary_failure.empty()) return report(stream_name, summary_failure);
  return status;
}

int describe_stream(const std::string& stream_name) {
  InputFile input(stream_name);
  if (const std::optional<std::string> why = unreadable(input)) return report(stream_name, *why);
  // Every line is checked; the description stops at the first that cannot
  // be written.
  std::string print_failure;
  const auto print = [&](const std::string& line) {
    if (print_failure.empty() && !write_stdout(line)) print_failure = stdout_failure();
    return print_failure.empty();
  };
  StreamHeaderInfo header;
  bool header_read = false;
  std::size_t raw_frame_bytes = 0;
  StreamVisitor visitor;
  visitor.on_header = [&](const StreamHeaderInfo& info) {
    header = info;
    header_read = true;
    raw_frame_bytes = static_cast<std::size_t>(info.width) * static_cast<std::size_t>(info.height) * 2;
    return print(formatted("stream %s: %d x %d pixels, %u frames/s\n", stream_name.c_str(), info.width,
                           info.height, info.frame_rate)) &&
           print("record level   bytes literals percent\n");
  };
  visitor.on_frame = [&](const FrameRecordInfo& record, std::span<const Rgb565>) {
    return print(formatted("%6zu %5d %7u %8zu %6zu%%\n", record.index, record.level, record.payload_length,
                           record.literal_count, record.payload_length * std::size_t{100} / raw_frame_bytes));
  };
  const StreamResult result = read_stream(input.reader(), visitor);
  if (!print_failure.empty()) return report(stream_name, print_failure);
  if (result.end == StreamEnd::empty) {
    if (!print("stream " + stream_name + ": no frames (only an end record: a conversion that read none)\n"))
      return report(stream_name, print_failure);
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
    if (!print(totals)) return report(stream_name, print_failure);
  }
  return report_end(stream_name, result);
}

}  // namespace qmx
