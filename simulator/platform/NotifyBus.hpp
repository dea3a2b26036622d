// The device's Darwin notification bus: one file per notification name
// under data/simplat/notify/, holding how often the name was posted. A post
// bumps that count under the bus's lock and replaces the file (temporary
// sibling and rename), so a watcher sees exactly one directory event per
// post. Shared by the host (observers, settings publishers) and the guest
// (both of its Darwin notification APIs).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace simplat {

class NotifyBus {
 public:
  /// The bus of the device whose data directory is `dataPath`.
  static NotifyBus forDevice(const std::string& dataPath) { return NotifyBus(dataPath + "/simplat/notify"); }
  explicit NotifyBus(std::string directory) : directory_(std::move(directory)) {}

  const std::string& directory() const { return directory_; }
  /// Posts the name. Throws std::system_error when the bus cannot be written.
  void post(const std::string& name) const;
  /// How often the name was posted (0 when never).
  std::uint64_t generation(const std::string& name) const;
  /// The bus file of a name ('%' and '/' escaped as %25 and %2F).
  std::string fileFor(const std::string& name) const;
  /// The name a bus file stands for; empty for files that are none.
  static std::string nameOf(const std::string& fileName);

 private:
  std::string directory_;
};

/// Calls `handler` with the name of every post on the bus, on a thread of
/// its own, from construction until destruction. The bus's directory is
/// created when missing.
class NotifyWatcher {
 public:
  NotifyWatcher(const NotifyBus& bus, std::function<void(const std::string& name)> handler);
  ~NotifyWatcher();
  NotifyWatcher(const NotifyWatcher&) = delete;
  NotifyWatcher& operator=(const NotifyWatcher&) = delete;
  /// False when the directory could not be watched.
  bool watching() const { return inotify_ >= 0; }

 private:
  void run();
  int inotify_ = -1;
  int wake_ = -1;
  std::function<void(const std::string&)> handler_;
  std::thread thread_;
};

}  // namespace simplat
