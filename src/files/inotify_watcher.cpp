/*
 * Watches a directory tree through one inotify descriptor and turns kernel events into WatchEvents
 * on a channel. start creates the descriptors and launches a thread that first arms the whole tree
 * with add_tree and then stays in run, which waits for events or a stop signal and passes each
 * event to handle. The map from watch descriptor to path is shared by add_tree and handle, both
 * running on that thread, so it needs no lock. The destructor signals the stop descriptor and
 * joins before the state can go away.
 */
#include "files/inotify_watcher.hpp"

#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <thread>
#include <utility>

#include <fmt/core.h>

#include "base/thread_start.hpp"
#include "files/workspace.hpp"

namespace plaxon::files {

namespace {

// IN_ONLYDIR and IN_DONT_FOLLOW make the kernel refuse a name that has since become a file or a
// symbolic link, so the walk cannot leave the tree through a link.
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

std::string join(const std::string& dir, std::string_view name) {
  if (name.empty()) return dir;
  return dir == "/" ? fmt::format("/{}", name) : fmt::format("{}/{}", dir, name);
}

// Below a version-control directory, its object store is left unwatched.
bool skip_dir(const std::string& parent, std::string_view name) {
  return name == "objects" && (parent.ends_with("/.git") || parent.ends_with("/.hg") || parent.ends_with("/.svn"));
}

}  // namespace

struct InotifyWatcher::State {
  int fd = -1;
  int stop_fd = -1;
  std::map<int, std::string> dirs;
  async::Sender<WatchEvent> sink;
  std::thread thread;
  bool overflowed_watches = false;

  // Closing the inotify descriptor also drops all its watches. The thread must have been joined by
  // then, since run uses both descriptors.
  ~State() {
    if (fd >= 0) ::close(fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Adds watches to `dir` and every directory below it; false when the
  // kernel refused one for want of watches (the caller rescans). Each
  // directory found below `dir` after its watch is armed goes to `found`.
  Status add_tree(const std::string& dir, std::vector<std::string>* found = nullptr) {
    std::vector<std::string> stack{dir};
    Status result;
    while (!stack.empty()) {
      std::string d = std::move(stack.back());
      stack.pop_back();
      // The watch comes before the directory is read. An entry made earlier shows up in the
      // reading and one made later raises an event; in the reverse order, one made in between
      // would be missed.
      int wd = ::inotify_add_watch(fd, d.c_str(), kMask);
      if (wd < 0) {
        const int err = errno;
        // The directory vanished, was replaced or may not be read; that is normal in a live tree
        // and not reported.
        if (err == ENOENT || err == ENOTDIR || err == EACCES) continue;
        // Only the first real failure is kept, and the walk goes on so that the rest of the tree
        // is still watched where possible.
        if (result) result = fail(os_error(err).context(fmt::format("watching {}", d)));
        continue;
      }
      // inotify returns the same descriptor for a directory already watched, so walking a
      // directory renamed within the tree replaces its old path here.
      dirs[wd] = d;
      DIR* stream = ::opendir(d.c_str());
      if (stream == nullptr) continue;
      while (dirent* e = ::readdir(stream)) {
        std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        bool is_dir = e->d_type == DT_DIR;
        // Some file systems do not fill in the entry type, so it has to be asked for without
        // following links.
        if (e->d_type == DT_UNKNOWN) {
          struct stat st {};
          is_dir = ::fstatat(::dirfd(stream), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        if (!is_dir || skip_dir(d, name)) continue;
        stack.push_back(join(d, name));
        if (found) found->push_back(stack.back());
      }
      ::closedir(stream);
    }
    return result;
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        sink.send(WatchEvent{{}, true, os_error(errno).to_string()});
        return;
      }
      // Checked before the inotify descriptor, so a stop takes effect even while events are still
      // pending.
      if (fds[1].revents != 0) return;
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        sink.send(WatchEvent{{}, true, os_error(errno).to_string()});
        return;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* ev = reinterpret_cast<inotify_event*>(p);
        // Records vary in size: len counts the name with its padding and is 0 when there is no
        // name.
        p += sizeof(inotify_event) + ev->len;
        handle(*ev);
      }
    }
  }

  void handle(const inotify_event& ev) {
    // An overflow record carries no valid watch descriptor, so it has to be handled before the
    // lookup, which would discard it.
    if (ev.mask & IN_Q_OVERFLOW) {
      sink.send(WatchEvent{{}, true, {}});
      return;
    }
    auto it = dirs.find(ev.wd);
    if (it == dirs.end()) return;
    // The kernel has removed this watch and sends nothing more for it, so the entry is dropped.
    if (ev.mask & IN_IGNORED) {
      dirs.erase(it);
      return;
    }
    const std::string dir = it->second;
    const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
    const std::string path = join(dir, name);
    WatchEvent out;
    out.paths.push_back(path);
    // inotify is not recursive, so a directory created or moved in needs its own watches. Its path
    // stays first in the event, followed by the directories found below it.
    if ((ev.mask & IN_ISDIR) && (ev.mask & (IN_CREATE | IN_MOVED_TO)) && !skip_dir(dir, name)) {
      if (auto added = add_tree(path, &out.paths); !added) {
        out.need_rescan = true;
        out.error = added.error().to_string();
      }
    }
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
      // The directory itself went; its parent reports the change.
      return;
    }
    sink.send(std::move(out));
  }
};

Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(const std::filesystem::path& root,
                                                              async::Sender<WatchEvent> sink,
                                                              std::function<void()> armed) {
  auto state = std::make_shared<State>();
  state->fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->fd < 0) return fail(os_error(errno).context("creating filesystem watcher"));
  state->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->stop_fd < 0) return fail(os_error(errno).context("creating filesystem watcher"));
  state->sink = std::move(sink);
  // Done on the caller's thread so that an unusable root fails start itself and not later through
  // the channel.
  if (::inotify_add_watch(state->fd, root.c_str(), kMask) < 0)
    return fail(os_error(errno).context(fmt::format("watching {}", root.string())));
  std::unique_ptr<InotifyWatcher> watcher(new InotifyWatcher());
  watcher->state_ = state;
  // The tree below the root is watched on the watcher's own thread (the
  // root's watch is added again there and keeps its descriptor).
  auto thread = start_thread([raw = state.get(), top = root.native(), armed = std::move(armed)]() mutable {
    // Runs before armed, so a failure is already sent when the caller learns that the walk is
    // over. Events raised meanwhile wait in the kernel queue until run reads them.
    if (auto added = raw->add_tree(top); !added) raw->sink.send(WatchEvent{{}, true, added.error().to_string()});
    // Moving the callback out destroys it right after the call, so what it captured is not held
    // for the thread's lifetime.
    if (armed) std::exchange(armed, {})();
    raw->run();
  });
  if (!thread) return fail(std::move(thread.error()).context("creating filesystem watcher"));
  state->thread = std::move(*thread);
  return watcher;
}

InotifyWatcher::~InotifyWatcher() {
  if (!state_) return;
  std::uint64_t one = 1;
  // The eventfd keeps its count, so a stop requested during the initial walk is seen at the first
  // poll; the join waits until then. The thread uses the state through a raw pointer, which makes
  // this join essential.
  [[maybe_unused]] ssize_t n = ::write(state_->stop_fd, &one, sizeof one);
  if (state_->thread.joinable()) state_->thread.join();
  state_->sink.reset();
}

}  // namespace plaxon::files
