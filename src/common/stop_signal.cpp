#include "common/stop_signal.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

namespace qmx {
namespace {

constexpr std::array<int, 3> kStopSignals = {SIGINT, SIGTERM, SIGHUP};

volatile std::sig_atomic_t received_stop_signal = 0;
// Set by end_on_stop_signals: the first signal already ends the process.
volatile std::sig_atomic_t end_at_once = 0;

// The temporary files to remove, each a copy of its name owned here. The
// handler only reads them; they change with the signals held off.
std::array<std::atomic<char*>, 8> files_to_remove{};
static_assert(std::atomic<char*>::is_always_lock_free);

void on_stop_signal(int signal) {
  if (received_stop_signal != 0 || end_at_once != 0) {
    // End now, as the signal would have without us: unlink(2) is safe in
    // a handler, and a signal raised here arrives once the handler returns.
    const int saved = errno;
    for (const std::atomic<char*>& file : files_to_remove)
      if (const char* name = file.load(); name != nullptr) ::unlink(name);
    errno = saved;
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  received_stop_signal = signal;
}

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kStopSignals) sigaddset(&set, signal);
  return set;
}

void install_handler() {
  for (const int signal : kStopSignals) {
    struct sigaction before {};
    if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a waiting read returns, and the run looks at the flag
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace

void catch_stop_signals() { install_handler(); }

void end_on_stop_signals() {
  end_at_once = 1;
  install_handler();
}

int stop_signal() { return received_stop_signal; }

ssize_t read_unless_stopped(int fd, std::span<std::uint8_t> out) {
  // The signals are held off from the look at the flag until the wait
  // starts, which lets them in: none can slip in between and go unseen.
  const sigset_t held = stop_signal_set();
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

StopSignalsHeld::StopSignalsHeld() {
  const sigset_t held = stop_signal_set();
  ::sigprocmask(SIG_BLOCK, &held, &before_);
}

StopSignalsHeld::~StopSignalsHeld() {
  const int saved = errno;
  ::sigprocmask(SIG_SETMASK, &before_, nullptr);
  errno = saved;
}

bool remove_if_ended(std::string_view path) {
  auto copy = std::make_unique<char[]>(path.size() + 1);
  std::copy(path.begin(), path.end(), copy.get());
  copy[path.size()] = '\0';
  const StopSignalsHeld held;
  for (std::atomic<char*>& file : files_to_remove) {
    char* empty = nullptr;
    if (file.compare_exchange_strong(empty, copy.get())) {
      copy.release();
      return true;
    }
  }
  return false;
}

void keep_if_ended(std::string_view path) {
  const StopSignalsHeld held;
  for (std::atomic<char*>& file : files_to_remove) {
    char* name = file.load();
    if (name != nullptr && path == name) {
      file.store(nullptr);
      delete[] name;
      return;
    }
  }
}

}  // namespace qmx
