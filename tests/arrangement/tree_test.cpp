/*
 * Checks the edits made on layout trees, groups and views held in memory, without a store or a
 * file. A layout node is either a Pane or a Split with two children, so the tests reach into a
 * tree with std::get, which throws and fails the test if the shape is wrong. Some functions change
 * their argument and report success, while detach_pane and prune_group hand back what is left. The
 * last tests cover the choice of a project for a directory and the form of new ids.
 */
#include <gtest/gtest.h>

#include "arrangement/ids.hpp"
#include "arrangement/placement.hpp"
#include "arrangement/tree.hpp"
#include "view_support.hpp"

namespace plaxon::arrangement {
namespace {

using namespace testing;
using protocol::Pane;
using protocol::Split;

struct SplitCase {
  bool before;
  double ratio;
  // A split's ratio is the share of its before child. A new pane that takes 0.3 on the after side
  // is therefore stored as 1 - 0.3 = 0.7, and on the before side as 0.3.
  double stored;
  const char* first;  // pane id of the split's `before` child
};

TEST(SplitPane, GivenRatioIsAlwaysTheNewPanesShare) {
  const SplitCase cases[] = {
      {false, 0.3, 0.7, "pane:old"},
      {true, 0.3, 0.3, "pane:new"},
      {false, 0.5, 0.5, "pane:old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "before=" << c.before << " ratio=" << c.ratio);
    // The target is a child and not the root, so the new split has to replace a leaf inside the
    // tree.
    protocol::LayoutNode tree = split(pane("pane:a", "sa"), pane("pane:old", "so"));
    SplitArgs args{"split:x", std::get<Pane>(pane("pane:new", "sn")), c.before,
                   c.ratio,   protocol::SplitDirection::down,         true};
    ASSERT_TRUE(split_pane(tree, "pane:old", args));
    const auto& inner = std::get<Split>(*std::get<Split>(tree).after);
    EXPECT_EQ(inner.ratio, c.stored);
    EXPECT_EQ(std::get<Pane>(*inner.before).id, c.first);
    EXPECT_EQ(inner.id, "split:x");
    EXPECT_EQ(inner.direction, protocol::SplitDirection::down);
    EXPECT_TRUE(inner.pinned);
  }
  protocol::LayoutNode lone = pane("pane:a", "sa");
  // Without the target pane there is nothing to split, and the call reports false.
  EXPECT_FALSE(split_pane(lone, "pane:missing", SplitArgs{}));
}

TEST(SplitDepth, LimitsSplittingAt32) {
  protocol::View view;
  view.loose.push_back(group("group:1", chain(31), "pane:last"));
  // A lone pane counts as depth 1, so the 30 nested splits of chain(31) give 31. That leaves room
  // for one more level, and at 32 splitting is refused.
  EXPECT_EQ(split_depth(view.loose[0].root), 31u);
  EXPECT_TRUE(check_split_room(view, "pane:last"));
  view.loose[0].root = chain(32);
  auto full = check_split_room(view, "pane:last");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "the group is split as deep as it may go");
  // An unknown pane has an error of its own that names the id, distinct from the one for a full
  // group.
  EXPECT_EQ(check_split_room(view, "pane:nope").error().to_string(), "no such pane: pane:nope");
}

TEST(DetachPane, ASplitLosingAChildBecomesTheOtherChild) {
  // split(a, split(b, c)) minus b -> split(a, c) keeping the outer split.
  protocol::LayoutNode tree =
      split(pane("pane:a", "sa"), split(pane("pane:b", "sb"), pane("pane:c", "sc"), 0.4, "split:in"), 0.3, "split:out");
  // The inner split vanishes with its id and its 0.4, and pane:c takes over its whole area, so the
  // outer ratio 0.3 still holds.
  Detached d = detach_pane(tree, "pane:b");
  ASSERT_TRUE(d.pane);
  EXPECT_EQ(d.pane->session, "sb");
  ASSERT_TRUE(d.rest);
  EXPECT_EQ(*d.rest, split(pane("pane:a", "sa"), pane("pane:c", "sc"), 0.3, "split:out"));

  // Taking the only pane leaves no tree, so rest is empty while the pane is still handed back.
  Detached last = detach_pane(pane("pane:a", "sa"), "pane:a");
  EXPECT_FALSE(last.rest);
  EXPECT_TRUE(last.pane);
}

TEST(PruneGroup, RepairsFocusAndZoomOrDropsTheGroup) {
  auto g = group("group:1", split(pane("pane:a", "sa"), split(pane("pane:b", "sb"), pane("pane:c", "sc"))), "pane:b",
                 "pane:b");
  // The group is pruned by session, not by pane id. pane:b of session sb was both focused and
  // zoomed, so the focus moves to pane:a, the first pane left, and the zoom is cleared.
  auto pruned = prune_group(g, "sb");
  ASSERT_TRUE(pruned);
  EXPECT_EQ(pruned->focused, "pane:a");
  EXPECT_FALSE(pruned->zoomed);

  // The first call left g as it was, so pane:b is still there and keeps both focus and zoom.
  auto kept = prune_group(g, "sc");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->focused, "pane:b");
  EXPECT_EQ(kept->zoomed, "pane:b");

  EXPECT_FALSE(prune_group(group("group:2", pane("pane:x", "sx"), "pane:x"), "sx"));
}

TEST(RemoveSession, EmptiedGroupsGoAndTheProjectStays) {
  protocol::View view;
  view.projects.push_back(project("project:1", "/p", {group("group:1", pane("pane:a", "s"), "pane:a")}));
  view.loose.push_back(group("group:2", split(pane("pane:b", "s"), pane("pane:c", "t")), "pane:b"));
  EXPECT_FALSE(remove_session_from_view(view, "nobody"));
  // One call covers the projects and the loose groups: session s has a pane in each. The loose
  // group shrinks to pane:c, which also takes over the focus from pane:b.
  ASSERT_TRUE(remove_session_from_view(view, "s"));
  ASSERT_EQ(view.projects.size(), 1u);
  EXPECT_TRUE(view.projects[0].groups.empty());
  ASSERT_EQ(view.loose.size(), 1u);
  EXPECT_EQ(view.loose[0].root, pane("pane:c", "t"));
  EXPECT_EQ(view.loose[0].focused, "pane:c");
}

TEST(FocusPane, ClearsAZoomOnAnotherPane) {
  auto g = group("group:1", split(pane("pane:a", "sa"), pane("pane:b", "sb")), "pane:a", "pane:a");
  // The result tells whether anything changed, so focusing the pane that already has the focus
  // gives false.
  EXPECT_FALSE(focus_pane(g, "pane:a"));
  EXPECT_TRUE(focus_pane(g, "pane:b"));
  EXPECT_EQ(g.focused, "pane:b");
  EXPECT_FALSE(g.zoomed);
}

TEST(PlaceInNewGroup, ThreeSessionsShareTheWidthEqually) {
  protocol::View view;
  std::string sessions[] = {"s1", "s2", "s3"};
  // A default PlaceTarget names no project, so the group lands among the loose ones.
  NewGroup made = place_in_new_group(view, PlaceTarget{}, sessions, "tab");
  ASSERT_EQ(view.loose.size(), 1u);
  const auto& g = view.loose[0];
  EXPECT_EQ(g.id, made.group);
  EXPECT_EQ(g.label, "tab");
  const auto& outer = std::get<Split>(g.root);
  // The splits nest to the right: s1 gets 1/3, and the inner split halves the remaining 2/3, which
  // gives s2 and s3 1/3 each.
  EXPECT_DOUBLE_EQ(outer.ratio, 1.0 / 3);
  EXPECT_FALSE(outer.id);
  EXPECT_EQ(std::get<Pane>(*outer.before).session, "s1");
  const auto& inner = std::get<Split>(*outer.after);
  EXPECT_EQ(inner.ratio, 0.5);
  EXPECT_EQ(std::get<Pane>(*inner.before).session, "s2");
  EXPECT_EQ(std::get<Pane>(*inner.after).session, "s3");
  EXPECT_EQ(g.focused, std::get<Pane>(*outer.before).id);
  EXPECT_EQ(made.pane, g.focused);
  auto panes = group_panes(g);
  EXPECT_NE(panes[0].id, panes[1].id);
  EXPECT_NE(panes[1].id, panes[2].id);
}

TEST(ProjectForCwd, LongestWholeComponentMatchWinsLaterOnTie) {
  std::vector<protocol::Project> projects = {
      project("project:a", "/srv/app"),
      project("project:b", "/srv/app/web"),
      project("project:c", "/srv/app"),
      project("project:r", "/"),
  };
  struct Case {
    const char* cwd;
    // The wanted index into projects. /srv/app/web/src fits several paths and takes the longest,
    // 1; /srv/app ties between 0 and 2 and takes the later. /srv/app2 is no match for /srv/app, as
    // components must be equal in full, so it falls to the root project, 3. An empty directory has
    // no project at all.
    std::optional<std::size_t> want;
  } cases[] = {
      {"/srv/app/web/src", 1}, {"/srv/app", 2}, {"/srv/app2", 3}, {"/elsewhere", 3}, {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cwd);
    EXPECT_EQ(project_for_cwd(projects, c.cwd), c.want);
  }
  // Without the root project nothing is left to catch /srv/app2.
  projects.pop_back();
  EXPECT_EQ(project_for_cwd(projects, "/srv/app2"), std::nullopt);
}

TEST(ViewIds, FreshIdsHaveTheFormAndDiffer) {
  protocol::View view;
  // The first id is not added to the view, so the two differ without the view's help.
  std::string a = new_view_id(view, "pane"), b = new_view_id(view, "pane");
  EXPECT_NE(a, b);
  // Five characters for "pane:" and twelve lowercase hex digits; format_view_id pads shorter
  // numbers with zeros.
  ASSERT_EQ(a.size(), 5u + 12u);
  EXPECT_TRUE(a.starts_with("pane:"));
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(format_view_id("seed", 0xabc), "seed:000000000abc");
}

}  // namespace
}  // namespace plaxon::arrangement
