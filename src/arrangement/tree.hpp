// Layout-tree operations shared by every arrangement request: walking trees
// in tree order (depth first, `before` before `after`; groups project by
// project, then the loose ones), finding, splitting, inserting beside,
// detaching and pruning panes, and keeping a group's focus and zoom valid.
// Everything here works on values; locking and committing is store.hpp's.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::arrangement {

/// A group's tree may be this deep (a pane counts 1).
inline constexpr std::size_t kMaxSplitDepth = 32;

/// Visits every group in tree order.
template <class View, class F>
void for_each_group(View& view, F&& f) {
  for (auto& project : view.projects)
    for (auto& group : project.groups) f(group);
  for (auto& group : view.loose) f(group);
}

/// Visits every node of a tree in pre-order.
template <class F>
void for_each_node(const protocol::LayoutNode& node, F&& f) {
  f(node);
  if (const auto* split = std::get_if<protocol::Split>(&node)) {
    for_each_node(*split->before, f);
    for_each_node(*split->after, f);
  }
}

/// 1 for a pane; 1 + the deeper child's depth for a split.
std::size_t split_depth(const protocol::LayoutNode& node);
/// The panes of a tree in tree order.
std::vector<protocol::Pane> tree_panes(const protocol::LayoutNode& node);
std::vector<protocol::Pane> group_panes(const protocol::Group& group);
/// The session ids of all panes in tree order (duplicates kept).
std::vector<std::string> view_session_ids(const protocol::View& view);

/// The pane with this id in a tree, or null.
const protocol::Pane* find_pane(const protocol::LayoutNode& node, std::string_view pane_id);
/// The first group in tree order that holds the pane, or null.
const protocol::Group* find_group_of_pane(const protocol::View& view, std::string_view pane_id);
protocol::Group* find_group_of_pane(protocol::View& view, std::string_view pane_id);

/// Fails with "no such pane: {}" or "the group is split as deep as it may go".
Status check_split_room(const protocol::View& view, std::string_view pane_id);

/// How split_pane divides a pane.
struct SplitArgs {
  std::optional<std::string> id;
  protocol::Pane pane;  ///< the new pane
  bool before = false;  ///< the new pane becomes the `before` child
  double ratio = 0.5;   ///< the new pane's share
  protocol::SplitDirection direction = protocol::SplitDirection::right;
  bool pinned = false;
};

/// Replaces the pane by a split of it and the new pane; the split's ratio is
/// `ratio` when the new pane comes before, else 1 - `ratio`. False when the
/// pane is not in the tree.
bool split_pane(protocol::LayoutNode& tree, std::string_view pane_id, const SplitArgs& args);
/// Replaces the anchor by a split of it and `moved`, ratio 0.5, not pinned.
bool insert_split(protocol::LayoutNode& tree, std::string_view anchor_id, std::string split_id, protocol::Pane moved,
                  bool before, protocol::SplitDirection direction);

struct Detached {
  std::optional<protocol::LayoutNode> rest;  ///< none when the tree was the pane alone
  std::optional<protocol::Pane> pane;        ///< the pane taken out
};
/// Takes the pane out; a split left with one child becomes that child.
Detached detach_pane(const protocol::LayoutNode& tree, std::string_view pane_id);
/// The tree without any pane showing the session; none when nothing remains.
std::optional<protocol::LayoutNode> prune_tree(const protocol::LayoutNode& tree, std::string_view session_id);
/// The group with its tree pruned and its focus (to the first remaining
/// pane) and zoom (cleared) repaired; none when no pane remains.
std::optional<protocol::Group> prune_group(const protocol::Group& group, std::string_view session_id);
/// After a pane left the group: moves a lost focus to the first pane and
/// clears a lost zoom.
void repair_focus(protocol::Group& group);

/// Focuses the pane, clearing a zoom on another pane; true when it changed.
bool focus_pane(protocol::Group& group, std::string_view pane_id);
/// The pane with this id shows `session_id` from now on.
bool rebind_pane(protocol::LayoutNode& tree, std::string_view pane_id, std::string session_id);
/// Removes every pane showing the session (and emptied groups); false when
/// no pane showed it.
bool remove_session_from_view(protocol::View& view, std::string_view session_id);

}  // namespace plaxon::arrangement
