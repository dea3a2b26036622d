// Thread starts: a start with no room for the thread's stack is an Error in
// the words of a shortage, never an exception, and the caller keeps a body
// it passed by name (to run it in place).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/thread_start.hpp"

namespace plaxon {
namespace {

// The reserved address space, in bytes.
rlim_t address_space() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

// Room for a little more memory, not for a thread's stack (8 MiB).
void leave_no_room_for_a_stack() {
  const rlimit limit{address_space() + (1 << 20), RLIM_INFINITY};
  if (::setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(2);
}

bool says_no_thread(const Error& error) { return error.to_string().starts_with("could not start a thread: "); }

class ThreadStart : public testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set under them";
#endif
  }
};

TEST_F(ThreadStart, AStartedThreadRunsItsBody) {
  std::atomic<int> ran{0};
  auto thread = start_thread([&] { ran = 1; });
  ASSERT_TRUE(thread) << thread.error().to_string();
  thread->join();
  EXPECT_EQ(ran.load(), 1);
}

TEST_F(ThreadStart, WithoutRoomForAStackEveryStartIsAnErrorAndTheBodyStaysTheCallers) {
  EXPECT_EXIT(
      {
        leave_no_room_for_a_stack();
        int ran = 0;
        auto body = [&ran] { ++ran; };
        auto joinable = start_thread(body);
        auto jthread = start_thread<std::jthread>(body);
        const Status detached = start_detached(body);
        auto sized = start_thread_with_stack(
            8 << 20, [](void*) -> void* { return nullptr; }, nullptr);
        if (joinable || jthread || detached || sized) std::_Exit(3);
        if (!says_no_thread(joinable.error()) || !says_no_thread(jthread.error()) ||
            !says_no_thread(detached.error()) || !says_no_thread(sized.error()))
          std::_Exit(4);
        body();  // in place, as a caller without a thread does
        std::_Exit(ran == 1 ? 0 : 5);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace plaxon
