#include "proc/signal_reset.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plaxon::proc {

int reset_signals(const sigset_t& blocked, const sigset_t* ignored) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction ign = dfl;
  ign.sa_handler = SIG_IGN;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    const bool ignore = ignored && sigismember(ignored, sig) == 1;
    if (::sigaction(sig, ignore ? &ign : &dfl, nullptr) == 0) continue;
    // An all-zero kernel sigaction is SIG_DFL with no flags and an empty
    // mask (SIG_IGN is 1); the kernel signal set is 64 bits.
    unsigned long raw[8] = {};
    if (ignore) raw[0] = 1;
    ::syscall(SYS_rt_sigaction, sig, raw, nullptr, 8);
  }
  // The calling thread's alone (as pthread_sigmask) on Linux.
  return ::sigprocmask(SIG_SETMASK, &blocked, nullptr) == 0 ? 0 : errno;
}

}  // namespace plaxon::proc
