// Reactor: a single thread in epoll_wait, woken by an eventfd when timers or
// watches change. Watches are one-shot (EPOLLONESHOT on a private dup).
#include "QZControlCore/runtime/Reactor.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "QZControlCore/runtime/ControlCoreError.hpp"

namespace QZControlCore {

using Clock = std::chrono::steady_clock;

// The mutex guards the maps and nextId. A timer has an entry in both maps, deadlines for the order
// of due times and timers for the callback, and the two are changed under one hold of the lock.
struct Reactor::State {
  int epoll = -1;
  int wake = -1;
  std::mutex mutex;
  // Starts at 1 because 0 in an epoll event marks the wake descriptor. Timers and watches draw
  // from the same counter.
  Id nextId = 1;
  std::multimap<Clock::time_point, Id> deadlines;
  std::unordered_map<Id, std::pair<Clock::time_point, std::function<void()>>> timers;
  std::unordered_map<Id, std::pair<int, std::function<void()>>> watches;  // dup fd, callback
};

Reactor& Reactor::shared() {
  static Reactor* reactor = new Reactor();  // lives for the whole process
  return *reactor;
}

Reactor::Reactor() : state_(new State) {
  state_->epoll = epoll_create1(EPOLL_CLOEXEC);
  state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state_->epoll < 0 || state_->wake < 0) throw PosixError(errno);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(state_->epoll, EPOLL_CTL_ADD, state_->wake, &ev);
  std::thread([this] {
    pthread_setname_np(pthread_self(), "qz-reactor");
    run();
  }).detach();
}

namespace {
// Makes the eventfd readable so that epoll_wait returns; several pokes add up and are cleared by
// one read.
void poke(int fd) {
  std::uint64_t one = 1;
  (void)!write(fd, &one, sizeof one);
}
}  // namespace

Reactor::Id Reactor::addTimer(double seconds, std::function<void()> callback) {
  auto delay = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
  auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(delay);
  std::lock_guard lock(state_->mutex);
  Id id = state_->nextId++;
  state_->timers.emplace(id, std::make_pair(when, std::move(callback)));
  state_->deadlines.emplace(when, id);
  // The reactor may be asleep on a timeout worked out before this timer existed, even an endless
  // one, and has to compute it again.
  poke(state_->wake);
  return id;
}

// False also covers a callback that run() has already collected, which may still be about to run
// or be running.
bool Reactor::cancelTimer(Id id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(state_->mutex);
  auto it = state_->timers.find(id);
  if (it == state_->timers.end()) return false;
  // Several timers can share a due time, so the id picks the entry to erase.
  auto range = state_->deadlines.equal_range(it->second.first);
  for (auto d = range.first; d != range.second; ++d) {
    if (d->second == id) {
      state_->deadlines.erase(d);
      break;
    }
  }
  dropped = std::move(it->second.second);
  state_->timers.erase(it);
  return true;
}

Reactor::Id Reactor::watch(int fd, Interest interest, std::function<void()> callback) {
  // The duplicate takes the lowest free number from 3 up, clear of the standard streams. Having
  // its own number also lets several watches cover the same descriptor.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) throw PosixError(errno);
  // Held until the watch is stored: the event can fire as soon as epoll_ctl succeeds, and run()
  // would discard an id it cannot find.
  std::lock_guard lock(state_->mutex);
  Id id = state_->nextId++;
  epoll_event ev{};
  ev.events = (interest == Interest::readable ? EPOLLIN : EPOLLOUT) | EPOLLONESHOT;
  ev.data.u64 = id;
  if (epoll_ctl(state_->epoll, EPOLL_CTL_ADD, copy, &ev) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    close(copy);
    throw PosixError(err);
  }
  state_->watches.emplace(id, std::make_pair(copy, std::move(callback)));
  return id;
}

bool Reactor::unwatch(Id id) {
  std::function<void()> dropped;
  std::lock_guard lock(state_->mutex);
  auto it = state_->watches.find(id);
  if (it == state_->watches.end()) return false;
  // The duplicate shares its open file description with the caller's fd, so closing it alone would
  // leave it registered for as long as the caller's descriptor stays open.
  epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
  close(it->second.first);
  dropped = std::move(it->second.second);
  state_->watches.erase(it);
  return true;
}

void Reactor::run() {
  std::vector<epoll_event> events(64);
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lock(state_->mutex);
      if (!state_->deadlines.empty()) {
        auto wait = state_->deadlines.begin()->first - Clock::now();
        // Rounds up so the wait does not end just before the deadline and spin with zero timeouts:
        // 2.3 ms becomes 3. Waits over a minute are cut to 60000 ms, after which the loop finds
        // nothing due and waits again.
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
        timeoutMs = ms < 0 ? 0 : static_cast<int>(std::min<long long>(ms, 60'000));
      }
    }
    int n = epoll_wait(state_->epoll, events.data(), static_cast<int>(events.size()), timeoutMs);
    std::vector<std::function<void()>> ready;
    {
      std::lock_guard lock(state_->mutex);
      // A failed wait gives n = -1, which skips this loop but still lets due timers run.
      for (int i = 0; i < n; ++i) {
        Id id = events[i].data.u64;
        if (id == 0) {
          // Resets the counter to zero; the wake descriptor is level-triggered and would otherwise
          // end the following waits at once.
          std::uint64_t count;
          (void)!read(state_->wake, &count, sizeof count);
          continue;
        }
        auto it = state_->watches.find(id);
        if (it == state_->watches.end()) continue;  // unwatched meanwhile
        epoll_ctl(state_->epoll, EPOLL_CTL_DEL, it->second.first, nullptr);
        close(it->second.first);
        ready.push_back(std::move(it->second.second));
        state_->watches.erase(it);
      }
      auto now = Clock::now();
      while (!state_->deadlines.empty() && state_->deadlines.begin()->first <= now) {
        Id id = state_->deadlines.begin()->second;
        state_->deadlines.erase(state_->deadlines.begin());
        auto it = state_->timers.find(id);
        if (it == state_->timers.end()) continue;
        ready.push_back(std::move(it->second.second));
        state_->timers.erase(it);
      }
    }
    // Runs without the lock, so callbacks may add or cancel timers and watches.
    for (auto& callback : ready) callback();
  }
}

}  // namespace QZControlCore
