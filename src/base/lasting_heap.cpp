/*
 * Serves small blocks from one reserved region cut into runs, each run given to one size class,
 * and outside sanitizer builds routes the global operator new and delete through it. Allocating
 * looks at the thread's scope depth, while freeing looks at the address alone, so a block may be
 * freed on another thread or outside a scope. When the region cannot serve a request, malloc does.
 * A class's lock is taken before the heap's, which is needed only to start a new run; keep that
 * order.
 */
#include "base/lasting_heap.hpp"

#include <sys/mman.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace plaxon::base {
namespace {

// Address space reserved once; only the pages handed out are ever touched.
constexpr std::size_t kRegionBytes = std::size_t{1} << 30;
// Each size class takes the region a run at a time and cuts blocks from it
// as they are asked for.
constexpr std::size_t kRunBytes = 64 * 1024;
constexpr std::size_t kRuns = kRegionBytes / kRunBytes;

// Multiples of 16 (operator new's alignment), closer together where
// records are common; 3328 holds a 200-column row.
constexpr std::array<std::uint16_t, 34> kClassBytes = {
    16,  32,  48,  64,  80,  96,  112, 128,  144,  160,  176,  192,  208,  224,  240,  256,  320,
    384, 448, 512, 640, 768, 896, 1024, 1280, 1536, 1792, 2048, 2560, 3072, 3328, 3584, 3840, 4096};
constexpr std::size_t kClasses = kClassBytes.size();
static_assert(kClassBytes[kClasses - 1] == kLastingMaxBlock);

// Index of the smallest class that holds `size`: 17 gives (17 - 1) / 16 = 1, the 32-byte class,
// and 300 starts the search at index 16 and stops there, at 320. A size above kLastingMaxBlock
// would run off the table, so callers check it first.
std::size_t class_of(std::size_t size) {
  if (size <= 256) return size == 0 ? 0 : (size - 1) / 16;
  std::size_t c = 16;
  while (kClassBytes[c] < size) ++c;
  return c;
}

// The link lies in the freed block itself, so free lists cost no memory; the smallest class, 16
// bytes, has room for it.
struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  std::mutex mutex;
  FreeBlock* free = nullptr;
  char* next = nullptr;  // uncut part of the class's newest run
  char* end = nullptr;
};

struct Heap {
  std::mutex mutex;
  std::atomic<char*> base{nullptr};
  bool unavailable = false;
  std::size_t runs_used = 0;
  std::array<SizeClass, kClasses> classes{};
  // The class each run was given to, fixed before its first block is handed out. Blocks carry no
  // header, so this is how give_back learns their class.
  std::array<std::uint8_t, kRuns> run_class{};
};

// Initialised at compile time, because operator new may be called before any dynamic initialiser
// has run.
constinit Heap the_heap;

Heap& heap() { return the_heap; }

// Counts nested scopes, so leaving an inner one does not end the outer one.
thread_local int scope_depth = 0;

// Under the lock.
char* reserve(Heap& h) {
  if (char* b = h.base.load(std::memory_order_relaxed)) return b;
  if (h.unavailable) return nullptr;
  void* p = ::mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    // A failed reservation is remembered and not tried again; from then on allocations fall
    // through to malloc.
    h.unavailable = true;
    return nullptr;
  }
  // Pairs with the acquire load in in_lasting_heap, which takes no lock.
  h.base.store(static_cast<char*>(p), std::memory_order_release);
  return static_cast<char*>(p);
}

void* take(std::size_t size) {
  Heap& h = heap();
  const std::size_t c = class_of(size);
  SizeClass& sc = h.classes[c];
  std::lock_guard lock(sc.mutex);
  if (FreeBlock* b = sc.free) {
    sc.free = b->next;
    return b;
  }
  const std::size_t block = kClassBytes[c];
  // The end of a run too short for another block stays unused: a run of 3328-byte blocks holds 19
  // and leaves 2304 bytes.
  if (sc.next == nullptr || static_cast<std::size_t>(sc.end - sc.next) < block) {
    std::lock_guard runs(h.mutex);
    char* base = reserve(h);
    if (!base || h.runs_used == kRuns) return nullptr;
    h.run_class[h.runs_used] = static_cast<std::uint8_t>(c);
    sc.next = base + h.runs_used * kRunBytes;
    sc.end = sc.next + kRunBytes;
    ++h.runs_used;
  }
  void* out = sc.next;
  sc.next += block;
  return out;
}

void give_back(void* p) {
  Heap& h = heap();
  const auto offset = static_cast<std::size_t>(static_cast<char*>(p) - h.base.load(std::memory_order_relaxed));
  SizeClass& sc = h.classes[h.run_class[offset / kRunBytes]];
  std::lock_guard lock(sc.mutex);
  auto* b = static_cast<FreeBlock*>(p);
  b->next = sc.free;
  sc.free = b;
}

void* allocate(std::size_t size) {
  if (scope_depth > 0 && size <= kLastingMaxBlock)
    if (void* p = take(size)) return p;
  // malloc(0) may return null, which new_or_throw would take for a lack of memory.
  return std::malloc(size == 0 ? 1 : size);
}

void release(void* p) {
  if (!p) return;
  if (in_lasting_heap(p))
    give_back(p);
  else
    std::free(p);
}

void* new_or_throw(std::size_t size) {
  // A handler that returns may have freed something, so the allocation is tried again; the loop
  // ends with a block, an exception or no handler left.
  for (;;) {
    if (void* p = allocate(size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (!handler) throw std::bad_alloc();
    handler();
  }
}

void* new_or_null(std::size_t size) noexcept {
  try {
    return new_or_throw(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

LastingScope::LastingScope() { ++scope_depth; }
LastingScope::~LastingScope() { --scope_depth; }

bool in_lasting_heap(const void* p) {
  const char* base = heap().base.load(std::memory_order_acquire);
  const auto* c = static_cast<const char*>(p);
  return base != nullptr && c >= base && c < base + kRegionBytes;
}

void* lasting_alloc_zeroed(std::size_t size) {
  void* p = new_or_null(size);
  if (p) std::memset(p, 0, size);
  return p;
}

void lasting_free(void* p) { release(p); }

}  // namespace plaxon::base

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The replaceable allocation functions route through the lasting heap; the
// aligned forms stay the library's (they never come from it).
void* operator new(std::size_t size) { return plaxon::base::new_or_throw(size); }
void* operator new[](std::size_t size) { return plaxon::base::new_or_throw(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return plaxon::base::new_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return plaxon::base::new_or_null(size); }
void operator delete(void* p) noexcept { plaxon::base::release(p); }
void operator delete[](void* p) noexcept { plaxon::base::release(p); }
void operator delete(void* p, std::size_t) noexcept { plaxon::base::release(p); }
void operator delete[](void* p, std::size_t) noexcept { plaxon::base::release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { plaxon::base::release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { plaxon::base::release(p); }
#endif
