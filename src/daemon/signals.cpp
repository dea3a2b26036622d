// A stop taken by the main thread while an exec of plaxond begins on
// another must reach the next image: each side marks what it does, then
// looks at the other's mark (sequentially consistent), so at least one of
// them makes the stop pending again.
#include "daemon/signals.hpp"

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "proc/signal_reset.hpp"

namespace plaxon::daemon {

namespace {

// A stop was handed to serve.
std::atomic<bool> stop_taken{false};
// An exec of plaxond is under way.
std::atomic<bool> exec_pending{false};

}  // namespace

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void own_signals() {
  const sigset_t stops = stop_signals();
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

void take_stops(const std::function<void(int)>& stop) {
  const sigset_t stops = stop_signals();
  for (;;) {
    const int sig = ::sigwaitinfo(&stops, nullptr);
    if (sig < 0) continue;
    stop_taken.store(true);
    stop(sig);
    if (exec_pending.load()) {
      ::kill(::getpid(), sig);  // pending (blocked everywhere) across the exec
      exec_pending.wait(true);
    }
  }
}

void exec_plaxond(const std::function<void()>& exec) {
  sigset_t all, saved_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
  std::array<struct sigaction, NSIG> saved{};
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, nullptr, &saved[sig]);
  exec_pending.store(true);
  if (stop_taken.load()) ::kill(::getpid(), SIGTERM);
  reset_signals_for_plaxond();
  exec();

  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &saved[sig], nullptr);
  exec_pending.store(false);
  exec_pending.notify_all();
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

void reset_signals_for_plaxond() { proc::reset_signals(stop_signals()); }

}  // namespace plaxon::daemon
