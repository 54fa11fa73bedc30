// --size=N as a run: passes over the frames, each a whole conversion at
// one lambda into a temporary file beside the output, with the lambdas
// chosen by the size search (rate/size_search.h); the pass kept is
// renamed over the output at the end. Until then nothing of an existing
// output is touched, and every temporary file is removed on a failure or
// a stop signal.
#pragma once

#include "driver/conversion_run.h"

namespace qmx {

// The run's exit status, as for run_conversion (driver/conversion.h); standard input, with
// --stdin, must be a regular file (it is read again from where it stood
// for each pass). The stop signals are caught already.
int run_size_search(const ConversionRun& run);

}  // namespace qmx
