// The conversion run: every numbered BMP of the series read, coded and
// recorded in the stream file, with one progress line per frame.
#pragma once

#include <cstdint>
#include <string>

#include "driver/command_line.h"

namespace qmx {

// The name of frame file `n` of the run's series.
std::string frame_name(const ConversionRun& run, std::int64_t n);

// Runs the conversion and returns the process exit status: 0 on success,
// 10 after a fatal message (on stderr), 255 when the stream cannot be
// closed. Whatever was written before a failure stays in the file.
int run_conversion(const ConversionRun& run);

}  // namespace qmx
