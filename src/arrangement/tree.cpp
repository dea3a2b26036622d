/*
 * Rewrites layout trees by recursion: a pane is a leaf, a split has two children, and the
 * functions deal with the pane case before descending into `before` and then `after`. Splitting
 * and rebinding edit the tree in place, while detaching and pruning build a new tree through
 * remove_matching and leave their input alone. Removing a session runs from the view through its
 * group lists and groups down to each tree, then repairs focus and zoom on the way back.
 * split_pane does not test depth, so check_split_room has to be called before it.
 */
#include "arrangement/tree.hpp"

#include <algorithm>

namespace plaxon::arrangement {

using protocol::Group;
using protocol::LayoutNode;
using protocol::Pane;
using protocol::Split;
using protocol::View;

// A split of a pane and a split of two panes gives 1 + max(1, 2) = 3.
std::size_t split_depth(const LayoutNode& node) {
  const auto* split = std::get_if<Split>(&node);
  if (!split) return 1;
  return 1 + std::max(split_depth(*split->before), split_depth(*split->after));
}

std::vector<Pane> tree_panes(const LayoutNode& node) {
  std::vector<Pane> out;
  for_each_node(node, [&](const LayoutNode& n) {
    if (const auto* pane = std::get_if<Pane>(&n)) out.push_back(*pane);
  });
  return out;
}

std::vector<Pane> group_panes(const Group& group) { return tree_panes(group.root); }

std::vector<std::string> view_session_ids(const View& view) {
  std::vector<std::string> out;
  for_each_group(view, [&](const Group& group) {
    for (const Pane& pane : group_panes(group)) out.push_back(pane.session);
  });
  return out;
}

// The result points into the tree, so it must not be used after that part of the tree is replaced.
const Pane* find_pane(const LayoutNode& node, std::string_view pane_id) {
  if (const auto* pane = std::get_if<Pane>(&node)) return pane->id == pane_id ? pane : nullptr;
  const auto& split = std::get<Split>(node);
  if (const Pane* found = find_pane(*split.before, pane_id)) return found;
  return find_pane(*split.after, pane_id);
}

const Group* find_group_of_pane(const View& view, std::string_view pane_id) {
  const Group* found = nullptr;
  for_each_group(view, [&](const Group& group) {
    // for_each_group cannot stop early; testing `found` first keeps the first match and skips the
    // search in later groups.
    if (!found && find_pane(group.root, pane_id)) found = &group;
  });
  return found;
}

Group* find_group_of_pane(View& view, std::string_view pane_id) {
  // as_const picks the const overload, without which this would call itself forever. Casting const
  // away is valid because the view came in as non-const.
  return const_cast<Group*>(find_group_of_pane(std::as_const(view), pane_id));
}

Status check_split_room(const View& view, std::string_view pane_id) {
  const Group* group = find_group_of_pane(view, pane_id);
  if (!group) return fail("no such pane: {}", pane_id);
  // The depth of the whole group counts, not that of the pane: at 32 even a pane near the root is
  // refused. One split adds at most 1, so a group let through at 31 ends at 32 or less.
  if (split_depth(group->root) >= kMaxSplitDepth) return fail("the group is split as deep as it may go");
  return {};
}

bool split_pane(LayoutNode& tree, std::string_view pane_id, const SplitArgs& args) {
  if (auto* pane = std::get_if<Pane>(&tree)) {
    if (pane->id != pane_id) return false;
    // `pane` points into `tree`, which is overwritten below, so its value is copied out first.
    Pane old = *pane;
    Split split;
    split.id = args.id;
    split.direction = args.direction;
    split.pinned = args.pinned;
    if (args.before) {
      split.before = LayoutNode(args.pane);
      split.after = LayoutNode(std::move(old));
      split.ratio = args.ratio;
    } else {
      split.before = LayoutNode(std::move(old));
      split.after = LayoutNode(args.pane);
      // The stored ratio is the `before` child's share. A new pane asking for 0.3 and placed after
      // leaves 0.7 to the old one.
      split.ratio = 1.0 - args.ratio;
    }
    tree = std::move(split);
    return true;
  }
  auto& split = std::get<Split>(tree);
  return split_pane(*split.before, pane_id, args) || split_pane(*split.after, pane_id, args);
}

bool insert_split(LayoutNode& tree, std::string_view anchor_id, std::string split_id, Pane moved, bool before,
                  protocol::SplitDirection direction) {
  SplitArgs args{std::move(split_id), std::move(moved), before, 0.5, direction, false};
  return split_pane(tree, anchor_id, args);
}

namespace {

// Gives the tree without the matching panes, or nothing when none remains. Taking B out of
// split(A, split(B, C)) reduces the inner split to C and yields split(A, C), the outer split
// keeping its id, direction, ratio and pinned flag. Both sides are always walked, so with several
// matches `taken` ends up with the last.
template <class Match>
std::optional<LayoutNode> remove_matching(const LayoutNode& node, const Match& match, std::optional<Pane>* taken) {
  if (const auto* pane = std::get_if<Pane>(&node)) {
    if (!match(*pane)) return node;
    if (taken) *taken = *pane;
    return std::nullopt;
  }
  const auto& split = std::get<Split>(node);
  std::optional<LayoutNode> before = remove_matching(*split.before, match, taken);
  std::optional<LayoutNode> after = remove_matching(*split.after, match, taken);
  if (before && after) {
    Split kept = split;
    *kept.before = std::move(*before);
    *kept.after = std::move(*after);
    return LayoutNode(std::move(kept));
  }
  if (before) return before;
  // With both sides gone `after` is empty too, which tells the parent to drop this whole branch.
  return after;
}

bool has_pane(const Group& group, std::string_view pane_id) { return find_pane(group.root, pane_id) != nullptr; }

}  // namespace

// When the id is not found, `rest` is the full tree and `pane` stays empty, so `pane` tells
// whether anything was taken out.
Detached detach_pane(const LayoutNode& tree, std::string_view pane_id) {
  Detached out;
  out.rest = remove_matching(
      tree, [&](const Pane& p) { return p.id == pane_id; }, &out.pane);
  return out;
}

std::optional<LayoutNode> prune_tree(const LayoutNode& tree, std::string_view session_id) {
  return remove_matching(
      tree, [&](const Pane& p) { return p.session == session_id; }, nullptr);
}

void repair_focus(Group& group) {
  // Every tree ends in panes, so front() has an element.
  if (!has_pane(group, group.focused)) group.focused = group_panes(group).front().id;
  if (group.zoomed && !has_pane(group, *group.zoomed)) group.zoomed.reset();
}

std::optional<Group> prune_group(const Group& group, std::string_view session_id) {
  std::optional<LayoutNode> root = prune_tree(group.root, session_id);
  if (!root) return std::nullopt;
  Group out = group;
  out.root = std::move(*root);
  repair_focus(out);
  return out;
}

// Membership is not checked: the caller must pass a pane of this group.
bool focus_pane(Group& group, std::string_view pane_id) {
  // Worked out before the writes below. With focus on a and zoom on b, focusing a still counts as
  // a change because the zoom is cleared.
  bool changed = group.focused != pane_id || (group.zoomed && *group.zoomed != pane_id);
  group.focused = std::string(pane_id);
  if (group.zoomed && *group.zoomed != pane_id) group.zoomed.reset();
  return changed;
}

bool rebind_pane(LayoutNode& tree, std::string_view pane_id, std::string session_id) {
  if (auto* pane = std::get_if<Pane>(&tree)) {
    if (pane->id != pane_id) return false;
    pane->session = std::move(session_id);
    return true;
  }
  auto& split = std::get<Split>(tree);
  // `session_id` is copied rather than moved, since the second call still needs it when the first
  // finds nothing.
  return rebind_pane(*split.before, pane_id, session_id) || rebind_pane(*split.after, pane_id, session_id);
}

namespace {
// Builds a new list in the same order without the emptied groups; pointers to the old groups are
// invalid afterwards.
void prune_groups(std::vector<Group>& groups, std::string_view session_id) {
  std::vector<Group> kept;
  kept.reserve(groups.size());
  for (const Group& group : groups)
    if (auto pruned = prune_group(group, session_id)) kept.push_back(std::move(*pruned));
  groups = std::move(kept);
}
}  // namespace

bool remove_session_from_view(View& view, std::string_view session_id) {
  std::vector<std::string> shown = view_session_ids(view);
  // Checked up front so that a view not showing the session is left untouched.
  if (std::find(shown.begin(), shown.end(), session_id) == shown.end()) return false;
  // A project stays in the view even when its last group goes.
  for (auto& project : view.projects) prune_groups(project.groups, session_id);
  prune_groups(view.loose, session_id);
  return true;
}

}  // namespace plaxon::arrangement
