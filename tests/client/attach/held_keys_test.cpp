// The keys the client holds while the daemon holds back a paste: what they
// take in memory, counted at every allocation of this binary, stays within
// their bound however the terminal's reads and the daemon's takes fall.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "client/attach_link.hpp"
#include "protocol/frame_codec.hpp"

namespace {

// Live heap bytes of this binary and their peak since reset_peak().
std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n + sizeof(std::max_align_t));
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = live.fetch_add(n) + n;
  for (std::size_t seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
  return static_cast<char*>(p) + sizeof(std::max_align_t);
}

void uncounted(void* p) {
  if (!p) return;
  void* block = static_cast<char*>(p) - sizeof(std::max_align_t);
  live.fetch_sub(*static_cast<std::size_t*>(block));
  std::free(block);
}

void reset_peak() { peak.store(live.load()); }

}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace plaxon::client {
namespace {

// Slack over the bytes held: one block being filled and the blocks' own
// bookkeeping.
constexpr std::size_t kSlack = 1024 * 1024;

// Reads as the attach loop does them (8 KiB, never past the room), the
// daemon taking `taken_each` bytes a data frame at a time after each read
// (none: it takes nothing), until the bound is reached; then one more
// block-sized put_front, as a handoff gives back what the socket had not
// taken. The peak of what the held keys took stays within bound and slack.
TEST(HeldKeys, WhatTheyTakeInMemoryStaysWithinTheirBound) {
  struct Case {
    const char* name;
    std::size_t taken_every;  ///< reads between takes; 0: none taken
  };
  for (const Case c : {Case{"nothing taken", 0}, Case{"a frame taken every 16 reads", 16}}) {
    SCOPED_TRACE(c.name);
    const std::string read(8192, 'k');
    const std::size_t before = live.load();
    reset_peak();
    {
      HeldKeys held;
      std::size_t reads = 0, added = 0, sent = 0;
      while (held.room() != 0) {
        const std::size_t n = std::min(read.size(), held.room());
        held.add(std::string_view(read).substr(0, n));
        added += n;
        if (c.taken_every != 0 && ++reads % c.taken_every == 0) {
          const std::size_t piece = held.front(protocol::kMaxDataFrame).size();
          sent += piece;
          held.taken(piece);
        }
      }
      EXPECT_EQ(held.size(), HeldKeys::kMost);
      EXPECT_EQ(added - sent, HeldKeys::kMost);
      EXPECT_LE(peak.load() - before, HeldKeys::kMost + kSlack);
      {
        const std::string unsent(1024 * 1024, 'u');
        held.put_front(unsent);
        EXPECT_EQ(held.size(), HeldKeys::kMost + unsent.size());
        EXPECT_LE(peak.load() - before, HeldKeys::kMost + 2 * unsent.size() + kSlack);
      }
      // Everything comes out in order, and the memory with it.
      std::size_t front_bytes = 0;
      while (!held.empty() && held.front(1)[0] == 'u') {
        const std::size_t n = held.front(protocol::kMaxDataFrame).find('k');
        const std::size_t piece = std::min(n, held.front(protocol::kMaxDataFrame).size());
        front_bytes += piece;
        held.taken(piece);
      }
      EXPECT_EQ(front_bytes, 1024u * 1024u);
      while (!held.empty()) held.taken(held.front(protocol::kMaxDataFrame).size());
      EXPECT_LE(live.load() - before, kSlack);
    }
    EXPECT_EQ(live.load(), before);
  }
}

}  // namespace
}  // namespace plaxon::client
