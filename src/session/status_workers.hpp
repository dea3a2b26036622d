// The blocking side of a session's agent status: a small worker pool for the
// foreground and stall probes (never run on a session's strand), and the git
// digest the stall probe compares.
#pragma once

#include <functional>
#include <string>

namespace plaxon::session {

/// Runs `work` on the status probes' worker pool.
void post_status_work(std::function<void()> work);

/// The git state of `directory`: what "git rev-parse HEAD" printed, trimmed,
/// then "#" and the SipHash-1-3 (keys 0) of what "git status --porcelain"
/// printed followed by one 0xFF byte, in decimal. Both run with a time
/// limit and without taking git's optional locks; a run that fails counts
/// as having printed nothing, so without git the digest never changes.
std::string git_state_digest(const std::string& directory);

}  // namespace plaxon::session
