// IPCDirectoryWatch: waits for a change of a directory (an entry written,
// added, removed or renamed, or the directory itself deleted, renamed or
// unmounted). A directory that cannot be watched falls back to its parent;
// when neither can, wait() only sleeps.
#pragma once

#include <string>

namespace SimulatorIPC {

class IPCDirectoryWatch {
 public:
  explicit IPCDirectoryWatch(const std::string& directory);
  ~IPCDirectoryWatch();
  IPCDirectoryWatch(const IPCDirectoryWatch&) = delete;
  IPCDirectoryWatch& operator=(const IPCDirectoryWatch&) = delete;

  /// True when a change arrived within the time (0 to 4,294,967 ms).
  bool wait(unsigned timeoutMilliseconds);

  int queue() const { return queue_; }
  bool registered() const { return registered_; }

 private:
  int watchedDescriptor_ = -1;
  int queue_ = -1;
  bool registered_ = false;
};

}  // namespace SimulatorIPC
