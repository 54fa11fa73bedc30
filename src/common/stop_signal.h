// Ending a run early on SIGINT (Ctrl-C), SIGTERM or SIGHUP (a closed
// terminal, a dropped ssh session). The converter's first signal asks the
// run to stop after the frame in hand, so that the stream it leaves is
// whole; a second one ends the process at once. The unpacker ends at once
// on the first. Either way a temporary file of ours that is still open
// (see remove_if_ended) is removed before the process ends.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string_view>

namespace qmx {

// The converter's handling: stop after the frame in hand. A signal that
// was ignored when the program started (nohup, a background job of a
// script) stays ignored.
void catch_stop_signals();
// The unpacker's: remove the temporary files, then end as the signal
// would have without us. Ignored signals stay ignored here too.
void end_on_stop_signals();

// The signal that asked the run to stop; 0 while none has.
int stop_signal();

// read(2) of `fd` that returns -1 with errno EINTR once a stop signal has
// come, also one that came just before the call (it never waits past one).
ssize_t read_unless_stopped(int fd, std::span<std::uint8_t> out);

// Holds the stop signals off while it lives; one that comes meanwhile is
// handled when it ends. Making or renaming a temporary file and telling
// remove_if_ended of it belong in one such span, so that no signal finds
// the file made and not yet known, or known and already renamed.
class StopSignalsHeld {
 public:
  StopSignalsHeld();
  ~StopSignalsHeld();
  StopSignalsHeld(const StopSignalsHeld&) = delete;
  StopSignalsHeld& operator=(const StopSignalsHeld&) = delete;

 private:
  sigset_t before_;
};

// `path`, a file this process made, is removed should a stop signal end
// the process at once, until keep_if_ended(path). False when too many are
// known already (a handful can be).
bool remove_if_ended(std::string_view path);
void keep_if_ended(std::string_view path);

}  // namespace qmx
