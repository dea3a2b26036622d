// The model thread's stack between bursts of work.
#pragma once

namespace plaxon::session::model {

/// Gives the pages of the calling thread's stack below the frames in use
/// back to the system: a burst (a snapshot, a reply posted to the session)
/// runs a few pages deeper than the thread rests, and an idle thread keeps
/// only what it rests on.
void release_unused_stack();

}  // namespace plaxon::session::model
