// A disk under heavy load, for the end-to-end tests: preloaded into a
// program (LD_PRELOAD), it makes every fsync of a regular file wait
// PLAXON_SLOW_FSYNC_MS milliseconds before it syncs. Directories and other
// descriptors sync at once.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace {

long delay_ms() {
  static const long ms = [] {
    const char* text = std::getenv("PLAXON_SLOW_FSYNC_MS");
    return text ? std::strtol(text, nullptr, 10) : 0L;
  }();
  return ms;
}

}  // namespace

extern "C" int fsync(int fd) {
  struct stat st {};
  if (delay_ms() > 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    timespec left{delay_ms() / 1000, (delay_ms() % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {}
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
