// The resource registry: named resources that number their events, keep the
// last 256 of them and replay to a new subscriber what it missed, or report
// a gap (and send the current state for the view, git and head kinds).
//
// Locks, always in this order: the registry mutex, one resource's mutex,
// that resource's latest-value slot. The view store's mutex comes before all
// three. Events go to subscribers' unbounded channels, so nothing here waits.
// Keys and their normalisation: resource_key.hpp; a resource's state and
// publishing: resource.hpp; the status pump: status_pump.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel_fwd.hpp"
#include "async/clock.hpp"
#include "base/error.hpp"
#include "protocol/messages_fwd.hpp"
#include "protocol/view_records.hpp"
#include "subscriptions/resource_key.hpp"

namespace plaxon::subscriptions {

/// The sending side of a client's resource-event channel.
using EventSender = async::Sender<protocol::Event>;
/// Idle marks and idle removal run on the clock that tests can move.
using Clock = async::SkippableClock;

struct Resource;
struct LatestSlot;

struct Entry {
  ResourceKind kind = ResourceKind::status;
  std::shared_ptr<Resource> resource;
  std::shared_ptr<LatestSlot> latest;  ///< view, git and head only
  /// What the watch provider keeps with a file-system entry (its index).
  std::shared_ptr<void> watch;
};

/// What the file watcher supplies for file-system, git and head resources.
class WatchProvider {
 public:
  virtual ~WatchProvider() = default;
  /// Creates the file-system resource of `root` (watcher and event task);
  /// called with the registry mutex held, only when `fs_key` is absent.
  virtual Result<Entry> create_fs_watch(const std::string& fs_key, const std::filesystem::path& root) = 0;
  /// Starts the watcher task of a new git or head entry; returns the sender
  /// that the registry subscribes to the root's file-system resource.
  virtual EventSender start_watcher(const Entry& entry, const std::string& key, const std::filesystem::path& root) = 0;
};

/// What install() answers: the `subscribed` reply's `seq` and `gap`.
struct Installed {
  std::uint64_t seq = 0;
  bool gap = false;
};

using LogSink = std::function<void(std::string_view line)>;
/// Writes the line to the daemon's log (log/log.hpp).
void log_to_stderr(std::string_view line);

class ResourceRegistry {
 public:
  explicit ResourceRegistry(std::shared_ptr<WatchProvider> watches = nullptr, LogSink log = log_to_stderr);

  /// Enters "view:host" at start-up: seq = the view's revision, the view in
  /// the latest slot and, when the revision is not 0, as the one ring entry.
  void install_view_resource(const protocol::View& view);

  /// Subscribes `client_id` to the stored key `key` (from
  /// parse_resource_key), replaying what it missed after `since` or sending
  /// the current state with gap = true. Errors: "this host keeps no view",
  /// "resource id kind collision: {}", "unknown resource kind: {}", and the
  /// watch provider's failures.
  Result<Installed> install(const std::string& key, std::optional<std::uint64_t> since, const std::string& client_id,
                            EventSender sender);

  /// Takes one client off one resource (an absent key or subscription is
  /// fine) and sets the idle mark when no subscriber is left.
  void remove_subscriber(std::string_view key, std::string_view client_id);
  /// The connection's clean-up: remove_subscriber for every key.
  void remove_client(std::string_view client_id);

  /// Publishes a `view_changed` on "view:host" numbered by the revision;
  /// logs and drops it when that resource is not installed.
  void publish_view(const protocol::View& view);

  /// Removes the entry under `key` when it still holds `resource`, has no
  /// subscriber and has been idle for at least `idle_for`; true when removed.
  bool remove_if_idle(std::string_view key, const std::shared_ptr<Resource>& resource, Clock::duration idle_for);

  /// The entry under a key, when there is one.
  std::optional<Entry> find(std::string_view key) const;
  /// Every key, in the map's order.
  std::vector<std::string> keys() const;

 private:
  Result<Entry> entry_for_install(const std::string& key);
  Result<Entry> fs_entry_locked(const std::string& fs_key, const std::filesystem::path& root);

  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_;
  std::shared_ptr<WatchProvider> watches_;
  LogSink log_;
};

}  // namespace plaxon::subscriptions
