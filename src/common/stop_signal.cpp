#include "common/stop_signal.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace qmx {
namespace {

volatile std::sig_atomic_t received_stop_signal = 0;

// The files to remove when a second signal ends the process: each slot is
// filled, and emptied, with the stop signals held off.
constexpr std::size_t kAbortFiles = 4;
constexpr std::size_t kAbortPathBytes = 4096;
char abort_paths[kAbortFiles][kAbortPathBytes];
volatile std::sig_atomic_t abort_path_set[kAbortFiles] = {};

void on_stop_signal(int signal) {
  if (received_stop_signal != 0) {
    // Asked twice: end now, as the signal would have without us, leaving
    // no temporary file behind (unlink is safe in a signal handler).
    for (std::size_t i = 0; i < kAbortFiles; ++i)
      if (abort_path_set[i] != 0) ::unlink(abort_paths[i]);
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

bool remove_on_abort(const std::string& path) {
  if (path.empty() || path.size() >= kAbortPathBytes || path.find('\0') != std::string::npos) return false;
  const sigset_t held = stop_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &held, &before);
  bool placed = false;
  for (std::size_t i = 0; i < kAbortFiles && !placed; ++i) {
    if (abort_path_set[i] != 0) continue;
    std::memcpy(abort_paths[i], path.c_str(), path.size() + 1);
    abort_path_set[i] = 1;
    placed = true;
  }
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
  return placed;
}

void forget_on_abort(const std::string& path) {
  const sigset_t held = stop_signals();
  sigset_t before;
  ::sigprocmask(SIG_BLOCK, &held, &before);
  for (std::size_t i = 0; i < kAbortFiles; ++i)
    if (abort_path_set[i] != 0 && path == abort_paths[i]) abort_path_set[i] = 0;
  ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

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
