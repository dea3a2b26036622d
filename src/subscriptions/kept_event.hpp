// What a resource's ring keeps of an event for replay. Most events are kept
// as published; a view_changed carries the whole view, and a change touches
// one or two of its groups, so its view is kept as shared groups and project
// fields that equal ones of the revision before it share that one's copy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "protocol/event.hpp"

namespace plaxon::subscriptions {

/// A view_changed with its view's parts shared between revisions.
struct KeptView {
  struct Project {
    std::shared_ptr<const protocol::Project> fields;  ///< groups left empty
    std::vector<std::shared_ptr<const protocol::Group>> groups;
  };
  std::string resource;
  std::uint64_t seq = 0;
  protocol::View fields;  ///< projects and loose left empty
  std::vector<Project> projects;
  std::vector<std::shared_ptr<const protocol::Group>> loose;
};

struct KeptEvent {
  std::uint64_t number = 0;
  std::variant<protocol::Event, KeptView> value;

  /// The event as it was published.
  protocol::Event event() const;
};

/// Keeps `event` as number `number`, sharing what a view_changed has in
/// common with `before` (the entry kept just before it, if any).
KeptEvent keep_event(std::uint64_t number, protocol::Event event, const KeptEvent* before);

}  // namespace plaxon::subscriptions
