// The host readings of a process whose name looks like the rest of its stat
// record: a ")", spaces, a newline. Each reading sees the whole record.
#include <algorithm>

#include <gtest/gtest.h>

#include "QZSimulatorAX/stall/AXHostSampler.hpp"
#include "QZSimulatorAX/stall/AXStallReadings.hpp"
#include "QZSimulatorAX/translation/SimulatorAccessibilityCommands.hpp"
#include "named_thread.hpp"

namespace QZSimulatorAX {
namespace {

// Each name runs on its own thread, whose tid is then looked up through three host readings: the
// process snapshot, the start date and the list of thread CPU readings. The process's own values
// are read first and serve as the reference. A parser that took the first ")" as the end of the
// name would shift the later fields, and the parent pid and start time would no longer agree.
const char* const kNames[] = {"plain", "a) R 1 2 3", "x\ny", ")\n", "\n) Z 9 9", " (", "()) ()"};

TEST(ProcessNames, EveryHostReadingSeesTheWholeRecord) {
  auto self = AXHostSnapshot::process(::getpid());
  auto selfStart = HostProcess::startDate(::getpid());
  ASSERT_TRUE(self && selfStart);
  for (const char* name : kNames) {
    SCOPED_TRACE(::testing::PrintToString(std::string(name)));
    NamedThread thread(name);
    // Declared outside the macro so that a throwing read leaves it empty and the remaining checks
    // still run for this name.
    std::optional<AXHostProcess> process;
    EXPECT_NO_THROW(process = AXHostSnapshot::process(thread.tid()));
    EXPECT_TRUE(process);
    if (process) {
      EXPECT_EQ(process->name, name);
      EXPECT_EQ(process->ppid, self->ppid);
      EXPECT_GE(process->startMicroseconds, self->startMicroseconds);
    }

    auto start = HostProcess::startDate(thread.tid());
    EXPECT_TRUE(start);
    EXPECT_GE(start.value_or(0), *selfStart) << "a thread starts after its process, not at the boot";

    auto threads = AXThreadCPU::read(::getpid(), 4096);
    EXPECT_TRUE(std::any_of(threads.begin(), threads.end(), [&](const AXThreadCPU& t) {
      return t.id == static_cast<std::uint64_t>(thread.tid());
    })) << "the thread is among its process's threads";
  }
}

}  // namespace
}  // namespace QZSimulatorAX
