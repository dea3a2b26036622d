#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "session/model/stack.hpp"

namespace plaxon::session::model {
namespace {

bool resident(std::uintptr_t at) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  unsigned char in = 0;
  void* start = reinterpret_cast<void*>(at & ~(page - 1));
  EXPECT_EQ(::mincore(start, 1, &in), 0);
  return (in & 1) != 0;
}

// Writes 64 KiB of a frame below the caller; returns the lowest address.
[[gnu::noinline]] std::uintptr_t touch_deep() {
  volatile char deep[64 * 1024];
  for (std::size_t i = 0; i < sizeof deep; i += 512) deep[i] = 1;
  return reinterpret_cast<std::uintptr_t>(&deep[0]);
}

TEST(ModelStack, PagesBelowTheCallerGoBackAndItsOwnFramesStay) {
#ifndef __GLIBC__
  GTEST_SKIP() << "the stack's bounds are looked up through glibc";
#endif
  std::thread([] {
    volatile char mine[256];
    for (auto& c : mine) c = 7;
    const std::uintptr_t deep = touch_deep();
    ASSERT_TRUE(resident(deep));
    release_unused_stack();
    EXPECT_FALSE(resident(deep));
    EXPECT_TRUE(resident(reinterpret_cast<std::uintptr_t>(&mine[0])));
    for (char c : mine) ASSERT_EQ(c, 7);
    // Released pages come back zeroed when the stack grows into them again.
    touch_deep();
    release_unused_stack();
  }).join();
}

}  // namespace
}  // namespace plaxon::session::model
