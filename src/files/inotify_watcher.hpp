// A recursive file-system watcher over inotify. One thread per watcher
// reads the inotify descriptor and hands results to a channel: an event
// (its absolute paths, whether it was a close after writing, whether the
// kernel lost events) or an error. Directories created later are watched
// as they appear, and what a new directory already holds when its watch is
// armed is reported with it (the directories found below it), so nothing
// written there before is lost; git's object store is not watched (its
// churn is dropped anyway). Destroying the watcher stops the thread and
// closes the channel.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/channel.hpp"
#include "base/error.hpp"

namespace plaxon::files {

struct WatchEvent {
  std::vector<std::string> paths;
  bool need_rescan = false;  ///< lost events, or a watch could not be added
  std::string error;         ///< non-empty for a watcher error
};

class InotifyWatcher {
 public:
  /// Starts watching `root` recursively; results go to `sink`. The tree is
  /// watched on the watcher's thread, which calls `armed` (when given) once
  /// every directory of it is: a walk begun after that misses no change.
  static Result<std::unique_ptr<InotifyWatcher>> start(const std::filesystem::path& root,
                                                       async::Sender<WatchEvent> sink,
                                                       std::function<void()> armed = {});
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  struct State;

 private:
  InotifyWatcher() = default;
  std::shared_ptr<State> state_;
};

}  // namespace plaxon::files
