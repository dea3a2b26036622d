/*
 * Keeps the map of resources and moves events from publishers to subscribers. install() finds or
 * creates an entry, then under the resource's mutex replays from the ring, or sends the latest
 * value, and only then adds the sender; publishing needs that same mutex, so no event can fall
 * between the replay and the live ones. A failed send or a leaving client can empty the subscriber
 * map, which sets the idle mark that remove_if_idle() checks before dropping the entry.
 */
#include "subscriptions/registry.hpp"

#include "log/log.hpp"
#include "subscriptions/resource.hpp"

#include <cstdio>
#include <type_traits>

#include <fmt/core.h>

namespace plaxon::subscriptions {

namespace {

// The idle mark is set only when it is not set already, so it keeps the
// moment the last subscriber left.
void mark_idle_if_unfollowed(ResourceState& state) {
  if (!state.subscribers.empty() || state.idle_since) return;
  state.idle_since = Clock::now();
  if (state.idle_bell) state.idle_bell->ring();
}

// The id under which a git or head entry subscribes to its root's file-system resource, in the
// same map as client ids: key "git:/repo" gives "git-signal:git:/repo".
std::string signal_name(ResourceKind kind, const std::string& key) {
  return fmt::format("{}{}", kind == ResourceKind::git ? "git-signal:" : "head-signal:", key);
}

}  // namespace

void log_to_stderr(std::string_view line) { log::line(line); }

void set_event_seq(protocol::Event& event, std::uint64_t seq) {
  std::visit(
      [&](auto& e) {
        // Decided at compile time for each alternative: one that lacks either seq or resource is
        // left unchanged.
        if constexpr (requires {
                        e.seq = seq;
                        e.resource;
                      })
          e.seq = seq;
      },
      event.msg);
}

void publish_locked(ResourceState& state, std::uint64_t number, protocol::Event event) {
  set_event_seq(event, number);
  state.seq = number;
  // Sending comes before keep_event(), which takes the event by move. A sender whose send()
  // returns false is erased here, so the idle check has to come after this line.
  std::erase_if(state.subscribers, [&](const auto& sub) { return !sub.second.send(event); });
  // With entries 1 to 256 in the ring, publishing 257 drops 1 first. The pointer to the newest
  // entry is taken after that, so it points at an entry still in the ring.
  if (state.ring.size() >= kRingCapacity) state.ring.pop_front();
  KeptEvent kept = keep_event(number, std::move(event), state.ring.empty() ? nullptr : &state.ring.back());
  state.ring.push_back(std::move(kept));
  mark_idle_if_unfollowed(state);
}

std::uint64_t publish_next(Resource& resource, protocol::Event event) {
  // Reading seq and publishing under one lock keeps two publishers from taking the same number.
  std::lock_guard lock(resource.mutex);
  std::uint64_t number = resource.state.seq + 1;
  publish_locked(resource.state, number, std::move(event));
  return number;
}

ResourceRegistry::ResourceRegistry(std::shared_ptr<WatchProvider> watches, LogSink log)
    : watches_(std::move(watches)), log_(std::move(log)) {}

void ResourceRegistry::install_view_resource(const protocol::View& view) {
  auto resource = std::make_shared<Resource>();
  auto latest = std::make_shared<LatestSlot>();
  protocol::Event event = protocol::event::ViewChanged{std::string(kViewKey), view.revision, view};
  latest->value = event;
  resource->state.seq = view.revision;
  if (view.revision != 0) resource->state.ring.push_back(keep_event(view.revision, std::move(event), nullptr));
  std::lock_guard lock(mutex_);
  entries_[std::string(kViewKey)] = Entry{ResourceKind::view, resource, latest, nullptr};
}

// Expects mutex_ to be held by the caller. Both "fs:" keys and the roots behind git and head keys
// come through here, so they share one file-system entry per root.
Result<Entry> ResourceRegistry::fs_entry_locked(const std::string& fs_key, const std::filesystem::path& root) {
  if (auto it = entries_.find(fs_key); it != entries_.end()) {
    if (it->second.kind != ResourceKind::fs) return fail("resource id kind collision: {}", fs_key);
    return it->second;
  }
  if (!watches_) return fail("watching {}: this host has no file watcher", root.string());
  PLAXON_TRY_ASSIGN(Entry entry, watches_->create_fs_watch(fs_key, root));
  entries_[fs_key] = entry;
  return entry;
}

Result<Entry> ResourceRegistry::entry_for_install(const std::string& key) {
  std::optional<ResourceKind> kind = key_kind(key);
  if (!kind) return fail("unknown resource kind: {}", key);
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (*kind == ResourceKind::view) {
    if (it == entries_.end() || it->second.kind != ResourceKind::view) return fail("this host keeps no view");
    return it->second;
  }
  if (it != entries_.end()) {
    if (it->second.kind != *kind) return fail("resource id kind collision: {}", key);
    return it->second;
  }
  switch (*kind) {
    case ResourceKind::status: {
      Entry entry{ResourceKind::status, std::make_shared<Resource>(), nullptr, nullptr};
      entries_[key] = entry;
      return entry;
    }
    case ResourceKind::fs:
      return fs_entry_locked(key, key.substr(kFsPrefix.size()));
    case ResourceKind::git:
    case ResourceKind::head: {
      std::string_view prefix = *kind == ResourceKind::git ? kGitPrefix : kHeadPrefix;
      PLAXON_TRY_ASSIGN(WatchRoot root, resolve_watch_root(std::string_view(key).substr(prefix.size())));
      // Without a provider this step fails, since file-system entries come only from one; that is
      // why watches_ can be used unchecked below.
      PLAXON_TRY_ASSIGN(Entry fs_entry, fs_entry_locked(root.fs_key, root.root));
      Entry entry{*kind, std::make_shared<Resource>(), std::make_shared<LatestSlot>(), nullptr};
      EventSender signal = watches_->start_watcher(entry, key, root.root);
      {
        std::lock_guard fs_lock(fs_entry.resource->mutex);
        // The signal counts as a subscriber, so remove_if_idle() refuses the file-system resource
        // while it is registered.
        fs_entry.resource->state.subscribers[signal_name(*kind, key)] = std::move(signal);
        fs_entry.resource->state.idle_since.reset();
      }
      entries_[key] = entry;
      return entry;
    }
    case ResourceKind::view:
      break;
  }
  return fail("unknown resource kind: {}", key);
}

Result<Installed> ResourceRegistry::install(const std::string& key, std::optional<std::uint64_t> since,
                                            const std::string& client_id, EventSender sender) {
  PLAXON_TRY_ASSIGN(Entry entry, entry_for_install(key));
  std::lock_guard lock(entry.resource->mutex);
  ResourceState& state = entry.resource->state;
  const std::uint64_t cur = state.seq;
  const std::uint64_t oldest = state.ring.empty() ? cur : state.ring.front().number;
  std::vector<protocol::Event> replay;
  bool gap = true;
  // Replay works when nothing after since has left the ring. With entries 10 to 20, since 9
  // replays all of them (10 - 9 is 1) and since 20 replays none; since 8 has lost event 9 and
  // since 25 lies ahead of seq, so both report a gap.
  if (since && *since <= cur && (oldest <= *since || oldest - *since == 1)) {
    gap = false;
    for (const KeptEvent& kept : state.ring)
      if (kept.number > *since) replay.push_back(kept.event());
  } else if (entry.latest && (entry.kind == ResourceKind::view || cur != 0)) {
    std::lock_guard slot(entry.latest->mutex);
    if (entry.latest->value) {
      replay.push_back(*entry.latest->value);
      // The slot's event may carry another number, so it takes the seq that the reply also
      // reports.
      set_event_seq(replay.back(), cur);
    }
  }
  for (auto& event : replay) sender.send(std::move(event));
  state.subscribers[client_id] = std::move(sender);
  state.idle_since.reset();
  return Installed{cur, gap};
}

void ResourceRegistry::remove_subscriber(std::string_view key, std::string_view client_id) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  std::lock_guard resource_lock(it->second.resource->mutex);
  ResourceState& state = it->second.resource->state;
  if (auto sub = state.subscribers.find(client_id); sub != state.subscribers.end()) state.subscribers.erase(sub);
  mark_idle_if_unfollowed(state);
}

void ResourceRegistry::remove_client(std::string_view client_id) {
  // keys() returns a copy and releases mutex_, which remove_subscriber() locks again for each key.
  for (const std::string& key : keys()) remove_subscriber(key, client_id);
}

void ResourceRegistry::publish_view(const protocol::View& view) {
  std::optional<Entry> entry = find(kViewKey);
  if (!entry || entry->kind != ResourceKind::view) {
    log_("plaxond: the view changed before its resource was installed; not published");
    return;
  }
  protocol::Event event = protocol::event::ViewChanged{std::string(kViewKey), view.revision, view};
  // Slot and seq change under one hold of the resource's mutex, so install() cannot pair a new
  // view with an old number.
  std::lock_guard lock(entry->resource->mutex);
  {
    std::lock_guard slot(entry->latest->mutex);
    entry->latest->value = event;
  }
  publish_locked(entry->resource->state, view.revision, std::move(event));
}

bool ResourceRegistry::remove_if_idle(std::string_view key, const std::shared_ptr<Resource>& resource,
                                      Clock::duration idle_for) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  // The key may have been removed and entered again since the caller took its pointer; the newer
  // resource must then stay.
  if (it == entries_.end() || it->second.resource != resource) return false;
  {
    std::lock_guard resource_lock(resource->mutex);
    const ResourceState& state = resource->state;
    if (!state.subscribers.empty() || !state.idle_since) return false;
    if (Clock::now() - *state.idle_since < idle_for) return false;
  }
  entries_.erase(it);
  return true;
}

std::optional<Entry> ResourceRegistry::find(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> ResourceRegistry::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) out.push_back(key);
  return out;
}

}  // namespace plaxon::subscriptions
