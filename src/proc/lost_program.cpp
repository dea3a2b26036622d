// Hang-up, grace and SIGKILL for programs no session holds (see
// lost_program.hpp).
#include "proc/lost_program.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace plaxon::proc {

namespace asio = boost::asio;

namespace {

// The group, or the process alone when it leads none. Async-signal-safe.
void signal_program(pid_t pid, int signal) {
  if (pid <= 1) return;
  if (::kill(-pid, signal) != 0 && errno == ESRCH) (void)::kill(pid, signal);
}

void signal_both(const LostProgram& program, int signal) {
  if (program.foreground > 1 && program.foreground != program.pid) (void)::kill(-program.foreground, signal);
  signal_program(program.pid, signal);
}

std::int64_t now_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Polls until every entry is reaped or `limit_ms` has passed; true when
// none is left.
bool reap_within(std::span<LostProgram> programs, std::int64_t limit_ms) {
  const std::int64_t until = now_ms() + limit_ms;
  for (;;) {
    bool left = false;
    for (auto& program : programs) {
      if (program.pid > 0 && !running_child(program.pid)) program.pid = 0;
      left = left || program.pid > 0;
    }
    if (!left) return true;
    if (now_ms() >= until) return false;
    timespec step{0, 10 * 1000 * 1000};
    ::nanosleep(&step, nullptr);
  }
}

// One program ended while the process serves: its pidfd reaps it, the
// timer kills it after the grace; both on one strand, so the check before
// the kill and the reap never interleave.
struct Ending {
  Ending(const asio::any_io_executor& strand, LostProgram program, std::function<void()> reaped)
      : program(program), pidfd(strand), grace(strand), reaped(std::move(reaped)) {}
  LostProgram program;
  asio::posix::stream_descriptor pidfd;
  asio::steady_timer grace;
  std::function<void()> reaped;
  bool done = false;

  void finish() {
    if (std::exchange(done, true)) return;
    boost::system::error_code ignored;
    grace.cancel();
    pidfd.close(ignored);
    if (reaped) reaped();
  }
};

void await_end(const std::shared_ptr<Ending>& ending) {
  ending->pidfd.async_wait(asio::posix::descriptor_base::wait_read, [ending](boost::system::error_code ec) {
    if (ending->done) return;
    if (!running_child(ending->program.pid)) return ending->finish();
    if (!ec) await_end(ending);
  });
}

}  // namespace

bool running_child(pid_t pid) {
  if (pid <= 0) return false;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == 0) return true;
    if (done < 0 && errno == EINTR) continue;
    return false;  // reaped now, or not a child of this process
  }
}

bool hang_up_program(const LostProgram& program) {
  if (!running_child(program.pid)) return false;
  signal_both(program, SIGHUP);
  signal_both(program, SIGCONT);
  return true;
}

void kill_program(const LostProgram& program) {
  if (running_child(program.pid)) signal_both(program, SIGKILL);
}

void end_programs_now(std::span<LostProgram> programs, std::chrono::milliseconds grace) {
  for (auto& program : programs)
    if (!hang_up_program(program)) program.pid = 0;
  if (reap_within(programs, grace.count())) return;
  for (const auto& program : programs)
    if (program.pid > 0) kill_program(program);
  (void)reap_within(programs, 1000);
}

void end_program_later(const asio::any_io_executor& executor, LostProgram program, std::chrono::milliseconds grace,
                       std::function<void()> reaped) {
  const auto strand = asio::make_strand(executor);
  auto ending = std::make_shared<Ending>(strand, program, std::move(reaped));
  asio::dispatch(strand, [ending, grace] {
    if (!hang_up_program(ending->program)) return ending->finish();
    // An unreaped child keeps its pid: the pidfd is this program's.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, ending->program.pid, 0));
    if (fd >= 0) {
      ending->pidfd.assign(fd);
      await_end(ending);
    }
    ending->grace.expires_after(grace);
    ending->grace.async_wait([ending](boost::system::error_code ec) {
      if (ec || ending->done) return;
      kill_program(ending->program);
      // Without a pidfd, the killed program is waited for here.
      if (!ending->pidfd.is_open()) (void)::waitpid(ending->program.pid, nullptr, 0);
      if (!ending->pidfd.is_open() || !running_child(ending->program.pid)) ending->finish();
    });
  });
}

}  // namespace plaxon::proc
