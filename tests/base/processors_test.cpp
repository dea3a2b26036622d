/*
 * Checks how many processors the program believes it may use, from the text of a cpu.max quota and
 * from the calling thread's affinity mask.
 */
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>

#include "base/processors.hpp"

namespace plaxon {
namespace {

TEST(Processors, CpuMaxQuotaIsRoundedUpToWholeProcessors) {
  // Quota over period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 50000 / 100000 gives
  // 1. No limit, a zero quota, a missing period and unreadable text all give nullopt.
  const std::pair<const char*, std::optional<unsigned>> cases[] = {
      {"max 100000\n", std::nullopt}, {"100000 100000\n", 1u},      {"150000 100000\n", 2u},
      {"50000 100000", 1u},           {"0 100000\n", std::nullopt}, {"x 100000\n", std::nullopt},
      {"100000\n", std::nullopt},     {"", std::nullopt},           {"800000 100000\n", 8u},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(cpu_max_processors(text), want) << text;
}

TEST(Processors, CountsOnlyTheCpusThisThreadMayRunOn) {
  EXPECT_GE(processors(), 1u);
  // On a thread of its own, so the test's other threads keep their mask.
  std::thread([] {
    cpu_set_t mine;
    ASSERT_EQ(::sched_getaffinity(0, sizeof mine, &mine), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
      if (CPU_ISSET(cpu, &mine)) {
        // Takes the first CPU already allowed, since CPU 0 may be outside the mask.
        CPU_SET(cpu, &one);
        break;
      }
    ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
    EXPECT_EQ(processors(), 1u);
  }).join();
}

}  // namespace
}  // namespace plaxon
