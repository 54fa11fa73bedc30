// One pass of the conversion: the frames of a run (its series, or
// standard input) read, coded and recorded into one stream, with one
// progress line per frame; or, as a pass of --size, into a stream of the
// pass's own with its figures kept in a log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "driver/conversion_run.h"
#include "driver/exit_status.h"

namespace qmx {

class RunConsole;
struct KeptWeights;
class StreamFile;

// Prints `message` (one of the texts of driver/messages.h) on stderr, and
// `detail` after it as it is (a name or an English hint); returns
// `status`.
int fatal(std::string_view message, std::string_view detail = {}, int status = kFatalStatus);

// The name the console gives frame `n`: its file, or its place on
// standard input.
std::string frame_label(const ConversionOptions& run, std::int64_t n);

// What a pass of --size keeps of each frame it codes, to report the pass
// it keeps as a writing run would have.
struct PassFrame {
  std::int64_t number = 0;
  std::uint32_t payload_length = 0;
  std::uint8_t level = 0;
  std::optional<std::uint64_t> squared_error;
};

// A pass of --size: the run made exactly as a writing run makes it, into
// a stream of the pass's own, but without progress lines or the --stats
// line; a failure still prints its message, after the frame's name.
struct SizePassLog {
  bool first = true;  // only the first pass gives the run's warnings
  int width = 0;      // from the stream header, once written
  int height = 0;
  std::int32_t frame_rate = 0;
  std::vector<PassFrame> frames;
  std::string current;  // the name of the frame in hand
  std::function<void(const SizePassLog&)> on_frame;  // after each frame, for the progress shown
  // The frames' reuse weights, kept by one pass for the later ones
  // (driver/frame_coding.h); null: every pass makes them.
  KeptWeights* kept_weights = nullptr;
};

// The frames of a pass in `console`, with their progress lines as a
// writing run at its lambda prints them.
void replay_pass(const ConversionRun& run, const SizePassLog& pass, RunConsole& console);

// The frames of `run` (its series, or standard input from where it
// stands) converted into `stream`, opened already; the exit status as for
// run_conversion (driver/conversion.h). With `pass`, as a pass of --size: a stop signal ends it
// at once with 128 + the signal, its stream unfinished.
int convert_into(const ConversionRun& run, StreamFile& stream, SizePassLog* pass);

// The refusal of an output that is an input of the run (a frame of the
// series, or the file on standard input): its exit status after the
// message, else empty.
std::optional<int> refuse_output_that_is_input(const ConversionOptions& run, const FileIdentity& output);

}  // namespace qmx
