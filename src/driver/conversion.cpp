#include "driver/conversion.h"

#include <unistd.h>

#include <optional>

#include "common/console.h"
#include "common/file_io.h"
#include "common/stop_signal.h"
#include "driver/conversion_pass.h"
#include "driver/frame_coding.h"
#include "driver/messages.h"
#include "driver/quality_messages.h"
#include "driver/size_run.h"
#include "driver/stream_writer.h"

namespace qmx {

int run_conversion(const ConversionRun& run) {
  if (optimize_ignored(run)) write_stderr(text::kOptimizeIgnored);
  // Nobody types a movie: a console on standard input is a forgotten pipe.
  if (run.from_stdin && ::isatty(STDIN_FILENO))
    return fatal(text::kStdinIsTerminal, text::kPipeHint);
  // Console text must never land in the stream: an output that is the
  // console's own file is refused before anything else is done.
  if (const std::optional<FileIdentity> output = identity_of(run.output_path)) {
    if (console_writes_to(STDOUT_FILENO, *output)) return fatal(text::kOutputIsStdout);
    if (console_writes_to(STDERR_FILENO, *output)) return fatal(text::kOutputIsStderr);
  }
  catch_stop_signals();
  // --size runs its passes beside the output and puts the one it keeps in
  // its place at the end.
  if (run.size_limit) return run_size_search(run);
  StreamFile stream;
  if (!stream.open(run.output_path)) return fatal(text::kCannotCreate);
  // Only a file that existed before can be an input; it is still untouched
  // here.
  if (const std::optional<FileIdentity> output = stream.existing_identity())
    if (const std::optional<int> status = refuse_output_that_is_input(run, *output)) return *status;
  return convert_into(run, stream, nullptr);
}

}  // namespace qmx
