// The blocking side of a session's agent status: a small worker pool for the
// foreground and stall probes (never run on a session's strand), and the git
// digest the stall probe compares.
#pragma once

#include <functional>
#include <string>

namespace plaxon::session {

/// Runs `work` on the status probes' worker pool.
void post_status_work(std::function<void()> work);

/// "git rev-parse HEAD" and "git status --porcelain" of `directory`, run
/// with a time limit and without taking git's optional locks; their exit
/// statuses and the hashes of what they printed (or why they failed) are
/// the digest.
std::string git_state_digest(const std::string& directory);

}  // namespace plaxon::session
