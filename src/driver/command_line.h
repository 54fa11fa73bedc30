// The converter's command line: options and positional arguments in any
// order, each argument checked as soon as it is met.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qmx {

// The converter's command line as parsed: a plain value, which the run
// (driver/conversion_run.h) starts from.
struct ConversionOptions {
  std::string source_prefix;
  std::string output_path;
  std::int32_t start_frame = 0;
  std::int32_t end_frame = 1;
  std::int32_t frame_step = 1;
  std::int32_t tolerance = 1;
  std::int32_t frame_rate = 4;
  bool frame_rate_given = false;  // -r was given
  bool optimize = false;  // -O: codes chosen for long runs
  bool from_stdin = false;  // --stdin: frames from standard input, output_path only
  bool tolerance_given = false;  // -t was given: it is also the error cap of -q and --size
  std::optional<double> target_psnr;       // -q<dB>: the whole stream's PSNR near this
  std::optional<std::uint64_t> size_limit;  // --size=N: the whole stream at most N bytes
  bool stats = false;  // --stats (also on with -q and --size): the summary line
  // --threads=N: the threads of -q and --size on a file series; 0: the
  // cores the process may use, at most kMostDefaultThreads.
  std::int32_t threads = 0;
};

// The targets -q takes, in dB. Below the least little of the picture is
// left; past the most the error is a fraction of one 8-bit level, all but
// lossless, which 16-bit colour reaches only on pictures that are 16-bit
// already.
inline constexpr double kLeastTargetPsnr = 20;
inline constexpr double kMostTargetPsnr = 60;
// --threads takes 1 to kMostThreads; without it a run takes the cores it
// may use, up to kMostDefaultThreads.
inline constexpr std::int32_t kMostThreads = 256;
inline constexpr std::int32_t kMostDefaultThreads = 16;

enum class CommandAction {
  convert,
  usage,    // usage text, status 1
  help,     // --help: usage text, status 0
  version,  // --version: banner only, status 0
  error,    // `error_text` on stderr, status 10
};

struct CommandLine {
  CommandAction action = CommandAction::convert;
  ConversionOptions options;
  std::string_view error_text;  // one of the texts of driver/messages.h
};

// `args` excludes the program name.
CommandLine parse_command_line(std::span<const std::string_view> args);

}  // namespace qmx
