// Whether the end-to-end tests can bound the daemon's memory in this build.
#pragma once

namespace plaxon::e2e {

/// Under ThreadSanitizer most of a process's memory is the sanitizer's own
/// (shadow memory beside every block, and its allocator keeps what is
/// freed): bounds on the daemon's resident memory hold in the other builds
/// only. What the tests check besides memory still runs.
inline constexpr bool kMemoryBoundsHold =
#if defined(__SANITIZE_THREAD__)
    false;
#else
    true;
#endif

}  // namespace plaxon::e2e
