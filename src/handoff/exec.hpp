// The last step of an outgoing handoff: replacing the program image with the
// new daemon binary, which starts with `--handoff FD`.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "protocol/handoff_records.hpp"

namespace plaxon::handoff {

/// The new image's arguments: `own` (this process's arguments after the
/// program name) without any "--handoff" and the argument after it, and
/// without any "--handoff=…"; then "--handoff" and `fd`.
std::vector<std::string> handoff_arguments(std::span<const std::string> own, int fd);

/// Marks every descriptor from 3 on close-on-exec except those of `keep`,
/// whose flags stay as they are: with close_range where the kernel has it,
/// else one descriptor at a time up to the descriptor limit.
/// Async-signal-safe.
void mark_others_cloexec(std::span<const int> keep);

/// Marks every descriptor except 0-2 and `keep` close-on-exec, then
/// replaces the program with `target` and `args` (argv[0] is `target`),
/// environment inherited; the signals are the caller's to set. Returns only
/// on failure; error "exec {}" (the target).
Status exec_handoff(const std::string& target, std::span<const std::string> args, std::span<const int> keep);

/// Opens this process's own program with O_PATH and without close-on-exec,
/// so that it can be run again from the next image.
Result<int> open_own_image();

/// Every resource limit of this process, soft and hard.
std::vector<protocol::CarriedLimit> own_limits();

/// This process's arguments after the program name.
std::vector<std::string> own_arguments();

}  // namespace plaxon::handoff
