/*
 * Tests a heap that operator new draws from while a LastingScope is alive, and that
 * lasting_alloc_zeroed and lasting_free use directly. The first test checks which blocks come from
 * it, by size and scope. The others check that a freed block is reused across threads and zeroed
 * again, and that blocks live at the same time never overlap. Blocks outlive the scope they were
 * made in, and may be freed on a different thread.
 */
#include "base/lasting_heap.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace plaxon::base {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kRouted = false;  // the sanitizer's operator new stays
#else
constexpr bool kRouted = true;
#endif

TEST(LastingHeap, ScopedSmallBlocksComeFromItAlignedAndOthersDoNot) {
  if (!kRouted) GTEST_SKIP() << "operator new is the sanitizer's";
  struct Case {
    std::size_t size;
    bool in_scope;
    bool lasting;
  };
  // Sizes sit on both sides of a limit: kLastingMaxBlock still comes from this heap, one byte more
  // does not, even in scope. The last two rows show that a small size alone is not enough without
  // a scope.
  const Case cases[] = {
      {1, true, true},      {16, true, true},    {17, true, true},     {256, true, true},
      {257, true, true},    {3200, true, true},  {kLastingMaxBlock, true, true},
      {kLastingMaxBlock + 1, true, false},       {64, false, false},   {3200, false, false},
  };
  for (const Case& c : cases) {
    std::unique_ptr<char[]> block;
    if (c.in_scope) {
      const LastingScope outer;
      const LastingScope inner;  // nested scopes count
      block.reset(new char[c.size]);
    } else {
      block.reset(new char[c.size]);
    }
    // Both scopes have ended by now, so this also shows that a block keeps its origin; the
    // unique_ptr then deletes it outside any scope.
    EXPECT_EQ(in_lasting_heap(block.get()), c.lasting) << c.size;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block.get()) % 16, 0u) << c.size;
    std::memset(block.get(), 0x5a, c.size);  // the whole block is usable
  }
  {
    const LastingScope scope;
  }
  const std::unique_ptr<int> after(new int(1));  // the scope has ended
  EXPECT_FALSE(in_lasting_heap(after.get()));
}

TEST(LastingHeap, BlockFreedOnAnotherThreadServesTheNextOfItsSize) {
  const LastingScope scope;
  void* first = lasting_alloc_zeroed(100);
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(in_lasting_heap(first));
  // Dirties the block, so that the zero check below can only pass if reuse clears it.
  std::memset(first, 0xff, 100);
  std::thread([first] { lasting_free(first); }).join();
  // The same class (97 to 112 bytes) takes it back, zeroed again.
  auto* again = static_cast<unsigned char*>(lasting_alloc_zeroed(112));
  EXPECT_EQ(again, first);
  for (int i = 0; i < 112; ++i) ASSERT_EQ(again[i], 0) << i;
  // The block in again is still live, so this request of the same class must get different memory.
  void* other = lasting_alloc_zeroed(100);
  EXPECT_NE(other, first);
  lasting_free(again);
  lasting_free(other);
}

TEST(LastingHeap, ManyThreadsAllocatingAndFreeingKeepBlocksApart) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  std::vector<std::thread> threads;
  // Sized before the threads start and not resized after, so each thread can fill its own made[t]
  // without a lock.
  std::vector<std::vector<std::uint32_t*>> made(kThreads);
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      const LastingScope scope;
      for (int i = 0; i < kBlocks; ++i) {
        auto* p = static_cast<std::uint32_t*>(lasting_alloc_zeroed(sizeof(std::uint32_t) * (1 + i % 40)));
        ASSERT_NE(p, nullptr);
        // A stamp unique to thread and block: t = 2, i = 5 gives 4005. If two live blocks
        // overlapped at their start, one stamp would overwrite the other and show up twice below.
        p[0] = static_cast<std::uint32_t>(t * kBlocks + i);
        made[t].push_back(p);
        if (i % 3 == 0) {  // some go back at once, to be reused by any thread
          lasting_free(made[t].back());
          made[t].pop_back();
        }
      }
    });
  for (auto& th : threads) th.join();
  std::vector<bool> seen(kThreads * kBlocks);
  for (const auto& list : made)
    for (std::uint32_t* p : list) {
      ASSERT_LT(p[0], seen.size());
      EXPECT_FALSE(seen[p[0]]) << "two live blocks share memory";
      seen[p[0]] = true;
      lasting_free(p);
    }
}

}  // namespace
}  // namespace plaxon::base
