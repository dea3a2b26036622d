/*
 * Follows file changes from the raw watch event to the index and the subscriber. The first tests
 * fold events into batches and merge batches into pending index work, without any threads. The
 * next ones use real watchers on temporary trees, where events arrive from other threads and each
 * wait has a deadline. The index walk is driven slice by slice on the test's own thread. The last
 * test moves a skippable clock instead of waiting for minutes to pass. Tests that start blocking
 * work must let it finish before their io_context is destroyed.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fmt/ranges.h>
#include <boost/asio/io_context.hpp>

#include "async/channel.hpp"
#include "protocol/event.hpp"

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "async/channel.hpp"
#include "async/clock.hpp"
#include "files/blocking.hpp"
#include "files/file_index.hpp"
#include "files/fs_watch.hpp"
#include "files/inotify_watcher.hpp"
#include "protocol/event.hpp"
#include "subscriptions/resource_key.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

using test::TempTree;

// Feeds all events into one batch with one shared set of seen paths, so two files of the same
// directory report it once.
FsBatch classify(const std::vector<WatchEvent>& events) {
  FsBatch batch;
  std::set<std::string> seen;
  for (const auto& e : events) classify_fs_event(e, batch, seen);
  return batch;
}

WatchEvent at(std::string path) { return WatchEvent{{std::move(path)}, false, {}}; }

// Returns once the blocking work already begun has finished: every thread of
// the pool holds one of these until all of them hold one. A test calls it
// before its io_context goes, since finished work posts its result there.
void wait_for_blocking_work() {
  // Shared ownership is needed because this function may return while pool threads are still
  // leaving the wait; the last of them frees the latch.
  auto all = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(kBlockingThreads));
  // A thread that has taken a task blocks in it and cannot take a second one. The number of tasks
  // must therefore equal the number of pool threads: with more tasks than threads, the wait would
  // not end.
  for (std::size_t i = 0; i < kBlockingThreads; ++i)
    boost::asio::post(blocking_pool(), [all] { all->arrive_and_wait(); });
  all->wait();
}

TEST(ClassifyFsEvent, FoldsPathsIntoDirectoriesAndFlags) {
  TempTree t;
  const std::string r = t.root().string();
  // Creates src on disk, because whether a path reports itself or its parent depends on whether it
  // is a directory there.
  t.write("src/a.txt", "");
  struct Case {
    std::string name;
    std::vector<WatchEvent> events;
    std::vector<std::string> paths;
    bool full_rescan, git_meta;
  };
  // A full rescan replaces the list of paths: in the .gitignore row, src was already noted from
  // the first event, and the batch still ends with no paths. The info/exclude row sets both flags,
  // since that file is git metadata and an ignore source as well.
  const std::vector<Case> cases = {
      {"a file reports its directory", {at(r + "/src/a.txt"), at(r + "/src/b.txt")}, {r + "/src"}, false, false},
      {"a directory reports itself", {at(r + "/src")}, {r + "/src"}, false, false},
      {"a removed file reports its parent", {at(r + "/src/gone.txt")}, {r + "/src"}, false, false},
      {"git metadata", {at(r + "/.git/index"), at(r + "/.git/refs/heads/main")}, {}, false, true},
      {"git object churn is dropped", {at(r + "/.git/objects/ab/cdef"), at(r + "/.git/x.pack")}, {}, false, false},
      {".gitignore forces a rescan", {at(r + "/src/a.txt"), at(r + "/.gitignore")}, {}, true, false},
      {"info/exclude too", {at(r + "/.git/info/exclude")}, {}, true, true},
      {"lost events", {WatchEvent{{}, true, {}}}, {}, true, false},
  };
  for (const auto& c : cases) {
    FsBatch b = classify(c.events);
    EXPECT_EQ(b.paths, c.paths) << c.name;
    EXPECT_EQ(b.full_rescan, c.full_rescan) << c.name;
    EXPECT_EQ(b.git_meta, c.git_meta) << c.name;
  }
  std::vector<WatchEvent> flood;
  // None of these paths exists, so each reports its own parent, giving 600 different directories.
  // That is more than a batch carries, and it turns into a full rescan with an empty list.
  for (int i = 0; i < 600; ++i) flood.push_back(at(fmt::format("{}/d{}/f", r, i)));
  FsBatch big = classify(flood);
  EXPECT_TRUE(big.full_rescan);
  EXPECT_TRUE(big.paths.empty());
}

TEST(MergeIndexBatch, CoalescesIntoPendingWork) {
  PendingIndex p{{}, false, 0, false};
  merge_index_batch(p, FsBatch{{"/a", "/b"}, false, false});
  // /a is already pending, so the set stays the same and the repeat is counted as one coalesced
  // entry.
  merge_index_batch(p, FsBatch{{"/a"}, false, false});
  EXPECT_EQ(p.dirty, (std::set<std::string>{"/a", "/b"}));
  EXPECT_EQ(p.coalesced, 1u);
  merge_index_batch(p, FsBatch{{"/c"}, true, false});
  EXPECT_TRUE(p.full_rescan);
  EXPECT_TRUE(p.dirty.empty());
  // The count runs on from 1: 1 + 2 + 1 = 4.
  EXPECT_EQ(p.coalesced, 4u);  // two dirty entries dropped, then /c
}

// A watched project where nothing changes costs no wake-ups: its watch loop
// and its head pump sleep until a file changes.
TEST(FsWatchPumps, AQuietWatchedProjectDoesNotWake) {
  TempTree t;
  t.write("src/a.txt", "a");
  t.write(".git/HEAD", "ref: refs/heads/main\n");
  boost::asio::io_context io;
  auto watches = std::make_shared<FsWatches>(io.get_executor());
  auto registry = std::make_shared<subscriptions::ResourceRegistry>(watches);
  // The registry is built with the watches and the watches need the registry, so the second link
  // can only be made once both exist.
  watches->attach(registry);
  auto [tx, rx] = async::make_channel<protocol::Event>(io.get_executor());
  const std::string root = t.root().string();
  // The two keys start the two pumps whose wake-ups are counted below, one for the files and one
  // for the head.
  for (const std::string& key : {"fs:" + root, "head:" + root})
    ASSERT_TRUE(registry->install(key, std::nullopt, "client", tx)) << key;
  // Runs the loop until an event of kind E arrives (generous deadline).
  auto await_event = [&]<class E>(std::type_identity<E>) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // The loop runs on this thread and only inside these calls, so nothing advances between
      // them. Events of other kinds are taken from the channel and dropped.
      io.run_for(std::chrono::milliseconds(20));
      while (auto event = rx.try_receive())
        if (event->is<E>()) return true;
    }
    return false;
  };
  // The first head event shows that the pumps are up. The half second after it lets the start-up
  // work settle, so that it is not counted as waking.
  ASSERT_TRUE(await_event(std::type_identity<protocol::event::HeadChanged>{}));
  io.run_for(std::chrono::milliseconds(500));

  const std::uint64_t before = pump_wakeups();
  io.run_for(std::chrono::milliseconds(2000));  // polling every 25 ms, the two woke 160 times here
  // The counter has to be exactly equal: a single wake-up in two quiet seconds is a failure.
  EXPECT_EQ(pump_wakeups(), before);

  t.write("src/b.txt", "b");
  // The same pumps must still react, otherwise a loop that had simply died would pass the quiet
  // check.
  EXPECT_TRUE(await_event(std::type_identity<protocol::event::FsChanged>{}));
  EXPECT_GT(pump_wakeups(), before);

  // The tree goes while the io_context is there to take what the watcher's
  // thread sends about it: the watch outlives the test.
  std::filesystem::remove_all(t.root() / "src");
  std::filesystem::remove_all(t.root() / ".git");
  EXPECT_TRUE(await_event(std::type_identity<protocol::event::FsChanged>{}));
  wait_for_blocking_work();
}

// A tree that arrives whole (moved in) was written before any of it was
// watched: it is reported with every directory it holds, and from then on
// its deepest directory is watched.
TEST(InotifyWatcherTest, ATreeMovedInIsReportedWithEveryDirectoryBelowIt) {
  TempTree t;
  // Built beside the watched directory but in the same temporary tree, so the later rename is a
  // plain move within one file system.
  t.write("outside/a/b/c/f.txt", "f");
  std::filesystem::create_directory(t.root() / "watched");
  const std::string w = (t.root() / "watched").string();
  boost::asio::io_context io;
  auto [tx, rx] = async::make_channel<WatchEvent>(io.get_executor());
  // Set by the watcher's callback and polled here, hence atomic.
  std::atomic<bool> armed{false};
  auto watcher = InotifyWatcher::start(w, std::move(tx), [&] { armed = true; });
  ASSERT_TRUE(watcher) << watcher.error().to_string();
  std::set<std::string> reported;
  // Gathers reported paths until all wanted ones are among them; extra paths are allowed. The set
  // keeps what earlier calls received, and std::includes relies on its sorted order. The channel
  // is drained before each check, so events already waiting are counted before the deadline is
  // tested.
  const auto reported_all = [&](const std::set<std::string>& want) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      while (auto event = rx.try_receive()) reported.insert(event->paths.begin(), event->paths.end());
      if (std::includes(reported.begin(), reported.end(), want.begin(), want.end())) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!armed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Moving the tree before the watcher is ready could pass unnoticed, so the test does not go on
  // without this.
  ASSERT_TRUE(armed);

  std::filesystem::rename(t.root() / "outside/a", t.root() / "watched/a");
  EXPECT_TRUE(reported_all({w + "/a", w + "/a/b", w + "/a/b/c"})) << fmt::format("{}", fmt::join(reported, " "));
  // A write in the deepest directory is reported only if that directory got a watch of its own
  // after the move.
  t.write("watched/a/b/c/g.txt", "g");
  EXPECT_TRUE(reported_all({w + "/a/b/c/g.txt"})) << fmt::format("{}", fmt::join(reported, " "));
}

// Walks slice after slice until the job says it is done. The bound of 10000 turns a job that does
// not finish into a failed check instead of a hang.
void run_job(IndexJob& job) {
  for (int i = 0; i < 10000 && !walk_index_slice(job); ++i) {}
}

TEST(IndexWalk, FullAndIncrementalJobs) {
  TempTree t;
  t.write("a", "");
  t.write("b/c.txt", "");
  t.write(".git/HEAD", "");
  std::filesystem::create_symlink(t.root() / "a", t.root() / "link");
  std::vector<std::string> log;
  auto index = std::make_shared<FileIndex>(t.root());
  {
    IndexJob job(index, "initial", {t.root().string()}, 0, [&](std::string_view l) { log.emplace_back(l); });
    run_job(job);
  }
  EXPECT_TRUE(index->complete);
  // Only the root and b have entries. The walk does not enter .git, and the link is left out of
  // the root's list.
  EXPECT_EQ(index->dirs.size(), 2u);
  EXPECT_EQ(index->dirs[t.root().string()], (std::vector<std::string>{"a"}));
  EXPECT_EQ(index->dirs[(t.root() / "b").string()], (std::vector<std::string>{"c.txt"}));
  ASSERT_EQ(log.size(), 1u);
  // The five entries are a, b, .git and link in the root, plus c.txt in b. Entries are counted
  // when they are met, even if they are not indexed.
  EXPECT_TRUE(log[0].starts_with(
      fmt::format("plaxond: index root={} reason=initial outcome=complete entries=5 ", t.root().string())))
      << log[0];

  // A new subdirectory is listed, its own subdirectory is not visited.
  t.write("b/s/t/deep.txt", "");
  t.write("b/s/new.txt", "");
  std::filesystem::remove_all(t.root() / "b" / "c.txt");
  {
    // The job starts from b alone, so only that part of the index is renewed.
    IndexJob job(index, "incremental", {(t.root() / "b").string()}, 0, [](std::string_view) {});
    run_job(job);
  }
  EXPECT_EQ(index->dirs[(t.root() / "b/s").string()], (std::vector<std::string>{"new.txt"}));
  EXPECT_FALSE(index->dirs.contains((t.root() / "b/s/t").string()));
  // An empty directory keeps its entry with an empty list; only a directory that is gone loses it.
  EXPECT_TRUE(index->dirs[(t.root() / "b").string()].empty());

  std::filesystem::remove_all(t.root() / "b");
  {
    IndexJob job(index, "incremental", {(t.root() / "b").string()}, 0, [](std::string_view) {});
    run_job(job);
  }
  // Removing b also has to take b/s with it, which the job was not told about. The root's entry is
  // the one that remains.
  EXPECT_EQ(index->dirs.size(), 1u);

  // A job dropped before it finished logs "cancelled".
  for (int i = 0; i < 300; ++i) t.write(fmt::format("many/f{}", i), "");
  log.clear();
  {
    IndexJob job(index, "full_rescan", {t.root().string()}, 2, [&](std::string_view l) { log.emplace_back(l); });
    // With 300 more files one slice is not enough, so the job is still unfinished when the block
    // ends and destroys it.
    EXPECT_FALSE(walk_index_slice(job));
  }
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("reason=full_rescan outcome=cancelled"), std::string::npos);
  // The number is the one given to the constructor, passed through to the log line.
  EXPECT_NE(log[0].find("coalesced=2"), std::string::npos);
}

}  // namespace
}  // namespace plaxon::files

namespace plaxon::files {
namespace {

TEST(FsWatchResource, AWatchNobodyFollowsGoesAtTheQuietCheckAfter300IdleSeconds) {
  using namespace std::chrono_literals;
  using async::SkippableClock;
  SkippableClock::skip({});
  TempTree t;
  boost::asio::io_context io;
  // Keeps io.run from returning in moments when no work is pending.
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  auto watches = std::make_shared<FsWatches>(io.get_executor());
  auto registry = std::make_shared<subscriptions::ResourceRegistry>(watches, [](std::string_view) {});
  watches->attach(registry);
  const auto key = subscriptions::parse_resource_key("fs:" + t.root().string());
  ASSERT_TRUE(key) << key.error().to_string();
  auto [events, received] = async::make_channel<protocol::Event>(io.get_executor());
  ASSERT_TRUE(registry->install(*key, std::nullopt, "c1", events));
  const auto present = [&] { return registry->find(*key).has_value(); };
  // True once the watch loop has looked at the clock since the call: a
  // wake-up ended after it, and then another (the loop checked and waited
  // again).
  const auto looked = [] {
    const auto from = pump_wakeups();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pump_wakeups() < from + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    // The counter is read again, since the loop above also ends at its deadline.
    return pump_wakeups() >= from + 2;
  };

  // Well past the 300 seconds, but the watch still has a subscriber, so this time must not count
  // as idle.
  SkippableClock::skip(400s);
  EXPECT_TRUE(present()) << "a followed watch stays";
  // Idle time starts here, when the last subscriber leaves.
  registry->remove_subscriber(*key, "c1");
  SkippableClock::skip(299s);
  ASSERT_TRUE(looked());
  EXPECT_TRUE(present()) << "299 idle seconds are not enough (the 400 followed ones do not count)";
  // Brings the idle time to 299 + 31 = 330 seconds, past the limit.
  SkippableClock::skip(31s);
  // The deadline uses the real clock, which the skips do not move.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (present() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(25ms);
  EXPECT_FALSE(present());

  work.reset();
  // Stops the loop without waiting for outstanding handlers, and the join makes sure no thread is
  // inside it afterwards. Only then is the blocking work waited for, while io still exists to take
  // its results.
  io.stop();
  runner.join();
  wait_for_blocking_work();
}

}  // namespace
}  // namespace plaxon::files
