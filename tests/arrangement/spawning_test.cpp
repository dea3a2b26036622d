/*
 * Tests the two halves of giving a new session a pane. A begin or prepare call checks the request
 * against the store and returns a plan; a finish or place call later puts the started session into
 * the view as it then stands. No process is started here, so the tests pass ids such as "new" to
 * the second half. Some change or freeze the store between the halves, or write a plan by hand, to
 * show what happens when the plan no longer fits. The last test covers removing the panes of a
 * session that has ended.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arrangement/placement.hpp"
#include "arrangement/tree.hpp"
#include "reply_support.hpp"

namespace plaxon::arrangement {
namespace {

namespace control = protocol::control;
using namespace testing;
using protocol::ErrorCode;
using protocol::Split;

// project:1 at /srv/app holds group:1 = pane:a (session sa); loose group:2
// = pane:b (sb).
class Spawning : public StoreTest {
 protected:
  void SetUp() override {
    protocol::View view;
    view.revision = 10;
    view.projects.push_back(project("project:1", "/srv/app", {group("group:1", pane("pane:a", "sa"), "pane:a")}));
    view.loose.push_back(group("group:2", pane("pane:b", "sb"), "pane:b"));
    start(view);
    sessions.live = {"sa", "sb", "new"};
  }
  // The directory lies outside /srv/app, so a session that has to be placed by its directory ends
  // up loose and not in project:1.
  control::PaneSplit split_req(std::optional<double> ratio, bool before = false, std::string target = "pane:a") {
    control::PaneSplit req;
    req.pane = std::move(target);
    req.ratio = ratio;
    req.before = before;
    req.direction = protocol::SplitDirection::down;
    req.spec.cwd = "/nonexistent/dir";
    req.seq = seq;
    return req;
  }
  // Both halves, with "new" as the spawned session.
  protocol::Control split_now(const control::PaneSplit& req) {
    auto plan = begin_pane_split(*store, req);
    // A refusal in the first half becomes an ordinary error reply, so a caller reads the result
    // the same way whichever half produced it.
    if (!plan) return failure_reply(req.seq, plan.error());
    return finish_pane_split(*store, *plan, "new", sessions, req.seq);
  }
  // The reference points into view_copy and goes stale at the next call, which overwrites that
  // copy.
  const protocol::Group& group1() {
    view_copy = store->current();
    return view_copy.projects[0].groups[0];
  }
  protocol::View view_copy;
};

TEST_F(Spawning, SplitRatioIsTheNewPanesShareAndPinsTheSplit) {
  // The stored ratio is the share of the before half. A new pane that asks for 0.3 and goes after
  // is stored as 1 - 0.3 = 0.7; going before, it is stored as 0.3. With no ratio the split is even
  // and not pinned. 0.05 and 0.95 are the ends of the range and are accepted.
  struct Case {
    std::optional<double> ratio;
    bool before;
    double stored;
    bool pinned;
  } cases[] = {{0.3, false, 0.7, true},
               {0.3, true, 0.3, true},
               {std::nullopt, false, 0.5, false},
               {0.05, true, 0.05, true},
               {0.95, true, 0.95, true}};
  for (const auto& c : cases) {
    // -1 in the trace means that no ratio was given.
    SCOPED_TRACE(::testing::Message() << c.ratio.value_or(-1) << " before=" << c.before);
    start(store->current());
    {
      auto tx = store->begin();
      // The previous case left group:1 split, so it is reset to a single pane before the next one.
      tx.view().projects[0].groups[0] = group("group:1", pane("pane:a", "sa"), "pane:a");
      tx.commit();
    }
    auto reply = split_now(split_req(c.ratio, c.before));
    auto created = reply_as<control::Created>(reply);
    EXPECT_EQ(created.id, "new");
    const auto& g = group1();
    const auto& s = std::get<Split>(g.root);
    EXPECT_EQ(s.ratio, c.stored);
    EXPECT_EQ(s.pinned, c.pinned);
    EXPECT_EQ(s.direction, protocol::SplitDirection::down);
    // The new pane is looked for on the side the request asked for, and it must also have taken
    // the focus.
    const auto& new_pane = std::get<protocol::Pane>(c.before ? *s.before : *s.after);
    EXPECT_EQ(new_pane.session, "new");
    EXPECT_EQ(created.pane, new_pane.id);
    EXPECT_EQ(g.focused, new_pane.id);
  }
}

TEST_F(Spawning, SplitRefusedBeforeTheSpawn) {
  // 0.04 is just under the lower end. NaN compares false with every number, so a check that looks
  // for values below 0.05 or above 0.95 would let it through.
  struct Case {
    const char* name;
    control::PaneSplit req;
    ErrorCode code;
    std::string message;
  } cases[] = {
      {"0.04", split_req(0.04), ErrorCode::proto_error, "a split's ratio must be between 0.05 and 0.95"},
      {"nan", split_req(std::nan("")), ErrorCode::proto_error, "a split's ratio must be between 0.05 and 0.95"},
      {"no pane", split_req(0.5, false, "pane:x"), ErrorCode::not_found, "no such pane: pane:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = begin_pane_split(*store, c.req);
    ASSERT_FALSE(plan);
    expect_error(failure_reply(seq, plan.error()), c.code, c.message);
  }
  {
    auto tx = store->begin();
    // Fills the loose group to the depth limit, so that the first half can refuse the split before
    // a session is started.
    tx.view().loose[0].root = chain(32);
    tx.commit();
  }
  auto full = begin_pane_split(*store, split_req(0.5, false, "pane:last"));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "the group is split as deep as it may go");
  store->set_frozen(true);
  expect_busy(failure_reply(seq, begin_pane_split(*store, split_req(0.5)).error()));
}

TEST_F(Spawning, SplitAfterTheSpawnAdaptsToWhatChanged) {
  // The target pane vanished: the session lands by its directory (loose).
  auto plan = begin_pane_split(*store, split_req(0.5));
  ASSERT_TRUE(plan);
  {
    auto tx = store->begin();
    // Removes pane:a after the plan that targets it was made.
    tx.view().projects[0].groups.clear();
    tx.commit();
  }
  // With the target gone, the session's directory decides. It is in no project, so the session
  // gets a loose group, added at the end.
  auto placed = reply_as<control::Created>(finish_pane_split(*store, *plan, "new", sessions, seq));
  ASSERT_TRUE(placed.pane);
  EXPECT_EQ(group_panes(store->current().loose.back())[0].id, *placed.pane);

  // The group filled up meanwhile: the new session is ended again.
  {
    auto tx = store->begin();
    tx.view().loose[0].root = chain(32);
    tx.commit();
  }
  plan = begin_pane_split(*store, split_req(0.5, false, "pane:c1"));
  ASSERT_FALSE(plan);
  // The first half refuses a full group, so the plan is written by hand to reach the depth check
  // in the second half.
  plan = SplitPlan{"pane:last", protocol::SplitDirection::right, false, std::nullopt, ""};
  std::uint64_t before = revision();
  expect_error(finish_pane_split(*store, *plan, "new", sessions, seq), ErrorCode::not_found,
               "the group is split as deep as it may go");
  // The session was already started and cannot be placed, so it is ended, and the view keeps its
  // revision.
  EXPECT_EQ(sessions.ended, std::vector<std::string>{"new"});
  EXPECT_EQ(revision(), before);

  // Frozen meanwhile: the session keeps running without a pane.
  store->set_frozen(true);
  // The plan still targets the full group, but the freeze decides first: the reply is a success
  // without a pane, and the reason goes to the log.
  auto unplaced = reply_as<control::Created>(finish_pane_split(*store, *plan, "new2", sessions, seq));
  EXPECT_FALSE(unplaced.pane);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            "plaxond: session new2 has no pane: the view is being handed to a new daemon; reconnect "
            "and ask again");
}

TEST_F(Spawning, GroupNewGoesToTheNamedProjectOrLoose) {
  control::GroupNew req;
  req.project = "project:1";
  req.label = "work";
  req.seq = seq;
  auto plan = begin_group_new(*store, req);
  ASSERT_TRUE(plan);
  auto made = reply_as<control::GroupCreated>(finish_group_new(*store, *plan, req, "new"));
  EXPECT_EQ(made.id, "new");
  EXPECT_EQ(made.revision, 12u);  // placed, then labelled
  auto g = store->current().projects[0].groups.back();
  // The group is added at the end of the named project, and the reply carries the ids of both the
  // group and its focused pane.
  EXPECT_EQ(g.id, made.group);
  EXPECT_EQ(g.label, "work");
  EXPECT_EQ(g.focused, made.pane);

  control::GroupNew loose;
  loose.spec.cwd = "/srv/app";  // a directory inside a project does not matter
  loose.seq = seq;
  plan = begin_group_new(*store, loose);
  ASSERT_TRUE(plan);
  reply_as<control::GroupCreated>(finish_group_new(*store, *plan, loose, "new2"));
  // With no project named, the group is loose even though its directory is that of project:1.
  EXPECT_EQ(group_panes(store->current().loose.back())[0].session, "new2");

  req.project = "project:x";
  auto unknown = begin_group_new(*store, req);
  ASSERT_FALSE(unknown);
  expect_error(failure_reply(seq, unknown.error()), ErrorCode::not_found, "no such project: project:x");
}

TEST_F(Spawning, GroupNewWithoutAPaneIsAnInternalError) {
  control::GroupNew req;
  req.seq = seq;
  CreatePlan plan{"", protocol::Place{std::nullopt, true}, true};
  // The session has started but there is no group or pane to report, so the reply is an error
  // naming the session.
  expect_error(finish_group_new(*store, plan, req, "new"), ErrorCode::internal, "session new started but has no pane");
}

TEST_F(Spawning, CreatePlacesByPlaceThenDirectory) {
  // Runs both halves in a row, with no ended sessions whose panes could be taken over.
  auto place = [&](protocol::CreateSpec spec, Strictness strictness, std::string id) {
    auto plan = prepare_create(*store, spec, strictness);
    EXPECT_TRUE(plan);
    return place_created_session(*store, *plan, id, {});
  };
  protocol::CreateSpec in_project;
  // A directory below /srv/app counts as inside project:1, so the session gets a new group there.
  in_project.cwd = "/srv/app/sub";
  auto pane = place(in_project, Strictness::strict, "s-proj");
  ASSERT_TRUE(pane);
  EXPECT_EQ(group_panes(store->current().projects[0].groups.back())[0].id, *pane);

  protocol::CreateSpec both;
  // Names a project and asks for loose at once; loose wins.
  both.place = protocol::Place{"project:1", true};
  pane = place(both, Strictness::strict, "s-both");
  EXPECT_EQ(group_panes(store->current().loose.back())[0].session, "s-both");

  protocol::CreateSpec unknown;
  unknown.place = protocol::Place{"project:x", false};
  auto refused = prepare_create(*store, unknown, Strictness::strict);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (Failure{ErrorCode::not_found, "no such project: project:x"}));
  // Strict refuses an unknown project, while lenient drops it and carries on with a plan that
  // names no project.
  auto lenient = prepare_create(*store, unknown, Strictness::lenient);
  ASSERT_TRUE(lenient);
  EXPECT_FALSE(lenient->place.project);

  store->set_frozen(true);
  // The project is unknown as well, but a frozen store is reported first.
  EXPECT_EQ(prepare_create(*store, unknown, Strictness::strict).error(), busy_view());
  auto frozen = prepare_create(*store, in_project, Strictness::lenient);
  ASSERT_TRUE(frozen);
  // A lenient plan can be made while the store is frozen, but placing the session then yields no
  // pane.
  EXPECT_FALSE(place_created_session(*store, *frozen, "s-late", {}));
}

TEST_F(Spawning, CreateTakesOverTheRightPaneOfAnEndedSession) {
  // "old" (ended) shows in project:1 and loose; only a pane in the place
  // the new session asks for is taken over.
  {
    auto tx = store->begin();
    tx.view().projects[0].groups[0].root = split(pane("pane:a", "sa"), pane("pane:old", "old"));
    tx.view().loose.push_back(group("group:3", pane("pane:old2", "old"), "pane:old2"));
    tx.commit();
  }
  protocol::CreateSpec spec;
  spec.name = "worker";
  spec.cwd = "/srv/app";
  // The first id has no pane in the view, so the search has to go on to "old".
  std::string ended[] = {"gone-elsewhere", "old"};
  auto plan = prepare_create(*store, spec, Strictness::strict);
  ASSERT_TRUE(plan);
  // The last group showing "old" is loose, not the project: no take-over.
  auto pane = place_created_session(*store, *plan, "new", ended);
  EXPECT_NE(pane, "pane:old2");
  EXPECT_NE(pane, "pane:old");

  // This directory belongs to no project, so the session is to be loose, which matches where
  // pane:old2 sits.
  spec.cwd = "/elsewhere";
  plan = prepare_create(*store, spec, Strictness::strict);
  pane = place_created_session(*store, *plan, "new3", ended);
  EXPECT_EQ(pane, "pane:old2");
  protocol::View view = store->current();
  // The pane keeps its id and its place in group:3; just its session changes from "old" to "new3".
  EXPECT_EQ(find_pane(view.loose[1].root, "pane:old2")->session, "new3");
}

TEST_F(Spawning, EndedSessionLosesItsPanesUnlessFrozen) {
  store->set_frozen(true);
  // There is no reply to carry an error here, so the failure shows up as a log line and the pane
  // stays.
  remove_ended_session(*store, "sb");
  EXPECT_EQ(store->current().loose.size(), 1u);
  EXPECT_EQ(log.back(),
            "plaxond: removing the pane of sb failed: the view is being handed to a new daemon; "
            "reconnect and ask again");
  store->set_frozen(false);
  remove_ended_session(*store, "sb");
  // pane:b was the group's one pane, so the group goes with it.
  EXPECT_TRUE(store->current().loose.empty());
  EXPECT_EQ(revision(), 11u);
  // Nothing shows sb any more, so a repeated call commits nothing and the revision stays at 11.
  remove_ended_session(*store, "sb");
  EXPECT_EQ(revision(), 11u);
}

}  // namespace
}  // namespace plaxon::arrangement
