// One process-wide watcher of the bus, started with the first registration,
// hands each post to the registrations of its name.
#include "Venmoor/platform/DarwinNotify.hpp"

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Venmoor/platform/RunLoop.hpp"
#include "platform/NotifyBus.hpp"

namespace VenmoorPlatform {

namespace {

struct DispatchRegistration {
  std::string name;
  // Borrowed. deliver() uses it only under the lock, so once cancel() has returned this
  // registration no longer touches it.
  SerialQueue* queue;
  std::function<void(int)> handler;
};

struct CenterRegistration {
  void* observer;
  DarwinNotifyCenter::Callback callback;
  std::string name;
};

// Holds both registration tables behind one mutex. Callers add and remove entries, while the
// watcher calls deliver(), which hands matching handlers to their queue or to the main run loop.
class Registrations {
 public:
  static Registrations& shared() {
    static Registrations registrations;
    return registrations;
  }

  /// The token is the caller's before the registration hears a post.
  void add(DispatchRegistration registration, int* token) {
    std::lock_guard guard(lock_);
    // Started before the entry is stored, so a throw here leaves no registration behind. A post
    // arriving meanwhile waits in deliver() for the lock.
    startWatching();
    *token = nextToken_++;
    dispatch_[*token] = std::move(registration);
  }
  bool cancel(int token) {
    std::lock_guard guard(lock_);
    return dispatch_.erase(token) > 0;
  }
  void add(CenterRegistration registration) {
    std::lock_guard guard(lock_);
    startWatching();
    // Duplicates are kept: the same observer added twice for a name is called twice per post, and
    // one removal drops both.
    center_.push_back(std::move(registration));
  }
  // A null name drops the observer's entries for every name.
  void remove(void* observer, const std::string* name) {
    std::lock_guard guard(lock_);
    std::erase_if(center_, [&](const auto& r) { return r.observer == observer && (!name || r.name == *name); });
  }
  bool registered(void* observer, DarwinNotifyCenter::Callback callback, const std::string& name) {
    std::lock_guard guard(lock_);
    for (const auto& r : center_)
      if (r.observer == observer && r.callback == callback && r.name == name) return true;
    return false;
  }

 private:
  // Must be called with lock_ held, which keeps two first registrations from each creating a
  // watcher.
  void startWatching() {
    if (watcher_) return;
    watcher_ = std::make_unique<simplat::NotifyWatcher>(simplat::NotifyBus(deviceNotifyDirectory()),
                                                        [this](const std::string& name) { deliver(name); });
  }

  // Handlers must not run inside this call: the mutex is not recursive, and a handler may itself
  // register or cancel.
  void deliver(const std::string& name) {
    std::lock_guard guard(lock_);
    for (const auto& [token, r] : dispatch_) {
      if (r.name != name) continue;
      // Copied because the entry may be cancelled before the queue gets to the block; a block
      // already queued still runs.
      auto handler = r.handler;
      r.queue->async([handler, token = token] { handler(token); });
    }
    for (const auto& r : center_) {
      if (r.name != name) continue;
      // The entry is copied and looked up again on the main loop. registered() releases the lock
      // before the callback starts, so the callback may add or remove observers.
      RunLoop::main().perform([this, r] {
        // Removed between the post and this turn of the loop: not called.
        if (registered(r.observer, r.callback, r.name)) r.callback(DarwinNotifyCenter::shared(), r.observer, r.name);
      });
    }
  }

  std::mutex lock_;
  std::map<int, DispatchRegistration> dispatch_;
  std::vector<CenterRegistration> center_;
  // Numbers count up and are not handed out again after a cancel, so a stale token cannot cancel a
  // later registration.
  int nextToken_ = 1;
  // Last, so its thread ends before the tables it delivers into go.
  std::unique_ptr<simplat::NotifyWatcher> watcher_;
};

}  // namespace

std::string deviceNotifyDirectory() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as unset, giving ./simplat/notify rather than /simplat/notify.
  return std::string(home && *home ? home : ".") + "/simplat/notify";
}

std::uint32_t notifyPost(const std::string& name) {
  try {
    simplat::NotifyBus(deviceNotifyDirectory()).post(name);
    return NOTIFY_STATUS_OK;
  } catch (const std::exception&) {
    return NOTIFY_STATUS_FAILED;
  }
}

std::uint32_t notifyRegisterDispatch(const std::string& name, int* token, SerialQueue* queue,
                                     std::function<void(int)> handler) {
  // Checked before anything is registered, so a refused call leaves the token unwritten.
  if (!token || !queue || !handler) return NOTIFY_STATUS_FAILED;
  Registrations::shared().add(DispatchRegistration{name, queue, std::move(handler)}, token);
  return NOTIFY_STATUS_OK;
}

std::uint32_t notifyCancel(int token) {
  // Cancelling the same token a second time finds no entry and gives NOTIFY_STATUS_INVALID_TOKEN.
  return Registrations::shared().cancel(token) ? NOTIFY_STATUS_OK : NOTIFY_STATUS_INVALID_TOKEN;
}

DarwinNotifyCenter* DarwinNotifyCenter::shared() {
  static DarwinNotifyCenter center;
  return &center;
}

void DarwinNotifyCenter::addObserver(void* observer, Callback callback, const std::string& name) {
  Registrations::shared().add(CenterRegistration{observer, callback, name});
}

void DarwinNotifyCenter::removeObserver(void* observer, const std::string& name) {
  Registrations::shared().remove(observer, &name);
}

void DarwinNotifyCenter::removeEveryObserver(void* observer) { Registrations::shared().remove(observer, nullptr); }

void DarwinNotifyCenter::postNotification(const std::string& name) { notifyPost(name); }

}  // namespace VenmoorPlatform
