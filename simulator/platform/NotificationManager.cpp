/*
 * Turns rewrites of device record files into state-change callbacks by combining inotify events
 * with the last state known for each device. The first registration opens the descriptors, takes a
 * baseline of the existing devices and starts the watcher thread; from then on the thread reads
 * events, and check() compares the record with the baseline and queues the handlers. The State is
 * shared by the manager and the thread, and its lock covers the handler table and the remembered
 * states once the thread runs.
 */
#include "platform/NotificationManager.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace simplat {

namespace fs = std::filesystem;

struct NotificationManager::State {
  std::string setPath;
  std::optional<std::string> udid;
  std::mutex lock;
  std::uint64_t nextHandle = 1;
  std::map<std::uint64_t, std::pair<QueuePtr, NotificationHandler>> handlers;
  std::map<std::string, std::uint64_t> lastStates;
  std::map<int, std::string> watches;  // watch descriptor -> udid ("" for the set)
  int inotifyFd = -1;
  int stopFd = -1;
  std::thread thread;

  bool wanted(const std::string& name) const { return !udid || *udid == name; }

  void watchDevice(const std::string& name) {
    if (!wanted(name)) return;
    int wd = ::inotify_add_watch(inotifyFd, (setPath + "/" + name).c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
    if (wd >= 0) watches[wd] = name;
  }

  std::optional<std::uint64_t> readState(const std::string& name) const {
    auto record = DeviceDirectory(setPath, name).record();
    if (!record) return std::nullopt;
    return record->state;
  }

  void snapshot() {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(setPath, error)) {
      auto name = entry.path().filename().string();
      if (!entry.is_directory(error) || !wanted(name)) continue;
      // The watch goes on before the record is read, so a rewrite that falls between the two still
      // raises an event.
      watchDevice(name);
      if (auto s = readState(name)) lastStates[name] = *s;
    }
  }

  void check(const std::string& name) {
    auto current = readState(name);
    if (!current) return;
    std::vector<std::pair<QueuePtr, NotificationHandler>> targets;
    std::uint64_t old;
    {
      std::lock_guard guard(lock);
      auto found = lastStates.find(name);
      if (found != lastStates.end() && found->second == *current) return;
      // A device first seen here has no earlier state, so old equals new: first read at 3 it
      // reports 3 and 3, and a later rewrite to 1 reports new 1, old 3.
      old = found == lastStates.end() ? *current : found->second;
      lastStates[name] = *current;
      // The entries are copied so that the queues are called without the lock; a handler
      // unregistered after this copy still gets this one notification.
      for (const auto& [handle, entry] : handlers) targets.push_back(entry);
    }
    NotificationPayload payload{{"notification", std::string("device_state")},
                                {"device", SimDevice::make(setPath, name)},
                                {"new_state", *current},
                                {"old_state", old}};
    for (auto& [queue, handler] : targets) {
      queue->async([handler, payload] { handler(payload); });
    }
  }

  void run() {
    alignas(inotify_event) char buffer[8192];
    for (;;) {
      pollfd fds[2] = {{inotifyFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      auto n = ::read(inotifyFd, buffer, sizeof buffer);
      if (n <= 0) continue;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        // Records vary in length because the padded name follows the header, so the step has to
        // include len.
        p += sizeof(inotify_event) + event->len;
        std::string name = event->len ? event->name : "";
        auto owner = watches.find(event->wd);
        if (owner == watches.end()) continue;
        if (owner->second.empty()) {
          if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && (event->mask & IN_ISDIR) && wanted(name)) {
            // The record may have been written before this watch existed and then raises no event,
            // so it is checked once right away.
            watchDevice(name);
            check(name);
          }
        } else if (name == "device.json") {
          check(owner->second);
        }
      }
    }
  }
};

NotificationManager::NotificationManager(std::string setPath, std::optional<std::string> udid)
    : state_(std::make_shared<State>()) {
  state_->setPath = std::move(setPath);
  state_->udid = std::move(udid);
}

NotificationManager::~NotificationManager() {
  if (!state_->thread.joinable()) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(state_->stopFd, &one, sizeof one);
  // A thread cannot join itself, which matters when the manager is released on the watcher thread.
  if (state_->thread.get_id() == std::this_thread::get_id()) {
    state_->thread.detach();
  } else {
    state_->thread.join();
  }
  ::close(state_->inotifyFd);
  ::close(state_->stopFd);
}

std::uint64_t NotificationManager::registerNotificationHandlerOnQueue(QueuePtr queue, NotificationHandler handler) {
  std::lock_guard guard(state_->lock);
  if (!state_->thread.joinable()) {
    state_->inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    state_->stopFd = ::eventfd(0, EFD_CLOEXEC);
    int wd = ::inotify_add_watch(state_->inotifyFd, state_->setPath.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR);
    if (wd >= 0) state_->watches[wd] = "";
    state_->snapshot();
    // The thread starts last, since it uses watches without the lock, and its own reference keeps
    // the State alive after the manager has gone.
    state_->thread = std::thread([state = state_] { state->run(); });
  }
  auto handle = state_->nextHandle++;
  state_->handlers[handle] = {std::move(queue), std::move(handler)};
  return handle;
}

bool NotificationManager::unregisterNotificationHandler(std::uint64_t handle, ErrorPtr* error) {
  std::lock_guard guard(state_->lock);
  if (state_->handlers.erase(handle) == 1) return true;
  if (error) *error = std::make_shared<PlatformError>(PlatformError{simErrorDomain, 1, "No handler registered"});
  return false;
}

}  // namespace simplat
