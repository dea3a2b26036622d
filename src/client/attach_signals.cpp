/*
 * Turns caught signals into bytes on a non-blocking pipe, so a poll loop can take them like its
 * other input. open() installs a handler that writes each signal's number, take() reads one back,
 * and restore() undoes the handlers. The handler finds the pipe through one process-wide variable,
 * so the pipe opened last gets the signals.
 */
#include "client/attach_signals.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace plaxon::client {
namespace {

// The pipe the handler writes to; one attach loop runs at a time.
int signal_pipe_in = -1;

void note_signal(int sig) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(sig);
  // When the pipe is full the byte is dropped: blocking here would stall the interrupted code.
  [[maybe_unused]] const auto n = ::write(signal_pipe_in, &byte, 1);
  errno = saved;
}

std::string signal_name(int sig) {
  if (const char* abbrev = ::sigabbrev_np(sig)) return std::string("SIG") + abbrev;
  return std::to_string(sig);
}

}  // namespace

SignalPipe::~SignalPipe() {
  restore();
  if (out_ >= 0) ::close(out_);
  if (in_ >= 0) ::close(in_);
}

Status SignalPipe::open(std::initializer_list<int> signals) {
  if (out_ < 0) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail("cannot make the signal pipe: {}", std::strerror(errno));
    out_ = fds[0];
    in_ = fds[1];
  }
  // Set before any handler is installed, so a signal arriving at once finds the pipe.
  signal_pipe_in = in_;
  struct sigaction action {};
  action.sa_handler = note_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int sig : signals) {
    if (installed_ == kMost || ::sigaction(sig, &action, &saved_[installed_]) != 0) {
      // Read before restore(), whose own calls may change errno.
      const int err = installed_ == kMost ? EINVAL : errno;
      restore();
      return fail(Error::errno_error(err).context("installing " + signal_name(sig) + " handler"));
    }
    signals_[installed_++] = sig;
  }
  return {};
}

void SignalPipe::restore() {
  // Last in, first out: a signal listed twice ends with its original handler.
  while (installed_ > 0) {
    --installed_;
    ::sigaction(signals_[installed_], &saved_[installed_], nullptr);
  }
}

int SignalPipe::take() const {
  unsigned char byte = 0;
  return out_ >= 0 && ::read(out_, &byte, 1) == 1 ? byte : 0;
}

}  // namespace plaxon::client
