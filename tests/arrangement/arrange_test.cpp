/*
 * Runs the handlers that move, zoom, focus and rearrange panes against a store holding a small
 * fixed view, then checks both the reply and the stored view. The view starts at revision 50, so a
 * reply of 51 means one change was committed and 50 means none was. Where a test needs a different
 * tree, it writes one straight into the store through a transaction before calling the handler.
 * Refusals are matched by error code and exact message. Freezing the store comes last in a test,
 * because nothing here unfreezes it.
 */
#include <gtest/gtest.h>

#include "arrangement/tree.hpp"
#include "reply_support.hpp"

namespace plaxon::arrangement {
namespace {

namespace control = protocol::control;
using namespace testing;
using protocol::ErrorCode;
using protocol::Split;

// project:1 holds group:1 = split:1(pane:a, pane:b) and group:2 = pane:c;
// loose group:3 = pane:d.
class Arrange : public StoreTest {
 protected:
  void SetUp() override {
    protocol::View view;
    view.revision = 50;
    view.projects.push_back(
        project("project:1", "/p",
                {group("group:1", split(pane("pane:a", "sa"), pane("pane:b", "sb"), 0.5, "split:1"), "pane:a"),
                 group("group:2", pane("pane:c", "sc"), "pane:c")}));
    view.loose.push_back(group("group:3", pane("pane:d", "sd"), "pane:d"));
    start(view);
  }
  // Sends the fixture's seq, which expect_error looks for in the reply.
  protocol::Control move(std::string pane, protocol::MoveTarget to) {
    return handle_pane_move(*store, control::PaneMove{std::move(pane), std::move(to), seq});
  }
  // The defaults aim at group:1 with no pane zoomed, so a test names just what it varies.
  protocol::Control arrange(protocol::LayoutNode root, std::string focused,
                            std::optional<std::string> zoomed = std::nullopt, std::string group = "group:1") {
    return handle_group_arrange(
        *store, control::GroupArrange{std::move(group), std::move(root), std::move(focused), zoomed, seq});
  }
};

TEST_F(Arrange, MoveBesideAnotherGroupsPaneDropsTheEmptiedGroup) {
  // The true puts the moved pane first: pane:c ends up in the before half and pane:d in the after
  // half.
  auto r = move("pane:c", protocol::MoveBeside{"pane:d", protocol::SplitDirection::down, true});
  EXPECT_EQ(reply_as<control::Revised>(r).revision, 51u);
  // Kept in a local because g and s below are references into it.
  protocol::View view = store->current();
  // pane:c was the sole pane of group:2, so moving it out removes that group and leaves group:1.
  ASSERT_EQ(view.projects[0].groups.size(), 1u);
  const auto& g = view.loose[0];
  const auto& s = std::get<Split>(g.root);
  EXPECT_EQ(*s.before, pane("pane:c", "sc"));
  EXPECT_EQ(*s.after, pane("pane:d", "sd"));
  EXPECT_EQ(s.ratio, 0.5);
  EXPECT_EQ(s.direction, protocol::SplitDirection::down);
  // The id is made up during the move, so its prefix is checked and not its whole value. The first
  // operand guards against reading an empty optional.
  EXPECT_TRUE(s.id && s.id->starts_with("split:"));
  EXPECT_EQ(g.focused, "pane:c");
}

TEST_F(Arrange, MoveToNewGroupStaysInTheSameContainer) {
  // pane:c already has group:2 to itself, so there is nothing to change. The reply is still a
  // success, carrying the old revision.
  EXPECT_EQ(reply_as<control::Revised>(move("pane:c", protocol::MoveToNewGroup{})).revision, 50u);
  EXPECT_EQ(reply_as<control::Revised>(move("pane:a", protocol::MoveToNewGroup{})).revision, 51u);
  auto groups = store->current().projects[0].groups;
  // pane:a leaves split:1 for a group of its own at the end, taking the project from two groups to
  // three. What is left of group:1 collapses from a split to the bare pane:b.
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].root, pane("pane:b", "sb"));
  // group:1 was focused on pane:a, which has left, so the focus passes to the remaining pane.
  EXPECT_EQ(groups[0].focused, "pane:b");
  EXPECT_EQ(groups[2].root, pane("pane:a", "sa"));
  EXPECT_EQ(groups[2].focused, "pane:a");
}

TEST_F(Arrange, MoveRefusals) {
  using protocol::MoveBeside;
  // The message names whichever pane is missing: here the one to be moved, two calls below the one
  // to move beside.
  expect_error(move("pane:x", MoveBeside{"pane:a"}), ErrorCode::not_found, "no such pane: pane:x");
  expect_error(move("pane:a", MoveBeside{"pane:a"}), ErrorCode::not_found, "a pane cannot move beside itself");
  expect_error(move("pane:a", MoveBeside{"pane:y"}), ErrorCode::not_found, "no such pane: pane:y");
  // The move that follows would be valid in an unfrozen store, so the busy reply comes from the
  // freeze alone.
  store->set_frozen(true);
  expect_busy(move("pane:a", MoveBeside{"pane:c"}));
  EXPECT_EQ(revision(), 50u);
}

TEST_F(Arrange, MoveIntoAFullGroupChangesNothing) {
  {
    auto tx = store->begin();
    // chain(32) is already at the depth limit, so a split at pane:last would go one level too
    // deep. The root that held pane:d is replaced here, so the focus is also set to a pane of the
    // new tree.
    tx.view().loose[0].root = chain(32);
    tx.view().loose[0].focused = "pane:last";
    tx.commit();
  }
  protocol::View before = store->current();
  expect_error(move("pane:a", protocol::MoveBeside{"pane:last"}), ErrorCode::not_found,
               "the group is split as deep as it may go");
  // Comparing whole views shows that pane:a was not taken out of group:1 before the move was
  // refused.
  EXPECT_EQ(store->current(), before);
}

TEST_F(Arrange, ZoomFocusesAndFocusElsewhereClearsIt) {
  // Both helpers return the revision from the reply, so each step below shows whether it committed
  // a change.
  auto zoom = [&](std::string p, bool on) {
    return reply_as<control::Revised>(handle_pane_zoom(*store, control::PaneZoom{p, on, seq})).revision;
  };
  auto focus = [&](std::string p) {
    return reply_as<control::Revised>(handle_pane_focus(*store, control::PaneFocus{p, seq})).revision;
  };
  EXPECT_EQ(zoom("pane:b", true), 51u);
  // group:1 started with pane:a focused; zooming pane:b moves the focus along with it.
  EXPECT_EQ(store->current().projects[0].groups[0].focused, "pane:b");
  EXPECT_EQ(zoom("pane:b", true), 51u);
  // Moving the focus and clearing the zoom on pane:b count as one change, from 51 to 52.
  EXPECT_EQ(focus("pane:a"), 52u);
  EXPECT_FALSE(store->current().projects[0].groups[0].zoomed);
  EXPECT_EQ(focus("pane:a"), 52u);
  // pane:a is not zoomed, so turning its zoom off changes nothing.
  EXPECT_EQ(zoom("pane:a", false), 52u);
  expect_error(handle_pane_focus(*store, control::PaneFocus{"pane:x", seq}), ErrorCode::not_found,
               "no such pane: pane:x");
  store->set_frozen(true);
  // pane:x does not exist, yet the answer is busy and not not_found: the freeze is checked before
  // the pane is looked up.
  expect_busy(handle_pane_zoom(*store, control::PaneZoom{"pane:x", true, seq}));
}

TEST_F(Arrange, GroupArrangeKeepsTheGroupsOwnPanes) {
  // Submitted leaves carry a wrong session; the group's own panes are used.
  auto r = arrange(
      split(pane("pane:b", "forged"), pane("pane:a", "forged"), 0.25, "split:1", protocol::SplitDirection::down),
      "pane:b", "pane:b");
  EXPECT_EQ(reply_as<control::Revised>(r).revision, 51u);
  auto g = store->current().projects[0].groups[0];
  // The swapped order, the ratio and the direction come from the request, while the sessions sb
  // and sa come from the stored group. split:1 keeps its id because it already belongs to this
  // group.
  EXPECT_EQ(g.root, split(pane("pane:b", "sb"), pane("pane:a", "sa"), 0.25, "split:1", protocol::SplitDirection::down));
  EXPECT_EQ(g.zoomed, "pane:b");
  // The same arrangement again changes nothing.
  r = arrange(g.root, "pane:b", "pane:b");
  EXPECT_EQ(reply_as<control::Revised>(r).revision, 51u);
}

TEST_F(Arrange, GroupArrangeGivesDuplicateAndForeignSplitIdsFreshOnes) {
  {
    // Gives group:2 a split called split:taken, so that this id is foreign to group:1 in the
    // requests below.
    auto tx = store->begin();
    tx.view().projects[0].groups[1].root = split(pane("pane:c", "sc"), pane("pane:e", "se"), 0.5, "split:taken");
    tx.commit();
  }
  // This request fails on its panes before its split ids matter, since group:1 has no pane:c2.
  auto r = arrange(split(split(pane("pane:a", ""), pane("pane:b", ""), 0.5, "split:dup"),
                         split(pane("pane:c2", ""), pane("pane:c3", ""), 0.5, "split:dup"), 0.5, "split:taken"),
                   "pane:a");
  expect_error(r, ErrorCode::not_found, "the group has no pane pane:c2 to place, or it is named twice");

  // A foreign split id and two splits sharing one.
  {
    auto tx = store->begin();
    // Four panes in group:1 let the next request name each of them exactly once and so get as far
    // as the split ids.
    tx.view().projects[0].groups[0].root =
        split(split(pane("pane:a", "sa"), pane("pane:b", "sb")), split(pane("pane:f", "sf"), pane("pane:g", "sg")));
    tx.commit();
  }
  r = arrange(split(split(pane("pane:a", ""), pane("pane:b", ""), 0.5, "split:dup"),
                    split(pane("pane:f", ""), pane("pane:g", ""), 0.5, "split:dup"), 0.5, "split:taken"),
              "pane:a");
  reply_as<control::Revised>(r);
  auto root = std::get<Split>(store->current().projects[0].groups[0].root);
  ASSERT_TRUE(root.id);
  EXPECT_NE(*root.id, "split:taken");
  // Of the two splits that share an id, the one in the before half keeps split:dup and the one in
  // the after half gets a new id.
  EXPECT_EQ(std::get<Split>(*root.before).id, "split:dup");
  const auto& second = std::get<Split>(*root.after).id;
  ASSERT_TRUE(second);
  EXPECT_NE(*second, "split:dup");
  EXPECT_TRUE(second->starts_with("split:"));
}

TEST_F(Arrange, GroupArrangeRefusals) {
  using P = protocol::LayoutNode;
  // Names both panes of group:1 once, so it is valid for that group. The cases using it fail on
  // their group, focus or zoom, not on the tree.
  P ab = split(pane("pane:a", ""), pane("pane:b", ""));
  // Each case breaks one rule. Ratios 0 and 1 are both refused, so the permitted range excludes
  // its ends. Sessions are left empty because the handler takes them from the stored group.
  struct Case {
    const char* name;
    P root;
    std::string focused;
    std::optional<std::string> zoomed;
    std::string group;
    std::string message;
  } cases[] = {
      {"too deep", chain(33), "pane:a", {}, "group:1", "the arrangement nests deeper than a group may"},
      {"unknown group", ab, "pane:a", {}, "group:x", "no such group: group:x"},
      {"ratio 1",
       split(pane("pane:a", ""), pane("pane:b", ""), 1.0),
       "pane:a",
       {},
       "group:1",
       "a divider's ratio must be between 0 and 1"},
      {"ratio 0",
       split(pane("pane:a", ""), pane("pane:b", ""), 0.0),
       "pane:a",
       {},
       "group:1",
       "a divider's ratio must be between 0 and 1"},
      {"named twice",
       split(pane("pane:a", ""), pane("pane:a", "")),
       "pane:a",
       {},
       "group:1",
       "the group has no pane pane:a to place, or it is named twice"},
      {"left out", pane("pane:a", ""), "pane:a", {}, "group:1", "the arrangement leaves out pane pane:b"},
      {"focus outside", ab, "pane:c", {}, "group:1", "the focused pane pane:c is not in the group"},
      {"zoom unfocused", ab, "pane:a", "pane:b", "group:1", "only the focused pane can be zoomed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same code is expected throughout, even for a bad ratio or zoom, so the message is what
    // tells the refusals apart.
    expect_error(arrange(c.root, c.focused, c.zoomed, c.group), ErrorCode::not_found, c.message);
  }
  // Checked once after the loop, which is enough to show that no case committed a change.
  EXPECT_EQ(revision(), 50u);
  store->set_frozen(true);
  expect_busy(arrange(ab, "pane:a"));
}

}  // namespace
}  // namespace plaxon::arrangement
