// One resource: its numbered events, the ring kept for replay, its
// subscribers, and the latest-value slot of the view, git and head kinds.
// Needs the event union and the channels; the registry (registry.hpp) only
// points at these.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "async/channel.hpp"
#include "protocol/event.hpp"
#include "subscriptions/kept_event.hpp"
#include "subscriptions/registry.hpp"

namespace plaxon::subscriptions {

/// Events kept per resource for replay.
inline constexpr std::size_t kRingCapacity = 256;

/// One resource's state; guarded by Resource::mutex.
struct ResourceState {
  /// Number of the last published event; 0 before the first.
  std::uint64_t seq = 0;
  /// Numbered events, oldest first, at most kRingCapacity.
  std::deque<KeptEvent> ring;
  /// Client id to its channel; one subscription per client.
  std::map<std::string, EventSender, std::less<>> subscribers;
  /// When the resource last lost its last subscriber; none while followed.
  std::optional<Clock::time_point> idle_since;
  /// Rung when idle_since is set, for the task that removes the resource
  /// once it has been idle long enough.
  std::shared_ptr<async::Doorbell> idle_bell;
};

struct Resource {
  std::mutex mutex;
  ResourceState state;
};

/// The latest published value of a view, git or head resource, kept as the
/// event that carries it whole (its number is set when it is replayed).
struct LatestSlot {
  std::mutex mutex;
  std::optional<protocol::Event> value;
};

/// Publishes with the resource's mutex held by the caller: gives the event
/// `number` (also stored as the resource's seq), rings it, sends a copy to
/// every subscriber (dropping those whose channel is closed) and sets the
/// idle mark when none is left.
void publish_locked(ResourceState& state, std::uint64_t number, protocol::Event event);
/// Locks the resource and publishes the event as number seq + 1; returns it.
std::uint64_t publish_next(Resource& resource, protocol::Event event);
/// Sets the `seq` of a resource event (other events are left alone).
void set_event_seq(protocol::Event& event, std::uint64_t seq);

}  // namespace plaxon::subscriptions
