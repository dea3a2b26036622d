/*
 * Exercises the handlers that read the view, add, remove, change and import projects, and close
 * panes, against a store that starts at revision 100. Handlers that end sessions are also given
 * the fake sessions: a test sets which are live or being handed off, then reads back which were
 * ended. As every successful change raises the revision, the number in a reply shows whether
 * anything was committed and whether several edits went in as one.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "arrangement/tree.hpp"
#include "reply_support.hpp"

namespace plaxon::arrangement {
namespace {

namespace fs = std::filesystem;
namespace control = protocol::control;
using namespace testing;
using protocol::ErrorCode;

// project:1 at /p holds group:1 = split(pane:1, pane:2) and group:2 = pane:3; loose group:3 =
// pane:4. Session s1 shows in both pane:1 and pane:3, so ending or moving it affects two groups.
class ProjectRequests : public StoreTest {
 protected:
  void SetUp() override {
    protocol::View view;
    view.revision = 100;
    view.projects.push_back(project("project:1", "/p",
                                    {group("group:1", split(pane("pane:1", "s1"), pane("pane:2", "s2")), "pane:1"),
                                     group("group:2", pane("pane:3", "s1"), "pane:3")}));
    view.loose.push_back(group("group:3", pane("pane:4", "s4"), "pane:4"));
    start(view);
    sessions.live = {"s1", "s2", "s4"};
  }
};

TEST_F(ProjectRequests, ViewAnswersTheCurrentViewEvenWhenFrozen) {
  // Reading the view still works in a frozen store, unlike the changes tested below, which are
  // refused as busy.
  store->set_frozen(true);
  auto state = reply_as<control::ViewState>(handle_view(*store, control::View{seq}));
  EXPECT_EQ(state.view, store->current());
  EXPECT_EQ(state.re, seq);
}

TEST_F(ProjectRequests, ProjectAddCanonicalisesAndFindsAnExistingProject) {
  TempDir dir;
  fs::create_directory(dir.path() / "work");
  // The link and the directory are two names for one place. Adding the link has to store the path
  // it resolves to, with a label taken from that path's last part.
  fs::create_directory_symlink(dir.path() / "work", dir.path() / "link");
  auto added = reply_as<control::ProjectAdded>(
      handle_project_add(*store, control::ProjectAdd{(dir.path() / "link").string(), {}, seq}));
  EXPECT_EQ(added.revision, 101u);
  protocol::View view = store->current();
  ASSERT_EQ(view.projects.size(), 2u);
  EXPECT_EQ(view.projects[1].path, (dir.path() / "work").string());
  EXPECT_EQ(view.projects[1].label, "work");
  EXPECT_EQ(view.projects[1].id, added.project);

  // Adding the resolved path finds the project made through the link. The revision stays at 101,
  // so the label "other" is not applied to it.
  auto again = reply_as<control::ProjectAdded>(
      handle_project_add(*store, control::ProjectAdd{(dir.path() / "work").string(), "other", seq}));
  EXPECT_EQ(again.project, added.project);
  EXPECT_EQ(again.revision, 101u);

  auto root = reply_as<control::ProjectAdded>(handle_project_add(*store, control::ProjectAdd{"/", {}, seq}));
  // The root directory has no last part to use as a label, so the label is the path itself.
  EXPECT_EQ(store->current().projects.back().label, "/");
  EXPECT_EQ(root.revision, 102u);
}

TEST_F(ProjectRequests, ProjectAddErrors) {
  TempDir dir;
  std::string file = (dir.path() / "f").string();
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // request names it.
  std::ofstream(file) << "x";
  std::string missing = (dir.path() / "nope").string();
  expect_error(handle_project_add(*store, control::ProjectAdd{missing, {}, seq}), ErrorCode::not_found,
               missing + ": No such file or directory");
  expect_error(handle_project_add(*store, control::ProjectAdd{file, {}, seq}), ErrorCode::not_found,
               "not a directory: " + file);
  store->set_frozen(true);
  // A real directory, so the freeze is the sole reason for the refusal.
  expect_busy(handle_project_add(*store, control::ProjectAdd{dir.path().string(), {}, seq}));
  EXPECT_EQ(revision(), 100u);
}

TEST_F(ProjectRequests, ProjectRemoveEndsItsSessionsAndDropsIt) {
  // Names every live session of the project, which is what lets the removal go ahead without a
  // conflict.
  std::vector<std::string> only = {"s1", "s2"};
  auto r = reply_as<control::Revised>(
      handle_project_remove(*store, control::ProjectRemove{"project:1", only, seq}, sessions));
  EXPECT_EQ(r.revision, 101u);
  // s1 has two panes in the project but is ended once.
  EXPECT_EQ(sessions.ended, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_TRUE(store->current().projects.empty());
  EXPECT_EQ(store->current().loose.size(), 1u);
}

TEST_F(ProjectRequests, ProjectRemoveRefusals) {
  expect_error(handle_project_remove(*store, control::ProjectRemove{"project:x", {}, seq}, sessions),
               ErrorCode::not_found, "no such project: project:x");
  // s2 is no longer live, so the conflict message lists s1 alone. The request's empty list names
  // no session, which makes s1 an unexpected one; the {} in the next request gives no list at all
  // and gets past this check.
  sessions.live.erase("s2");
  expect_error(
      handle_project_remove(*store, control::ProjectRemove{"project:1", std::vector<std::string>{}, seq}, sessions),
      ErrorCode::conflict, "other live sessions are in this project: s1");
  // Ending s1 now fails because it is being handed off, and the project stays in place, as the
  // unchanged revision at the end confirms.
  sessions.handing_off = {"s1"};
  expect_error(handle_project_remove(*store, control::ProjectRemove{"project:1", {}, seq}, sessions), ErrorCode::busy,
               "s1 is being handed to a new daemon and was not killed; reconnect and ask again", true);
  sessions.handing_off.clear();
  store->set_frozen(true);
  expect_busy(handle_project_remove(*store, control::ProjectRemove{"project:1", {}, seq}, sessions));
  EXPECT_EQ(revision(), 100u);
}

TEST_F(ProjectRequests, PaneCloseEndsTheSessionAndRemovesAllItsPanes) {
  auto r = reply_as<control::Revised>(handle_pane_close(*store, control::PaneClose{"pane:3", seq}, sessions));
  EXPECT_EQ(r.revision, 101u);
  // Closing pane:3 ends s1, which pane:1 shows as well, so both panes go. group:2 is left empty
  // and dropped, while group:1 shrinks to pane:2 and takes it as its focus.
  EXPECT_EQ(sessions.ended, std::vector<std::string>{"s1"});
  auto groups = store->current().projects[0].groups;
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].root, pane("pane:2", "s2"));
  EXPECT_EQ(groups[0].focused, "pane:2");

  expect_error(handle_pane_close(*store, control::PaneClose{"pane:3", seq}, sessions), ErrorCode::not_found,
               "no such pane: pane:3");
  // Here the session is being handed off while the store is not frozen, so the message differs
  // from the one expect_busy looks for.
  sessions.handing_off = {"s4"};
  expect_error(handle_pane_close(*store, control::PaneClose{"pane:4", seq}, sessions), ErrorCode::busy,
               "s4 is being handed to a new daemon and was not killed; reconnect and ask again", true);
}

TEST_F(ProjectRequests, ProjectSetChangesOnlyWhatDiffers) {
  auto set = [&](std::optional<std::string> label, std::optional<bool> pinned) {
    return handle_project_set(*store, control::ProjectSet{"project:1", label, pinned, seq});
  };
  // These are the values the project already has, so the revision stays at 100.
  EXPECT_EQ(reply_as<control::Revised>(set("p", false)).revision, 100u);
  // Label and pin change together in one revision.
  EXPECT_EQ(reply_as<control::Revised>(set("Renamed", true)).revision, 101u);
  EXPECT_EQ(store->current().projects[0].label, "Renamed");
  EXPECT_TRUE(store->current().projects[0].pinned);
  expect_error(handle_project_set(*store, control::ProjectSet{"project:x", {}, {}, seq}), ErrorCode::not_found,
               "no such project: project:x");
  store->set_frozen(true);
  // The unknown project is not reported, because the freeze is checked first.
  expect_busy(handle_project_set(*store, control::ProjectSet{"project:x", {}, {}, seq}));
}

TEST_F(ProjectRequests, ViewImportSeedsOnce) {
  TempDir dir;
  // Import entries can name a session by its id or by its name: alpha is s1 and gamma is s5.
  LiveSession live[] = {{"s1", "alpha", 10}, {"s2", "beta", 11}, {"s4", "beta", 12}, {"s5", "gamma", 13}};
  control::ViewImport req;
  req.seq = seq;
  protocol::ImportProject imported{dir.path().string(), "Imported", true, {}};
  // The first two entries mean the same session, and the last matches none of the live ones and is
  // skipped.
  imported.groups.push_back({"first", {"alpha", "s1", "gamma", "unknown"}});
  req.projects.push_back(imported);
  // Matches the existing project by its path, so the reply gives project:1 in this position and no
  // second project is made.
  req.projects.push_back(protocol::ImportProject{"/p", std::nullopt, false, {}});
  req.loose.push_back({"later", {"s5"}});
  auto reply = reply_as<control::Imported>(handle_view_import(*store, req, live));
  protocol::View view = store->current();
  // The whole import is one change, however many projects and groups it touches.
  EXPECT_EQ(reply.revision, 101u);
  ASSERT_EQ(reply.projects.size(), 2u);
  EXPECT_EQ(reply.projects[1], "project:1");
  ASSERT_EQ(view.projects.size(), 2u);
  // The imported project comes first, ahead of project:1, in the order of the request.
  EXPECT_EQ(view.projects[0].id, reply.projects[0]);
  EXPECT_EQ(view.projects[0].label, "Imported");
  EXPECT_TRUE(view.projects[0].pinned);
  EXPECT_TRUE(view.seeded);
  ASSERT_TRUE(view.seed);
  EXPECT_TRUE(view.seed->starts_with("seed:"));
  // s1 (named twice) placed once; s5 ends in the later (loose) group, so
  // the first group keeps only s1.
  ASSERT_EQ(view.projects[0].groups.size(), 1u);
  EXPECT_EQ(view.projects[0].groups[0].label, "first");
  auto panes = group_panes(view.projects[0].groups[0]);
  ASSERT_EQ(panes.size(), 1u);
  EXPECT_EQ(panes[0].session, "s1");
  // s1's old panes in project:1 are gone, and group:2 with them.
  ASSERT_EQ(view.projects[1].groups.size(), 1u);
  EXPECT_EQ(group_panes(view.projects[1].groups[0])[0].session, "s2");
  EXPECT_EQ(view.loose.back().label, "later");

  // The same request is refused the second time because the first import marked the view as
  // seeded.
  expect_error(handle_view_import(*store, req, live), ErrorCode::conflict, "the view is already seeded");
}

}  // namespace
}  // namespace plaxon::arrangement
