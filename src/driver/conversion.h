// The conversion run: the checks every run makes first, then either one
// pass over the frames into the output (driver/conversion_pass.h) or the
// search of --size (driver/size_run.h).
#pragma once

#include "driver/conversion_run.h"

namespace qmx {

// Runs the conversion and returns the process exit status: 0 on success,
// 10 after a fatal message (on stderr), 255 when the stream cannot be
// closed. Whatever was written before a failure stays in the file (but
// see --size, driver/size_run.h).
int run_conversion(const ConversionRun& run);

}  // namespace qmx
