// The way back of a start with --handoff. Armed as soon as the blob is read,
// it holds a blob ready for the image that handed the sessions over; until
// it is disarmed, a start that fails in any way short of SIGKILL and _exit
// runs that image again with every session: an error or an exception
// (give_back_now), a fatal signal (any whose default ends the process) on
// any thread (every thread started while
// armed gets an alternate signal stack, so a stack overflow is one too), or
// the start-up deadline.
#pragma once

#include <chrono>
#include <filesystem>

#include "base/error.hpp"
#include "handoff/blob.hpp"
#include "proc/fd.hpp"

namespace plaxon::daemon {

/// Writes the blob to give back (the sessions of `carried`, `listener` in
/// place of the carried listener) to a staging file in `socket_dir`, then
/// installs the crash handler and starts the deadline. The sessions'
/// programs are listed for end_handed_programs, with `hangup_grace`. A failure leaves
/// nothing armed and is remembered as the reason a failed start cannot give
/// the sessions back; the deadline then ends the process instead.
Status arm_give_back(const handoff::CarriedBlob& carried, proc::UniqueFd listener,
                     const std::filesystem::path& socket_dir, std::chrono::seconds deadline,
                     std::chrono::milliseconds hangup_grace);

bool give_back_armed();

/// A start with --handoff that has not yet disarmed: armed, or holding
/// sessions it has no way to give back (its deadline then ends the process,
/// saying they are lost).
bool holding_handed_sessions();

/// Gives every session back, saying that this build did not start because
/// of `why`; returns only when that cannot be done, with the reason.
Error give_back_now(const Error& why);

/// For a process that ends holding handed sessions with no way back (a
/// give-back that could not run, or none armed): hangs every program of
/// them up, kills those still running after the grace and reaps them,
/// bounded. Once; nothing after a disarm. Async-signal-safe.
void end_handed_programs();

/// From here on the sessions are this image's: the handler, the deadline
/// and the prepared blob are gone. When a give-back has begun on another
/// thread it never returns (that thread's exec ends this one).
void disarm_give_back();

}  // namespace plaxon::daemon
