// Linked into every program and test of an AddressSanitizer build: a report
// (AddressSanitizer's or UBSan's) that has begun is written whole, its stack
// included, before the process ends. Another thread may end
// the process (returning from main, a stop handler's exit) while the
// reporting thread still symbolizes its stack; the program's last
// destructor then waits, and the reporting thread ends the process itself
// once the report is out (abort_on_error, or the sanitizer's exit code).
// A process that returns from main waits in LeakSanitizer's check at exit
// as well (it takes the lock the report holds); one that calls _exit runs
// neither destructors nor the check, so _exit waits too. UBSan's runtime is
// a library of its own whose reports LeakSanitizer does not wait for: its
// hook marks a report too. AddressSanitizer's first line is written just
// before its hook runs; UBSan's hook runs before the report's first line.
// Both reports are fatal in these builds (-fno-sanitize-recover), so the
// mark is never taken back. ThreadSanitizer needs no guard: its own _exit
// and exit wait for a report in progress (its finalizer takes the report
// lock) and then the reporting thread ends the process.
// Beside AddressSanitizer's runtime (GCC's, each runtime a library with a
// report file of its own), UBSan's does not take the log path of
// UBSAN_OPTIONS: its reports would go to stderr (where a program's output is
// often discarded) and name no program. The guard gives UBSan's runtime its
// path as the process starts.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::atomic<bool> reporting{false};

/// The log path in `variable`'s options, or empty.
std::string logPath(const char* variable) {
  const char* value = std::getenv(variable);
  std::string options = value ? value : "";
  auto at = options.find("log_path=");
  while (at != std::string::npos && at > 0 && options[at - 1] != ':' && options[at - 1] != ' ')
    at = options.find("log_path=", at + 1);
  if (at == std::string::npos) return "";
  at += std::strlen("log_path=");
  return options.substr(at, options.find_first_of(": ", at) - at);
}

/// First of the program's constructors: the options are as the program was given them.
__attribute__((constructor(101))) void giveUBSanItsReportPath() {
  void* ubsan = ::dlopen("libubsan.so.1", RTLD_NOLOAD | RTLD_LAZY);
  if (!ubsan) return;
  auto setPath = reinterpret_cast<void (*)(const char*)>(::dlsym(ubsan, "__sanitizer_set_report_path"));
  auto path = logPath("UBSAN_OPTIONS");
  if (setPath && !path.empty()) setPath(path.c_str());
  ::dlclose(ubsan);
}

}  // namespace

/// Called by AddressSanitizer as a report begins.
extern "C" void __asan_on_error() { reporting.store(true); }

/// Called by UBSan as a report begins, before its stack is symbolized.
extern "C" void __ubsan_on_report() { reporting.store(true); }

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
