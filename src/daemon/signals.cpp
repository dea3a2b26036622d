// A stop taken by the main thread while an exec of plaxond begins on
// another must reach the next image: each side marks what it does, then
// looks at the other's mark (sequentially consistent), so at least one of
// them makes the stop pending again.
#include "daemon/signals.hpp"

#include <pthread.h>
#include <string.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>

#include <fmt/core.h>

#include "log/log.hpp"
#include "proc/signal_reset.hpp"

namespace plaxon::daemon {

namespace {

// Taken and carried out as SIGTERM is: the stops, a terminal's quit key,
// the CPU time limit (the kernel ends the process at its hard limit) and
// a power failure.
constexpr int kStops[] = {SIGINT, SIGTERM, SIGQUIT, SIGXCPU, SIGPWR};
// Taken, logged and ignored: every other signal whose default ends the
// process from outside. SIGHUP among them: the daemon outlives the terminal
// that started it.
constexpr int kTakenAndIgnored[] = {SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGSTKFLT};
// Ignored outright: a write's signals (the write fails with EPIPE or EFBIG
// instead) and the terminal's job-control stops, which would freeze every
// session.
constexpr int kIgnored[] = {SIGPIPE, SIGXFSZ, SIGTSTP, SIGTTIN, SIGTTOU};

// The signal number of a stop that was handed to serve, or 0.
std::atomic<int> stop_taken{0};
// An exec of plaxond is under way.
std::atomic<bool> exec_pending{false};

sigset_t ignored_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kIgnored) sigaddset(&set, sig);
  sigaddset(&set, deadline_signal());
  return set;
}

std::string sender_text(const siginfo_t& info) {
  return info.si_code == SI_USER || info.si_code == SI_QUEUE ? fmt::format(" from pid {}", info.si_pid) : std::string();
}

}  // namespace

void log_stop(const siginfo_t& info) {
  log::print("plaxond: {}{}; stopping\n", signal_name(info.si_signo), sender_text(info));
  stop_taken.store(info.si_signo);
}

int deadline_signal() { return SIGRTMIN; }

sigset_t taken_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kStops) sigaddset(&set, sig);
  for (const int sig : kTakenAndIgnored) sigaddset(&set, sig);
  for (int sig = deadline_signal() + 1; sig <= SIGRTMAX; ++sig) sigaddset(&set, sig);
  return set;
}

SignalDecision decide_signal(int sig) {
  for (const int stop : kStops)
    if (sig == stop) return SignalDecision::stop;
  return SignalDecision::ignore;
}

std::string signal_name(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX)
    return sig == SIGRTMIN ? "SIGRTMIN" : fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("SIG{}", abbrev) : fmt::format("signal {}", sig);
}

Status own_signals() {
  const sigset_t taken = taken_signals();
  if (const int err = pthread_sigmask(SIG_BLOCK, &taken, nullptr); err != 0)
    return fail(Error::errno_error(err).context("installing SIGTERM handler"));
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  const sigset_t ignored = ignored_signals();
  for (int sig = 1; sig < NSIG; ++sig)
    if (sigismember(&ignored, sig) == 1 && ::sigaction(sig, &ignore, nullptr) != 0)
      return fail(Error::errno_error(errno)
                      .context(fmt::format("ignoring {}", signal_name(sig)))
                      .context("installing SIGTERM handler"));
  return {};
}

void release_signals() {
  sigset_t none;
  sigemptyset(&none);
  proc::reset_signals(none);
}

Error take_signals(const std::function<void(int)>& stop) {
  const sigset_t taken = taken_signals();
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&taken, &info);
    if (sig < 0 && errno == EINTR) continue;
    if (sig < 0) return Error::errno_error(errno).context("waiting for SIGINT");
    if (decide_signal(sig) == SignalDecision::ignore) {
      log::print("plaxond: {}{} ignored{}\n", signal_name(sig), sender_text(info),
                 sig == SIGHUP ? ": the daemon outlives the terminal that started it" : "");
      continue;
    }
    log_stop(info);
    stop(sig);
    if (exec_pending.load()) {
      ::kill(::getpid(), sig);  // pending (blocked everywhere) across the exec
      exec_pending.wait(true);
    }
  }
}

std::optional<siginfo_t> take_pending_stop() {
  sigset_t stops;
  sigemptyset(&stops);
  for (const int stop : kStops) sigaddset(&stops, stop);
  const timespec now{};
  siginfo_t info{};
  if (::sigtimedwait(&stops, &info, &now) < 0) return std::nullopt;
  return info;
}

void exec_plaxond(const std::function<void()>& exec) {
  sigset_t all, saved_mask;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved_mask);
  std::array<struct sigaction, NSIG> saved{};
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, nullptr, &saved[sig]);
  exec_pending.store(true);
  if (const int sig = stop_taken.load(); sig != 0) ::kill(::getpid(), sig);
  reset_signals_for_plaxond();
  exec();

  pthread_sigmask(SIG_SETMASK, &all, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &saved[sig], nullptr);
  exec_pending.store(false);
  exec_pending.notify_all();
  pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
}

void reset_signals_for_plaxond() {
  const sigset_t taken = taken_signals();
  const sigset_t ignored = ignored_signals();
  proc::reset_signals(taken, &ignored);
}

}  // namespace plaxon::daemon
