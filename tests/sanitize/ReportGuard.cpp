// Linked into every program and test of a sanitizer build: a report that
// has begun is written whole before the process ends. Another thread may end
// the process (returning from main, a stop handler's exit) while the
// reporting thread still symbolizes its stack; the program's last
// destructor then waits, and the reporting thread ends the process itself
// once the report is out (abort_on_error, or the sanitizer's exit code).
// A process that returns from main waits in LeakSanitizer's check at exit
// as well (it takes the lock the report holds); one that calls _exit runs
// neither destructors nor the check, so _exit waits too. The report's first
// line is written just before the hook runs.
#include <unistd.h>

#include <atomic>

namespace {
std::atomic<bool> reporting{false};
}  // namespace

/// Called by AddressSanitizer as a report begins.
extern "C" void __asan_on_error() { reporting.store(true); }

__attribute__((destructor)) static void waitForReportInProgress() {
  while (reporting.load()) ::pause();
}

extern "C" [[noreturn]] void __real__exit(int code);

/// The program's own calls of _exit (linked with --wrap=_exit) wait too:
/// _exit runs no destructor.
extern "C" [[noreturn]] void __wrap__exit(int code) {
  while (reporting.load()) ::pause();
  __real__exit(code);
}
