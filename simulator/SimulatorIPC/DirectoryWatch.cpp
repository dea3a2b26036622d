/*
 * Watches one directory through a non-blocking inotify queue. The constructor registers the watch
 * and records failure in `registered_` instead of reporting it; wait() then polls the queue, or
 * just sleeps when there is no watch. Changes that arrive between two waits stay queued, so the
 * next wait() returns at once.
 */
#include "SimulatorIPC/DirectoryWatch.hpp"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace SimulatorIPC {

namespace {
constexpr unsigned maximumWait = 4294967;
constexpr std::uint32_t changes = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_MODIFY |
                                  IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;
}  // namespace

IPCDirectoryWatch::IPCDirectoryWatch(const std::string& directory) {
  queue_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (queue_ < 0) return;
  watchedDescriptor_ = ::inotify_add_watch(queue_, directory.c_str(), changes | IN_ONLYDIR);
  if (watchedDescriptor_ < 0) {
    // With the parent watched, a change to any of its entries wakes wait(), and the watch stays
    // there even if the directory appears later. A bare name such as "run" has an empty parent
    // path, hence ".".
    auto parent = std::filesystem::path(directory).parent_path();
    if (parent.empty()) parent = ".";
    watchedDescriptor_ = ::inotify_add_watch(queue_, parent.c_str(), changes | IN_ONLYDIR);
  }
  registered_ = watchedDescriptor_ >= 0;
}

IPCDirectoryWatch::~IPCDirectoryWatch() {
  if (queue_ >= 0) ::close(queue_);
}

bool IPCDirectoryWatch::wait(unsigned timeoutMilliseconds) {
  timeoutMilliseconds = std::min(timeoutMilliseconds, maximumWait);
  if (!registered_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMilliseconds));
    return false;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
  for (;;) {
    // The time left is worked out anew after each signal: with 1000 ms asked and a signal after
    // 300, the next poll gets about 700. It is held at zero or above because a negative time-out
    // makes poll wait forever.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd ready{queue_, POLLIN, 0};
    int n = ::poll(&ready, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    // The changes seen are consumed (cleared on read).
    alignas(inotify_event) char buffer[4096];
    // Empties the queue so that a burst of changes counts as one wake-up. The loop ends because
    // the queue is non-blocking and an empty one fails with EAGAIN.
    while (::read(queue_, buffer, sizeof buffer) > 0 || errno == EINTR) {}
    return true;
  }
}

}  // namespace SimulatorIPC
