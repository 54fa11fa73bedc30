// Ending a run early on SIGINT (Ctrl-C) or SIGTERM: the first signal asks
// the run to stop after the frame in hand, so that the stream it leaves is
// whole; a second one ends the process at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>

namespace qmx {

void catch_stop_signals();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

// read(2) of `fd` that returns -1 with errno EINTR once a stop signal has
// come, also one that came just before the call (it never waits past one).
ssize_t read_unless_stopped(int fd, std::span<std::uint8_t> out);

}  // namespace qmx
