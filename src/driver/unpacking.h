// The unpacker's runs: a movie stream checked and its frames rebuilt as
// BMP files or Y4M video, or the stream described record by record.
#pragma once

#include <string>

#include "driver/qmx2bmp_command_line.h"

namespace qmx {

// Rebuilds every frame as the player shows it and returns the exit
// status: 0 for a sound, complete stream (or one of only an end record),
// 10 after a message on stderr (the whole frames before a fault are kept),
// 141 when the reader of standard output went away. An existing regular
// file is replaced only with run.overwrite; without it the run is refused
// before anything is written (for a stream read from a pipe, at the frame
// whose name exists), as is an output that is the stream itself or a file
// the console writes to.
int unpack_stream(const UnpackRun& run);

// Prints the header, one line per record and the totals; the status as
// for unpack_stream (10 too when standard output cannot be written).
int describe_stream(const std::string& stream_name);

}  // namespace qmx
