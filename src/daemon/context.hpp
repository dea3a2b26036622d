// DaemonContext: the daemon's shared state, built once by serve start-up and
// copied into every connection task. Every member is shared, so copies are
// cheap. The session side of it is session::SessionServices.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "arrangement/store.hpp"
#include "async/channel.hpp"
#include "async/doorbell.hpp"
#include "session/services.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::files {
class UploadTable;
class SearchSemaphore;
}  // namespace plaxon::files

namespace plaxon::daemon {

struct DecodeGate;

/// Counts session creations between their start and the end of their roster
/// entry, so shutdown can wait for them like for registered sessions.
class CreationTracker {
 public:
  void begin() { in_flight_.fetch_add(1); }
  void end();
  std::uint64_t in_flight() const { return in_flight_.load(); }
  /// Rung whenever a creation ends.
  void watch(std::weak_ptr<async::Doorbell> bell);

 private:
  std::atomic<std::uint64_t> in_flight_{0};
  std::mutex mutex_;
  std::vector<std::weak_ptr<async::Doorbell>> bells_;
};

/// Marks one creation in flight for as long as it lives.
class CreationScope {
 public:
  explicit CreationScope(std::shared_ptr<CreationTracker> tracker) : tracker_(std::move(tracker)) { tracker_->begin(); }
  CreationScope(const CreationScope&) = delete;
  CreationScope& operator=(const CreationScope&) = delete;
  ~CreationScope() { tracker_->end(); }

 private:
  std::shared_ptr<CreationTracker> tracker_;
};

struct DaemonContext {
  session::SessionServices services;
  std::string host_id;
  /// Client ids are "c_" and the value taken from here; starts at 1.
  std::shared_ptr<std::atomic<std::uint64_t>> client_counter;
  std::shared_ptr<CreationTracker> creations;
  /// Paths of daemon binaries to hand off to; the serve loop receives them.
  async::Sender<std::string> handoff_requests;
  /// The daemon's resource registry; none in contexts built without one.
  std::shared_ptr<subscriptions::ResourceRegistry> resources;
  /// The daemon's view; none in contexts built without one.
  std::shared_ptr<arrangement::ViewStore> view;
  /// The open uploads of every connection; none in contexts built without.
  std::shared_ptr<files::UploadTable> uploads;
  /// Bounds the content searches running at once across the daemon.
  std::shared_ptr<files::SearchSemaphore> searches;
  /// Caps the memory of large requests being read and decoded.
  std::shared_ptr<DecodeGate> decode_gate;
};

}  // namespace plaxon::daemon
