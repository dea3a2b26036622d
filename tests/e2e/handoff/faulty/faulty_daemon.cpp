// plaxond with the faults a test injects through the handoff's interface:
// PLAXOND_TEST_FAIL_AFTER_CARRY (milliseconds) makes every outgoing handoff
// fail that long after the carry, PLAXOND_TEST_FAIL_START set makes every
// start with --handoff fail before it takes a session over, and
// PLAXOND_TEST_CRASH_START ("segv" or "abort") makes it crash there. The
// shipped daemon reads none of them.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string_view>

#include "daemon/handoff_out.hpp"
#include "daemon/main.hpp"

int main(int argc, char** argv) {
  plaxon::daemon::HandoffFaults faults;
  if (const char* after = std::getenv("PLAXOND_TEST_FAIL_AFTER_CARRY"))
    faults.fail_after_carry = std::chrono::milliseconds(std::atoi(after));
  faults.fail_start = std::getenv("PLAXOND_TEST_FAIL_START") != nullptr;
  if (const char* crash = std::getenv("PLAXOND_TEST_CRASH_START")) {
    if (std::string_view(crash) == "abort")
      faults.crash_start = [] { std::abort(); };
    else
      faults.crash_start = [] { ::raise(SIGSEGV); };
  }
  plaxon::daemon::inject_handoff_faults(faults);
  return plaxon::daemon::daemon_main(argc, argv);
}
