// Ending a run early on SIGINT (Ctrl-C) or SIGTERM: the first signal asks
// the run to stop after the frame in hand, so that the stream it leaves is
// whole; a second one ends the process at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>

namespace qmx {

void catch_stop_signals();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

// A run's temporary file, removed should a second stop signal end the
// process at once; forget_on_abort hands it back to the run. At most a
// few at a time: false when no room is left (or the name is too long).
bool remove_on_abort(const std::string& path);
void forget_on_abort(const std::string& path);

// read(2) of `fd` that returns -1 with errno EINTR once a stop signal has
// come, also one that came just before the call (it never waits past one).
ssize_t read_unless_stopped(int fd, std::span<std::uint8_t> out);

}  // namespace qmx
