/*
 * Stores a view change as shared, immutable groups and projects, so that consecutive revisions
 * hold one copy of each part that did not change. keep_event() splits an event up, looking in the
 * event before for equal parts, and KeptEvent::event() copies the parts back into a full event.
 * Other kinds of event are kept whole.
 */
#include "subscriptions/kept_event.hpp"

#include <string_view>
#include <unordered_map>
#include <utility>

namespace plaxon::subscriptions {

namespace {

using GroupPtr = std::shared_ptr<const protocol::Group>;
using ProjectPtr = std::shared_ptr<const protocol::Project>;

// The parts of the revision before, by id.
struct Earlier {
  // Keys and pointers refer into the earlier view, which must outlive this index and stay
  // unmodified.
  std::unordered_map<std::string_view, const GroupPtr*> groups;
  std::unordered_map<std::string_view, const ProjectPtr*> projects;

  explicit Earlier(const KeptView* view) {
    if (!view) return;
    for (const auto& project : view->projects) {
      projects.emplace(project.fields->id, &project.fields);
      for (const auto& group : project.groups) groups.emplace(group->id, &group);
    }
    // Loose groups share the index with grouped ones, so a group moved out of a project unchanged
    // is still reused.
    for (const auto& group : view->loose) groups.emplace(group->id, &group);
  }

  GroupPtr group(protocol::Group&& group) const {
    // An equal id is not enough; the content must match too, otherwise the new value gets its own
    // allocation.
    if (auto it = groups.find(group.id); it != groups.end() && **it->second == group) return *it->second;
    return std::make_shared<const protocol::Group>(std::move(group));
  }
  ProjectPtr project(protocol::Project&& project) const {
    if (auto it = projects.find(project.id); it != projects.end() && **it->second == project) return *it->second;
    return std::make_shared<const protocol::Project>(std::move(project));
  }
};

}  // namespace

protocol::Event KeptEvent::event() const {
  if (const auto* event = std::get_if<protocol::Event>(&value)) return *event;
  const auto& kept = std::get<KeptView>(value);
  protocol::event::ViewChanged out{kept.resource, kept.seq, kept.fields};
  out.view.projects.reserve(kept.projects.size());
  for (const auto& project : kept.projects) {
    // The stored fields have an empty group list, which is refilled here in order.
    protocol::Project& p = out.view.projects.emplace_back(*project.fields);
    p.groups.reserve(project.groups.size());
    for (const auto& group : project.groups) p.groups.push_back(*group);
  }
  out.view.loose.reserve(kept.loose.size());
  for (const auto& group : kept.loose) out.view.loose.push_back(*group);
  return out;
}

KeptEvent keep_event(std::uint64_t number, protocol::Event event, const KeptEvent* before) {
  auto* changed = std::get_if<protocol::event::ViewChanged>(&event.msg);
  if (!changed) return KeptEvent{number, std::move(event)};
  // With no earlier event, or one that is not a view, the index is empty and every part is newly
  // allocated.
  const Earlier earlier(before ? std::get_if<KeptView>(&before->value) : nullptr);
  KeptView kept;
  kept.resource = std::move(changed->resource);
  kept.seq = changed->seq;
  protocol::View& view = changed->view;
  kept.projects.reserve(view.projects.size());
  for (auto& project : view.projects) {
    KeptView::Project& p = kept.projects.emplace_back();
    p.groups.reserve(project.groups.size());
    // Groups must leave the project before its fields are compared below: the earlier fields were
    // stored without groups, so leftovers would make an unchanged project look different.
    for (auto& group : project.groups) p.groups.push_back(earlier.group(std::move(group)));
    project.groups = std::vector<protocol::Group>();  // its buffer too, which `= {}` would keep
    p.fields = earlier.project(std::move(project));
  }
  kept.loose.reserve(view.loose.size());
  for (auto& group : view.loose) kept.loose.push_back(earlier.group(std::move(group)));
  view.projects = std::vector<protocol::Project>();
  view.loose = std::vector<protocol::Group>();
  // Both lists were emptied above, so only the view's remaining fields are kept here.
  kept.fields = std::move(view);
  return KeptEvent{number, std::move(kept)};
}

}  // namespace plaxon::subscriptions
