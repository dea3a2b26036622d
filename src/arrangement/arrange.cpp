// The arrangement requests that rearrange existing panes: pane_move,
// pane_focus, pane_zoom and group_arrange.
#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/core.h>

#include "arrangement/ids.hpp"
#include "arrangement/requests.hpp"
#include "arrangement/tree.hpp"
#include "protocol/control.hpp"

namespace plaxon::arrangement {

namespace control = protocol::control;
using protocol::Control;
using protocol::ErrorCode;
using protocol::Group;
using protocol::LayoutNode;
using protocol::Pane;
using protocol::Split;
using protocol::View;

namespace {

// Serves every refusal of these handlers except a frozen view, so the code `not_found` also covers
// a pane moved beside itself, a tree nested too deep and a bad ratio. The message is what tells
// those cases apart.
Control not_found(Seq re, std::string message) {
  return protocol::make_error_reply(re, ErrorCode::not_found, std::move(message), false);
}

// The record takes the revision first and the request's seq second, the reverse of this helper's
// parameters.
Control revision_reply(Seq re, std::uint64_t revision) { return control::Revised{revision, re}; }

// The groups (a project's or the loose ones) whose group holds the pane.
std::vector<Group>* locate_pane(View& view, std::string_view pane_id) {
  // Hands back the list rather than the group, because a move may erase the pane's group and
  // append a new one to the same list. The pointer holds as long as the vector of projects itself
  // isn't changed.
  for (auto& project : view.projects)
    for (const Group& group : project.groups)
      if (find_pane(group.root, pane_id)) return &project.groups;
  for (const Group& group : view.loose)
    if (find_pane(group.root, pane_id)) return &view.loose;
  return nullptr;
}

// Takes the pane out of its group, dropping the group when it was its only
// pane and repairing focus and zoom otherwise.
Pane take_pane(std::vector<Group>& groups, std::string_view pane_id) {
  // The pane must be in one of these groups: the iterator is used without a check against the end.
  // The caller gets the list from `locate_pane`, which guarantees it.
  auto it =
      std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return find_pane(g.root, pane_id) != nullptr; });
  // After this the old root is spent: the group is either erased or given what remains of the
  // tree.
  Detached detached = detach_pane(it->root, pane_id);
  if (!detached.rest) {
    groups.erase(it);
  } else {
    it->root = std::move(*detached.rest);
    repair_focus(*it);
  }
  return std::move(*detached.pane);
}

}  // namespace

// A move beside an anchor inserts a split in the anchor's group; a move without one gives the pane
// a group of its own at the end of the list it came from. Some checks come after the pane has
// already been taken out, so those failures return without `commit` and leave the edits behind in
// the transaction.
Control handle_pane_move(ViewStore& store, const control::PaneMove& req) {
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  View& view = tx.view();
  std::vector<Group>* container = locate_pane(view, req.pane);
  if (!container) return not_found(req.seq, fmt::format("no such pane: {}", req.pane));
  const auto* beside = std::get_if<protocol::MoveBeside>(&req.target);
  if (beside) {
    if (beside->anchor == req.pane) return not_found(req.seq, "a pane cannot move beside itself");
    if (!locate_pane(view, beside->anchor)) return not_found(req.seq, fmt::format("no such pane: {}", beside->anchor));
  } else if (group_panes(*find_group_of_pane(view, req.pane)).size() == 1) {
    // A pane alone in its group already has what was asked, so the current revision goes back and
    // nothing is committed.
    return revision_reply(req.seq, tx.revision());
  }
  Pane moved = take_pane(*container, req.pane);
  if (!beside) {
    Group group;
    group.id = new_view_id(view, "group");
    group.focused = moved.id;
    group.root = std::move(moved);
    container->push_back(std::move(group));
    return revision_reply(req.seq, tx.commit());
  }
  std::string split_id = new_view_id(view, "split");
  // Looked up only now, since `take_pane` may have erased a group and shifted those behind it; a
  // pointer fetched earlier could be stale.
  Group* target = find_group_of_pane(view, beside->anchor);
  if (!target) return not_found(req.seq, fmt::format("no such pane: {}", beside->anchor));
  // Copied before the pane is moved into the split, because `focus_pane` still needs the id.
  std::string moved_id = moved.id;
  insert_split(target->root, beside->anchor, std::move(split_id), std::move(moved), beside->before, beside->direction);
  // The depth is known only once the split is in place, so the check follows the insertion and
  // relies on the missing commit to drop it.
  if (split_depth(target->root) > kMaxSplitDepth) return not_found(req.seq, "the group is split as deep as it may go");
  focus_pane(*target, moved_id);
  return revision_reply(req.seq, tx.commit());
}

Control handle_pane_focus(ViewStore& store, const control::PaneFocus& req) {
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  Group* group = find_group_of_pane(tx.view(), req.pane);
  if (!group) return not_found(req.seq, fmt::format("no such pane: {}", req.pane));
  // Focusing the pane that already has the focus yields the present revision, with no commit.
  return revision_reply(req.seq, focus_pane(*group, req.pane) ? tx.commit() : tx.revision());
}

Control handle_pane_zoom(ViewStore& store, const control::PaneZoom& req) {
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  Group* group = find_group_of_pane(tx.view(), req.pane);
  if (!group) return not_found(req.seq, fmt::format("no such pane: {}", req.pane));
  bool changed = false;
  // Zooming also moves the focus, which keeps the rule `handle_group_arrange` enforces: a zoomed
  // pane is the focused one. Switching off uses the pane just to find the group, so naming pane B
  // clears a zoom held by pane A beside it, and the focus stays put.
  if (req.on) {
    changed = group->zoomed != req.pane || group->focused != req.pane;
    group->zoomed = req.pane;
    group->focused = req.pane;
  } else {
    changed = group->zoomed.has_value();
    group->zoomed.reset();
  }
  return revision_reply(req.seq, changed ? tx.commit() : tx.revision());
}

namespace {

using IdSet = std::set<std::string, std::less<>>;

void collect_tree_ids(const LayoutNode& root, IdSet& ids) {
  for_each_node(root, [&](const LayoutNode& node) {
    if (const auto* pane = std::get_if<Pane>(&node))
      ids.insert(pane->id);
    else if (const auto& split = std::get<Split>(node); split.id)
      ids.insert(*split.id);
  });
}

// Pre-order: a split without an id, or with one already used, gets a fresh
// one; each split's final id joins the used set.
void renumber_splits(LayoutNode& node, IdSet& used) {
  auto* split = std::get_if<Split>(&node);
  if (!split) return;
  // The final id is recorded before the children are visited, so if a parent and its child both
  // arrive as `split:00000000000a`, the parent keeps it and the child gets a new one.
  if (!split->id || used.contains(*split->id)) {
    std::string id;
    do {
      id = format_view_id("split", random_48());
    } while (used.contains(id));
    split->id = id;
  }
  used.insert(*split->id);
  renumber_splits(*split->before, used);
  renumber_splits(*split->after, used);
}

// Checks ratios and puts the group's own panes into the leaves, each once.
Status adopt_arrangement(LayoutNode& node, std::map<std::string, Pane, std::less<>>& panes) {
  if (auto* split = std::get_if<Split>(&node)) {
    // Written as a negated range so that NaN, for which both comparisons are false, is refused
    // along with 0 and 1.
    if (!(split->ratio > 0.0 && split->ratio < 1.0)) return fail("a divider's ratio must be between 0 and 1");
    PLAXON_TRY(adopt_arrangement(*split->before, panes));
    return adopt_arrangement(*split->after, panes);
  }
  const std::string id = std::get<Pane>(node).id;
  auto it = panes.find(id);
  if (it == panes.end()) return fail("the group has no pane {} to place, or it is named twice", id);
  // The stored pane replaces the leaf the client sent, so the request decides position but can't
  // alter a pane's session or other fields. Erasing the entry makes a second mention of the same
  // id fail, and whatever is left in the map at the end was not placed.
  node = std::move(it->second);
  panes.erase(it);
  return {};
}

}  // namespace

// Builds the new tree in a local copy and checks it in full before touching the group, so each
// refusal leaves the group as it was.
Control handle_group_arrange(ViewStore& store, const control::GroupArrange& req) {
  auto tx = store.begin();
  if (tx.frozen()) return failure_reply(req.seq, busy_view());
  if (split_depth(req.root) > kMaxSplitDepth)
    return not_found(req.seq, "the arrangement nests deeper than a group may");
  View& view = tx.view();
  // Holds every id a split may not reuse. The target group's own tree is left out, so its splits
  // can keep their ids when the client sends them back.
  IdSet used;
  for (const auto& project : view.projects) used.insert(project.id);
  Group* group = nullptr;
  for_each_group(view, [&](Group& g) {
    used.insert(g.id);
    if (g.id == req.group && !group)
      group = &g;
    else
      collect_tree_ids(g.root, used);
  });
  LayoutNode root = req.root;
  renumber_splits(root, used);
  if (!group) return not_found(req.seq, fmt::format("no such group: {}", req.group));
  std::map<std::string, Pane, std::less<>> panes;
  std::vector<Pane> old_panes = group_panes(*group);
  for (const Pane& pane : old_panes) panes.emplace(pane.id, pane);
  if (Status adopted = adopt_arrangement(root, panes); !adopted) return not_found(req.seq, adopted.error().to_string());
  // Whatever is still in the map was never named by the arrangement. With this check passed, the
  // new tree holds exactly the old panes.
  for (const Pane& pane : old_panes)
    if (panes.contains(pane.id)) return not_found(req.seq, fmt::format("the arrangement leaves out pane {}", pane.id));
  if (!find_pane(root, req.focused))
    return not_found(req.seq, fmt::format("the focused pane {} is not in the group", req.focused));
  if (req.zoomed && *req.zoomed != req.focused) return not_found(req.seq, "only the focused pane can be zoomed");
  // Compared before the root is moved from. A split sent without an id has just received a random
  // one, so such a request counts as a change even if its shape is the same.
  bool changed = !(root == group->root) || group->focused != req.focused || group->zoomed != req.zoomed;
  group->root = std::move(root);
  group->focused = req.focused;
  group->zoomed = req.zoomed;
  return revision_reply(req.seq, changed ? tx.commit() : tx.revision());
}

}  // namespace plaxon::arrangement
