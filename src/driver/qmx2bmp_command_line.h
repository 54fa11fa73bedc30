// The unpacker's command line: at most one mode option (--info, --y4m)
// before the names, -y (--overwrite) anywhere before "--", "--" ending the
// options, "-" naming standard input or standard output.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace qmx {

inline constexpr std::string_view kQmx2bmpUsage =
    "usage: qmx2bmp [-y] [--] STREAM PREFIX\n"
    "                                     rebuild every frame as PREFIX0.BMP, PREFIX1.BMP, ...\n"
    "       qmx2bmp [--] STREAM -         the frames as BMP files back to back on standard output\n"
    "       qmx2bmp --y4m [-y] [--] STREAM [OUTPUT]\n"
    "                                     the movie as Y4M video to OUTPUT or standard output\n"
    "       qmx2bmp --info [--] STREAM    describe the stream record by record\n"
    "       qmx2bmp --help | --version\n"
    "STREAM - reads the stream from standard input. An existing file is replaced\n"
    "only with -y (--overwrite); devices, FIFOs and standard output are written into.\n";

// Where the rebuilt frames go.
enum class FrameOutput {
  bmp_files,   // PREFIXn.BMP, each replaced whole
  bmp_stream,  // BMP files back to back on standard output
  y4m,         // one Y4M stream, to a file (replaced whole) or standard output
};

struct UnpackRun {
  std::string stream_name;  // "-" is standard input
  FrameOutput output = FrameOutput::bmp_files;
  std::string target;  // the frame prefix, or the Y4M file ("-": standard output)
  bool overwrite = false;  // -y: existing regular files are replaced
};

enum class Qmx2bmpAction {
  unpack,    // rebuild the frames
  describe,  // --info: the stream record by record
  usage,     // usage text on stderr, status 1
  help,      // --help: usage text on stdout, status 0
  version,   // --version: status 0
};

struct Qmx2bmpCommandLine {
  Qmx2bmpAction action = Qmx2bmpAction::usage;
  UnpackRun run;  // --info uses only the stream's name
};

// `args` excludes the program name.
Qmx2bmpCommandLine parse_qmx2bmp_command_line(std::span<const std::string_view> args);

}  // namespace qmx
