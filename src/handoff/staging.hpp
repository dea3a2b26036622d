// The staging file of an outgoing handoff: an anonymous private file in the
// socket's directory that receives the blob and becomes the new image's
// `--handoff` descriptor. It never has a name anyone else can open.
#pragma once

#include <sys/types.h>

#include <filesystem>

#include "base/error.hpp"
#include "proc/fd.hpp"

namespace plaxon::handoff {

/// Opens the staging file in `dir`, read-write, mode 0600, close-on-exec:
/// an O_TMPFILE when the file system offers it, else "handoff.{pid}"
/// created exclusively without following links and unlinked at once.
/// Errors: a `dir` that is not there (or not a directory) inside
/// "locating the state directory"; "opening {}" / "unlinking {}" (the path)
/// inside "staging the handoff blob".
Result<proc::UniqueFd> open_staging_file(const std::filesystem::path& dir, pid_t pid);

/// Flushes the written blob to the device (context "flushing the handoff
/// blob to disk") and rewinds it to offset 0 for the reader.
Status finish_staging(int fd);

}  // namespace plaxon::handoff
