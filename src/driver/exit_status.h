// The exit statuses of both programs. How a failure travels in the
// driver: the step that meets it tells it on the console there (fatal(),
// qmx2bmp's report()) and gives the status, as an int from a whole run or
// as a std::optional<int> from a step the run goes on after (empty: go
// on). What it meets from the codec library comes as a value with a fault
// code and its text (StreamResult, CoderResult), never as an exception.
#pragma once

namespace qmx {

inline constexpr int kUsageStatus = 1;         // after the usage text
inline constexpr int kFatalStatus = 10;        // every checked failure of a run; a faulty stream
inline constexpr int kReaderGoneStatus = 141;  // 128 + SIGPIPE: what a shell shows when the reader went away
inline constexpr int kCloseFailedStatus = 255; // the stream file could not be closed

}  // namespace qmx
