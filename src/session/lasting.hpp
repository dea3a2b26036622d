// A thread of its own for making what a session keeps for its life.
#pragma once

#include <functional>

namespace plaxon::session {

/// Runs `make` on a thread kept for it (in place when that thread cannot be
/// started) and returns once it has run; what it throws is thrown here.
/// The allocator serves each thread from its arena, so what a session keeps
/// is then made beside the records of the sessions before it, away from
/// the buffers that its creation and its client's attach make and free
/// around it on the pool's threads: those would leave holes between lasting
/// records that the heap cannot return to the system.
void make_lasting(const std::function<void()>& make);

}  // namespace plaxon::session
