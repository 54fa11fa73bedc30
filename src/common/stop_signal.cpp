#include "common/stop_signal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace qmx {
namespace {

volatile std::sig_atomic_t received_stop_signal = 0;

void on_stop_signal(int signal) {
  if (received_stop_signal != 0) {
    // Asked twice: end now, as the signal would have without us.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  received_stop_signal = signal;
}

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void catch_stop_signals() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a waiting read returns, and the run looks at the flag
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
}

int stop_signal() { return received_stop_signal; }

ssize_t read_unless_stopped(int fd, std::span<std::uint8_t> out) {
  // The signals are held off from the look at the flag until the wait
  // starts, which lets them in: none can slip in between and go unseen.
  const sigset_t held = stop_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &held, &before);
  ssize_t got = -1;
  errno = EINTR;
  if (received_stop_signal == 0) {
    pollfd wanted{fd, POLLIN, 0};
    if (::ppoll(&wanted, 1, nullptr, &before) >= 0) got = ::read(fd, out.data(), out.size());
  }
  const int saved = errno;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  errno = saved;
  return got;
}

}  // namespace qmx
