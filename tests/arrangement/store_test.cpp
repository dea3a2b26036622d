/*
 * Exercises how a view is written to disk, loaded back and changed through the store. load_view
 * turns a file into a LoadedView, which holds the view and an optional save path, and
 * make_view_store takes that over. Changes go through a transaction from begin() and take hold at
 * commit(); tests that then look at the file call flush_writes() first. Several tests start from
 * sample_view() at revision 7, so a single commit shows up as revision 8.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <boost/asio/io_context.hpp>

#include "arrangement/startup.hpp"
#include "arrangement/store.hpp"
#include "arrangement/tree.hpp"
#include "async/channel.hpp"
#include "protocol/event.hpp"
#include "view_support.hpp"

namespace plaxon::arrangement {
namespace {

namespace fs = std::filesystem;
using namespace testing;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison and not as an exception.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds three sessions: s1 and s2 share a split in the project's group, s3 sits alone in a loose
// group. Tests below count on this and on revision 7, so a change here shifts their expected
// numbers.
protocol::View sample_view() {
  protocol::View view;
  view.revision = 7;
  view.projects.push_back(project("project:000000000001", "/srv/app",
                                  {group("group:000000000001",
                                         split(pane("pane:000000000001", "s1"), pane("pane:000000000002", "s2"),
                                               1.0 / 3, "split:000000000001", protocol::SplitDirection::down),
                                         "pane:000000000002", "pane:000000000002")}));
  view.loose.push_back(group("group:000000000002", pane("pane:000000000003", "s3"), "pane:000000000003"));
  view.seeded = true;
  view.seed = "seed:000000000001";
  return view;
}

struct Logged {
  std::vector<std::string> lines;
  LogSink sink() {
    // The sink captures this, so a Logged must stay where it is and outlive whatever holds its
    // sink. Here it is declared before the store for that reason.
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(ViewFile, WriteThenLoadGivesTheSameView) {
  TempDir dir;
  fs::path file = dir.path() / "view.json";
  ASSERT_TRUE(write_view(file, sample_view()));
  EXPECT_FALSE(fs::exists(dir.path() / "view.tmp"));
  std::string text = slurp(file);
  EXPECT_NE(text.back(), '\n');
  // A third has no exact double. All sixteen digits are needed for the loaded ratio to equal the
  // one written; fewer would make the comparison of the views below fail.
  EXPECT_NE(text.find("\"ratio\": 0.3333333333333333"), std::string::npos);
  // The time passed, 1, is below the stored revision 7, so the revision stays and the whole view
  // can be compared.
  LoadedView loaded = load_view(file, 1);
  EXPECT_EQ(loaded.view, sample_view());
  EXPECT_EQ(loaded.save_path, file);
}

TEST(ViewFile, EmptyViewHasBothListsAndNoSeed) {
  TempDir dir;
  fs::path file = dir.path() / "view.json";
  ASSERT_TRUE(write_view(file, protocol::View{}));
  // Empty lists are written out, while seeded and seed are left out when they are unset. The exact
  // text also pins the indent and the order of the keys.
  EXPECT_EQ(slurp(file), "{\n  \"revision\": 0,\n  \"projects\": [],\n  \"loose\": []\n}");
}

// The loaded revision is the larger of the stored one and the time passed in: a stored 9000 stays
// 9000 against 5000 and becomes 10000 against 10000. Without a file or a path the time alone
// decides.
TEST(LoadView, RevisionFloorIsTheCurrentTime) {
  TempDir dir;
  fs::path file = dir.path() / "view.json";
  EXPECT_EQ(load_view(file, 5000).view.revision, 5000u);  // no file
  protocol::View high = sample_view();
  high.revision = 9000;
  ASSERT_TRUE(write_view(file, high));
  EXPECT_EQ(load_view(file, 5000).view.revision, 9000u);
  EXPECT_EQ(load_view(file, 10000).view.revision, 10000u);
  EXPECT_EQ(load_view(std::nullopt, 42).view.revision, 42u);
}

TEST(LoadView, CorruptFileIsMovedAsideAndTheNextChangeWritesAFreshOne) {
  TempDir dir;
  fs::path file = dir.path() / "view.json";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before load_view reads it.
  std::ofstream(file) << "{";
  Logged log;
  LoadedView loaded = load_view(file, 1234, log.sink());
  protocol::View empty;
  empty.revision = 1234;
  EXPECT_EQ(loaded.view, empty);
  EXPECT_EQ(loaded.save_path, file);
  // The name ends in the time passed to load_view, here 1234.
  fs::path aside = dir.path() / "view.json.unreadable-1234";
  EXPECT_EQ(slurp(aside), "{");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].starts_with("plaxond: the view at " + file.string() + " did not parse ("));
  EXPECT_TRUE(log.lines[0].ends_with("; moved to " + aside.string() + " and starting empty"));

  auto store = make_view_store(std::move(loaded), nullptr, log.sink());
  {
    auto tx = store->begin();
    tx.view().loose.push_back(group("group:1", pane("pane:1", "s"), "pane:1"));
    // The empty view took its revision from the time, 1234, so the first commit gives 1235.
    EXPECT_EQ(tx.commit(), 1235u);
  }
  store->flush_writes();
  // A time of 0 keeps the floor out of play; one loose group proves that the commit reached the
  // file under its old name.
  EXPECT_EQ(load_view(file, 0).view.loose.size(), 1u);
}

TEST(LoadView, WhatReadsAndWhatIsMovedAside) {
  // A case with moved set also logs one line and comes back at revision 10, the time passed in.
  // The lists may be missing, but a missing revision, a repeated key or a negative revision makes
  // the file unreadable.
  struct Case {
    const char* text;
    bool moved;
    std::uint64_t revision;
  } cases[] = {
      {R"({"revision": 5000})", false, 5000},
      {R"({"projects": []})", true, 10},
      {R"({"revision": 1, "revision": 2})", true, 10},
      {R"({"revision": -1})", true, 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir dir;
    fs::path file = dir.path() / "view.json";
    std::ofstream(file) << c.text;
    Logged log;
    LoadedView loaded = load_view(file, 10, log.sink());
    EXPECT_EQ(loaded.view.revision, c.revision);
    EXPECT_EQ(fs::exists(dir.path() / "view.json.unreadable-10"), c.moved);
    EXPECT_EQ(log.lines.size(), c.moved ? 1u : 0u);
  }
}

TEST(LoadView, UnmovableCorruptFileIsNeverOverwritten) {
  TempDir dir;
  fs::path file = dir.path() / "view.json";
  // This is valid JSON but not an object, so it counts as unreadable too.
  std::ofstream(file) << "[]";
  // A directory in the way makes the rename fail, even for root.
  fs::create_directories(dir.path() / "view.json.unreadable-1" / "occupied");
  Logged log;
  LoadedView loaded = load_view(file, 1, log.sink());
  // With no save path the store has nowhere to write, which is why the commit below leaves the old
  // bytes in place.
  EXPECT_FALSE(loaded.save_path);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_TRUE(log.lines[0].ends_with("; this daemon will not save the view"));
  auto store = make_view_store(std::move(loaded), nullptr, log.sink());
  {
    auto tx = store->begin();
    tx.view().seeded = true;
    tx.commit();
  }
  store->flush_writes();
  EXPECT_EQ(slurp(file), "[]");
}

TEST(Commit, FailedWriteStillAppliesPublishesAndReseeds) {
  TempDir dir;
  // Nothing creates missing-dir, so the write of the commit fails.
  fs::path file = dir.path() / "missing-dir" / "view.json";
  auto registry = std::make_shared<subscriptions::ResourceRegistry>();
  Logged log;
  protocol::View start = sample_view();
  auto store = make_view_store(LoadedView{start, file}, registry, log.sink());
  boost::asio::io_context io;
  auto [tx_events, rx_events] = async::make_channel<protocol::Event>(io.get_executor());
  // The subscriber is installed at the store's starting revision and before the commit, so that
  // the commit's event lands in rx_events.
  ASSERT_TRUE(registry->install(std::string(subscriptions::kViewKey), start.revision, "c_1", tx_events));

  {
    auto tx = store->begin();
    tx.view().loose.clear();
    EXPECT_EQ(tx.commit(), 8u);
  }
  store->flush_writes();
  protocol::View now = store->current();
  EXPECT_TRUE(now.loose.empty());
  EXPECT_NE(now.seed, start.seed);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_NE(log.lines[0].find("plaxond: the view was not saved to " + file.string() + ": writing " + file.string()),
            std::string::npos);
  // The commit is published first, then the new seed once the write failed.
  auto event = rx_events.try_receive();
  // The event is dereferenced below, so there must be at least one. The loop then keeps the last
  // one queued, sent after the write failed.
  ASSERT_TRUE(event);
  while (auto later = rx_events.try_receive()) event = std::move(later);
  const auto* changed = event->get_if<protocol::event::ViewChanged>();
  ASSERT_TRUE(changed);
  // The last event carries the new seed yet still has seq 8: reseeding does not use up a revision.
  EXPECT_EQ(changed->seq, 8u);
  EXPECT_EQ(changed->view, now);
}

TEST(Transaction, DroppedWithoutCommitChangesNothing) {
  auto store = make_view_store(LoadedView{sample_view(), std::nullopt}, nullptr);
  {
    // Edits made through tx.view() stay with the transaction until commit(), so leaving the block
    // without one discards them.
    auto tx = store->begin();
    tx.view().projects.clear();
  }
  EXPECT_EQ(store->current(), sample_view());
}

TEST(PlaceUnplaced, OnlySessionsWithoutAPaneAndOneCommit) {
  auto store = make_view_store(LoadedView{sample_view(), std::nullopt}, nullptr);
  // s1 already has a pane and is skipped. The directory of new-a lies under /srv/app, so it gets a
  // new group in that project; new-b matches no project and gets a loose group.
  LiveSessionDir live[] = {{"s1", "/tmp"}, {"new-a", "/srv/app/x"}, {"new-b", "/nowhere"}};
  EXPECT_EQ(place_unplaced_sessions(*store, live), 2u);
  protocol::View view = store->current();
  EXPECT_EQ(view.revision, 8u);
  EXPECT_EQ(view.projects[0].groups.size(), 2u);
  EXPECT_EQ(view.loose.size(), 2u);
  // Now each session has a pane, so nothing is placed and no commit is made: the revision stays 8.
  EXPECT_EQ(place_unplaced_sessions(*store, live), 0u);
  EXPECT_EQ(store->current().revision, 8u);
}

TEST(ForgetEnded, PanesOfSessionsThatDidNotSurviveGoWithTheirEmptyGroups) {
  auto store = make_view_store(LoadedView{sample_view(), std::nullopt}, nullptr);
  const std::string live[] = {"s1"};
  // s2 and s3 are gone. The split collapses to the pane of s1, and the loose group of s3 loses its
  // only pane and is dropped, all in one commit.
  EXPECT_EQ(forget_ended_sessions(*store, live), 2u);
  protocol::View view = store->current();
  EXPECT_EQ(view.revision, 8u);
  ASSERT_EQ(view.projects.size(), 1u);
  ASSERT_EQ(view.projects[0].groups.size(), 1u);
  EXPECT_EQ(view_session_ids(view), std::vector<std::string>{"s1"});
  EXPECT_TRUE(view.loose.empty());
  EXPECT_EQ(forget_ended_sessions(*store, live), 0u);
  EXPECT_EQ(store->current().revision, 8u);
  // An empty list means that no session survived, so the last pane goes as well.
  EXPECT_EQ(forget_ended_sessions(*store, {}), 1u);
  EXPECT_TRUE(view_session_ids(store->current()).empty());
}

}  // namespace
}  // namespace plaxon::arrangement
