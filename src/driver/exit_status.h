// The exit statuses of both programs.
#pragma once

namespace qmx {

inline constexpr int kUsageStatus = 1;         // after the usage text
inline constexpr int kFatalStatus = 10;        // every checked failure of a run; a faulty stream
inline constexpr int kReaderGoneStatus = 141;  // 128 + SIGPIPE: what a shell shows when the reader went away
inline constexpr int kCloseFailedStatus = 255; // the stream file could not be closed

}  // namespace qmx
