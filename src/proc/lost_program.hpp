// Ending a program that no session holds any more: a hang-up, as a closed
// terminal gives, then SIGKILL after a grace to one that still runs, and
// the reap. A pid is signalled only while it is an unreaped child of this
// process, so a number reused by another process is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <span>

#include <boost/asio/any_io_executor.hpp>

namespace plaxon::proc {

/// The child that led a session (its pid is its group's) and the
/// foreground group of its terminal when that is another one (0: none).
struct LostProgram {
  pid_t pid = 0;
  pid_t foreground = 0;
};

/// Whether `pid` is a child of this process that still runs; one that has
/// ended is reaped. Async-signal-safe.
bool running_child(pid_t pid);

/// SIGHUP, then SIGCONT so that a stopped job sees it, to the foreground
/// group and the child's group, while the child runs. False when there is
/// nothing to hang up. Async-signal-safe.
bool hang_up_program(const LostProgram& program);

/// SIGKILL to both groups while the child runs. Async-signal-safe.
void kill_program(const LostProgram& program);

/// For a process about to end: hangs every program up, waits at most
/// `grace` for them to end, then kills and reaps the rest (waiting at most
/// a second more). Each entry's pid is set to 0 once it is reaped or not a
/// child. Async-signal-safe.
void end_programs_now(std::span<LostProgram> programs, std::chrono::milliseconds grace);

/// For a process that serves on: hangs the program up now, reaps it once
/// it ends, and kills it after `grace` when it still runs. `reaped` runs on
/// `executor` once it is gone (at once when there was nothing to end).
void end_program_later(const boost::asio::any_io_executor& executor, LostProgram program,
                       std::chrono::milliseconds grace, std::function<void()> reaped = {});

}  // namespace plaxon::proc
