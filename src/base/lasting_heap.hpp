// A heap for records that live as long as what they belong to (a session's
// state, its terminal's rows), apart from the allocator's arenas: made among
// the short-lived buffers of the connections that start and attach to many
// sessions at once, such records pin the pages those buffers are freed from.
// Here they pack with each other, and blocks a record frees go to the next
// record of that size; its pages are never given back to the system, so only
// what lasts, or is made again as it goes, belongs here.
#pragma once

#include <cstddef>

namespace plaxon::base {

/// While one lives on a thread, that thread's small `operator new`
/// allocations come from the lasting heap. Whatever thread frees them,
/// `operator delete` gives them back there.
class LastingScope {
 public:
  LastingScope();
  ~LastingScope();
  LastingScope(const LastingScope&) = delete;
  LastingScope& operator=(const LastingScope&) = delete;
};

/// Whether `p` was allocated from the lasting heap.
bool in_lasting_heap(const void* p);

/// Largest size the lasting heap serves; larger blocks come from malloc.
inline constexpr std::size_t kLastingMaxBlock = 4096;

/// For C allocator hooks (libvterm's): zeroed `size` bytes, inside a scope
/// from the lasting heap; nullptr when out of memory.
void* lasting_alloc_zeroed(std::size_t size);
/// Frees what lasting_alloc_zeroed returned.
void lasting_free(void* p);

}  // namespace plaxon::base
