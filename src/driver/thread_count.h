// How many threads a run codes its frames on.
#pragma once

#include "driver/conversion_run.h"

namespace qmx {

// --threads when given, else the cores this process may run on (at most
// kMostDefaultThreads). Only -q and runs at one lambda (--size) use more
// than one.
int run_threads(const ConversionOptions& run);

// Whether the run codes its frames on more than one thread: a numbered
// series coded at one lambda (a pass of --size) or for -q on more than one.
bool codes_on_threads(const ConversionRun& run);

}  // namespace qmx
