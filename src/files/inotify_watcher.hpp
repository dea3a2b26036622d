// A recursive file-system watcher over inotify. One thread per watcher
// reads the inotify descriptor and hands results to a channel: an event
// (its absolute paths, whether it was a close after writing, whether the
// kernel lost events) or an error. Directories created later are watched
// as they appear; git's object store is not watched (its churn is dropped
// anyway). Destroying the watcher stops the thread and closes the channel.
#pragma once

#include <filesystem>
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
  /// Starts watching `root` recursively; results go to `sink`.
  static Result<std::unique_ptr<InotifyWatcher>> start(const std::filesystem::path& root,
                                                       async::Sender<WatchEvent> sink);
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  struct State;

 private:
  InotifyWatcher() = default;
  std::shared_ptr<State> state_;
};

}  // namespace plaxon::files
