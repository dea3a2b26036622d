// report_probe FAULT ENDING: a program in which one thread commits FAULT
// (asan: a read after free, ubsan: a signed overflow, tsan: a data race)
// while the main thread ends the process (ENDING: _exit, or exit) as soon as
// the report's headline is in the report file, which its sanitizer's options
// name (log_path with log_exe_name). What the report check is tried on.
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace {

struct Fault {
  const char* name;
  const char* variable;  ///< its sanitizer's options
  const char* headline;
};

constexpr Fault kFaults[] = {
    {"asan", "ASAN_OPTIONS", "ERROR: AddressSanitizer: heap-use-after-free"},
    {"ubsan", "UBSAN_OPTIONS", "runtime error: signed integer overflow"},
    {"tsan", "TSAN_OPTIONS", "WARNING: ThreadSanitizer: data race"},
};

long* volatile freed;
volatile int largest = 2147483647;
long shared;
std::atomic<int> written{0};
volatile long sink;

__attribute__((noinline)) long readAfterFree() { return freed[1]; }
__attribute__((noinline)) int overflowAdd(int value) { return value + largest; }
__attribute__((noinline)) void writeShared() { shared = 1; }
__attribute__((noinline)) long readShared() { return shared; }

void commit(const std::string& fault) {
  if (fault == "asan") {
    freed = new long[4];
    delete[] freed;
    sink = readAfterFree();
  } else if (fault == "ubsan") {
    sink = overflowAdd(1);
  } else if (fault == "tsan") {
    // The relaxed flag orders nothing for ThreadSanitizer: the read races the write.
    std::thread writer([] {
      writeShared();
      written.store(1, std::memory_order_relaxed);
    });
    while (written.load(std::memory_order_relaxed) == 0) {}
    sink = readShared();
    writer.join();
  }
  for (;;) ::pause();  // a fault this build does not catch: the main thread never ends
}

/// The log path in `variable`'s options, or empty.
std::string logPath(const char* variable) {
  const char* value = std::getenv(variable);
  std::string options = value ? value : "";
  auto at = options.find("log_path=");
  if (at == std::string::npos) return "";
  at += std::strlen("log_path=");
  return options.substr(at, options.find(':', at) - at);
}

/// Waits until a report file of this process under `path` holds `headline`.
void waitForHeadline(const std::string& path, const std::string& headline) {
  namespace fs = std::filesystem;
  auto directory = fs::path(path).parent_path();
  auto prefix = fs::path(path).filename().string() + ".";
  auto suffix = "." + std::to_string(::getpid());
  int watch = ::inotify_init1(IN_CLOEXEC);
  ::inotify_add_watch(watch, directory.c_str(), IN_CREATE | IN_MODIFY);
  for (;;) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) {
      auto name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0 || name.size() < suffix.size() ||
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      std::ifstream in(entry.path());
      std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (text.find(headline) != std::string::npos) return;
    }
    char events[4096];
    [[maybe_unused]] auto n = ::read(watch, events, sizeof events);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string name = argv[1], ending = argv[2];
  const Fault* fault = nullptr;
  for (const auto& f : kFaults)
    if (name == f.name) fault = &f;
  if (!fault || (ending != "_exit" && ending != "exit")) return 2;
  auto path = logPath(fault->variable);
  if (path.empty()) return 2;
  std::thread([name] { commit(name); }).detach();
  waitForHeadline(path, fault->headline);
  if (ending == "_exit") ::_exit(0);
  std::exit(0);
}
