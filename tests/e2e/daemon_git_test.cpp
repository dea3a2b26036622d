// plaxond end to end on real repositories made here: the git requests'
// replies, their refusals (root, revisions, paths outside the project), and
// a repository whose configuration names programs for git to run; the
// head and git resources as the working tree changes.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// Creates missing parent directories, then replaces the whole file. The temporary stream is
// destroyed at the end of the statement, so the text is flushed before a following git command or
// the daemon reads it. Binary mode keeps newlines and zero bytes as given.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives each test a directory for a repository under the fixture's root, still without a .git.
// Tests build their starting state with git(), call start(), then send requests, so what they
// place directly under root_ lies outside the project.
class Git : public DaemonTest {
 protected:
  // The base SetUp runs first because repo_ is derived from root_.
  void SetUp() override {
    DaemonTest::SetUp();
    repo_ = root_ / "repo";
    fs::create_directories(repo_);
  }

  // Passes identity, default branch and signing on the command line, so commits work and the first
  // branch is "main" whatever the user's own git configuration says. The args string goes to the
  // shell unquoted: callers may pass several words and must quote those containing spaces.
  void git(const fs::path& dir, const std::string& args) {
    const std::string command = fmt::format(
        "git -C '{}' -c user.name=Tess -c user.email=tess@example.org -c init.defaultBranch=main "
        "-c commit.gpgsign=false {} >/dev/null 2>&1",
        dir.string(), args);
    // A fatal assertion returns only from this helper. The test goes on after a failed command, so
    // the first reported failure is the one to read.
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // main: "first" (a.txt, b.txt), then "second" (a.txt edited, b.txt
  // renamed to c.txt, tagged v1); branch "feature" stays on "first".
  void make_history() {
    git(repo_, "init -q");
    write_file(repo_ / "a.txt", "one\n");
    // This content stays identical through the later move to c.txt, which lets git report an exact
    // rename rather than a delete and an add.
    write_file(repo_ / "b.txt", "alpha\nbeta\ngamma\ndelta\n");
    git(repo_, "add -A");
    git(repo_, "commit -q -m first");
    git(repo_, "branch feature");
    write_file(repo_ / "a.txt", "one\ntwo\n");
    // The move is staged by "git mv", while the edit to a.txt is picked up by the "-a" of the
    // commit that follows.
    git(repo_, "mv b.txt c.txt");
    git(repo_, "commit -q -a -m second");
    git(repo_, "tag v1");
  }

  Client git_client() { return client({"git", "events"}); }

  // Takes the request by value and stamps it with a fresh sequence number, so a caller can change
  // a field and send the same object again. The counter belongs to the test, not to the client, so
  // two clients in one test do not reuse a number.
  template <class R>
  Control ask(Client& c, R r) {
    r.seq = ++next_seq_;
    return c.request(Control(r), *r.seq);
  }

  // Leaving out the context sends no value for it, which is different from sending 0.
  Control diff(Client& c, std::string path, bool staged = false, std::optional<std::uint64_t> context = {}) {
    ctl::GitDiff r;
    r.root = repo_.string();
    r.path = std::move(path);
    r.staged = staged;
    r.context = context;
    return ask(c, r);
  }

  // Works both as an assertion and as failure text. A reply that is no error gives "(no error)",
  // so comparisons with an expected message fail readably. Every error that passes through here
  // must carry the code "denied", including failures reported by git itself.
  static std::string error_text(const Control& reply) {
    auto* e = reply.get_if<ctl::Error>();
    if (!e) return "(no error)";
    EXPECT_EQ(e->code, protocol::ErrorCode::denied);
    return e->message;
  }

  fs::path repo_;
};

TEST_F(Git, DiffPrefersStagedThenHeadThenWorkTreeAndConfinesTheNoIndexFallback) {
  make_history();
  // Leaves three different versions of a.txt: two lines in HEAD, three in the index, four in the
  // working tree. Each comparison between them therefore gives a distinguishable diff.
  write_file(repo_ / "a.txt", "one\ntwo\nstaged\n");
  git(repo_, "add a.txt");
  write_file(repo_ / "a.txt", "one\ntwo\nstaged\nunstaged\n");
  write_file(repo_ / "new.txt", "fresh\n");
  write_file(root_ / "secret.txt", "outside\n");
  fs::create_symlink(root_ / "secret.txt", repo_ / "link.txt");
  start();
  Client c = git_client();

  auto all = diff(c, "a.txt");
  ASSERT_TRUE(all.is<ctl::GitDiffResult>()) << error_text(all);
  // Seeing both added lines shows that HEAD is compared with the working tree. Index against
  // working tree would show "staged" only as context, and HEAD against index would lack
  // "unstaged". The leading plus matters: "+staged" does not occur inside "+unstaged".
  EXPECT_NE(all.get_if<ctl::GitDiffResult>()->diff.find("+staged"), std::string::npos);
  EXPECT_NE(all.get_if<ctl::GitDiffResult>()->diff.find("+unstaged"), std::string::npos);

  auto staged = diff(c, "a.txt", true, 0);
  ASSERT_TRUE(staged.is<ctl::GitDiffResult>());
  EXPECT_NE(staged.get_if<ctl::GitDiffResult>()->diff.find("+staged"), std::string::npos);
  EXPECT_EQ(staged.get_if<ctl::GitDiffResult>()->diff.find("unstaged"), std::string::npos);
  EXPECT_NE(staged.get_if<ctl::GitDiffResult>()->diff.find("@@ -2,0 +3 @@"), std::string::npos);

  // The file is in neither HEAD nor the index, so an ordinary diff has nothing to print for it.
  // Its full content is expected as added lines.
  auto untracked = diff(c, "new.txt");
  ASSERT_TRUE(untracked.is<ctl::GitDiffResult>()) << error_text(untracked);
  EXPECT_NE(untracked.get_if<ctl::GitDiffResult>()->diff.find("+fresh"), std::string::npos);

  // The fallback prints a whole file: never one outside the project.
  const std::vector<std::string> outside = {"../secret.txt", (root_ / "secret.txt").string(), "link.txt"};
  // All three name the same file: by parent steps, by absolute path, and through a symbolic link.
  // The link's own name lies inside the repository, so only resolving its target reveals that it
  // leads out.
  for (const std::string& path : outside) {
    auto refused = diff(c, path);
    EXPECT_NE(error_text(refused).find("escapes the workspace root"), std::string::npos) << path;
  }
  // A path that stays inside the project but does not exist gets past the confinement check and
  // fails with git's own error instead.
  auto missing = diff(c, "nowhere.txt");
  EXPECT_TRUE(error_text(missing).starts_with("git diff failed: ")) << error_text(missing);
}

TEST_F(Git, LogShowBranchesAndCompareAnswerFromTheRepository) {
  make_history();
  // Builds a remote without any transfer. Adding it supplies the fetch mapping that "branch -u"
  // needs to accept origin/main, update-ref places that branch on "first", and the symbolic ref
  // marks it as the remote's default. Relative to this upstream only "second" is unpushed.
  git(repo_, "remote add origin /nonexistent");
  git(repo_, "update-ref refs/remotes/origin/main HEAD~1");
  git(repo_, "symbolic-ref refs/remotes/origin/HEAD refs/remotes/origin/main");
  git(repo_, "branch -u origin/main");
  start();
  Client c = git_client();

  // The history has two commits. A limit of 0 still returns one. The truncated flag is expected as
  // soon as the limit is reached, even if nothing was left out: limit 2 gives two commits and
  // true, limit 5 gives two and false. The range feature..main holds only "second".
  struct LogCase {
    std::uint64_t limit;
    std::optional<std::string> range;
    std::size_t commits;
    bool truncated;
  } logs[] = {{0, {}, 1, true}, {2, {}, 2, true}, {5, {}, 2, false}, {5, "feature..main", 1, false}};
  for (const auto& l : logs) {
    ctl::GitLog r;
    r.root = repo_.string();
    r.limit = l.limit;
    r.range = l.range;
    auto reply = ask(c, r);
    ASSERT_TRUE(reply.is<ctl::GitLogResult>()) << error_text(reply);
    auto& result = *reply.get_if<ctl::GitLogResult>();
    EXPECT_EQ(result.commits.size(), l.commits) << l.limit;
    EXPECT_EQ(result.truncated, l.truncated) << l.limit;
  }
  ctl::GitLog whole;
  whole.root = repo_.string();
  whole.limit = 10;
  auto log = ask(c, whole);
  // This refers into the reply held by "log", which stays in scope, so the ids can still be
  // compared after later requests.
  auto& commits = log.get_if<ctl::GitLogResult>()->commits;
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].subject, "second");
  EXPECT_EQ(commits[0].author, "Tess");
  EXPECT_EQ(commits[0].author_email, "tess@example.org");
  EXPECT_EQ(commits[0].tags, std::vector<std::string>{"v1"});
  // "second" is ahead of origin/main, while "first" is the commit origin/main points at.
  EXPECT_TRUE(commits[0].unpushed);
  EXPECT_FALSE(commits[1].unpushed);
  EXPECT_GT(commits[1].timestamp, 0);
  // Compares only as many characters as the short id has, so the test does not depend on the
  // abbreviation length git picks.
  EXPECT_EQ(commits[0].short_sha, commits[0].sha.substr(0, commits[0].short_sha.size()));

  ctl::GitShow show;
  show.root = repo_.string();
  show.commit = "HEAD";
  show.path = "c.txt";
  auto shown = ask(c, show);
  ASSERT_TRUE(shown.is<ctl::GitShowResult>()) << error_text(shown);
  auto& s = *shown.get_if<ctl::GitShowResult>();
  EXPECT_EQ(s.commit.sha, commits[0].sha);
  EXPECT_TRUE(s.commit.unpushed);
  // The requested path narrows the diff but not the file list: both changed files are listed,
  // while the diff must not mention a.txt.
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.files[0].path, "a.txt");
  EXPECT_EQ(s.files[0].status, protocol::GitChange::modified);
  EXPECT_EQ(s.files[0].additions, 1u);
  EXPECT_EQ(s.files[1].path, "c.txt");
  EXPECT_EQ(s.files[1].original_path, "b.txt");
  EXPECT_EQ(s.files[1].status, protocol::GitChange::renamed);
  // Asking for c.txt alone must still show where it came from. Limiting git to that one path would
  // hide b.txt from rename detection and present c.txt as a new file.
  EXPECT_NE(s.diff.find("rename from b.txt"), std::string::npos);
  EXPECT_EQ(s.diff.find("a.txt"), std::string::npos);

  ctl::GitBranches branches;
  branches.root = repo_.string();
  auto listed = ask(c, branches);
  ASSERT_TRUE(listed.is<ctl::GitBranchesResult>()) << error_text(listed);
  auto& b = *listed.get_if<ctl::GitBranchesResult>();
  // Local branches come before remote ones, whose flag is true. The symbolic origin/HEAD is not
  // listed as a branch; it shows up only as the default branch below.
  EXPECT_EQ(b.branches,
            (std::vector<protocol::GitBranchEntry>{{"feature", false}, {"main", false}, {"origin/main", true}}));
  EXPECT_EQ(b.current, "main");
  EXPECT_EQ(b.default_branch, "origin/main");

  ctl::GitCompare compare;
  compare.root = repo_.string();
  compare.base = "feature";
  compare.path = "c.txt";
  auto compared = ask(c, compare);
  ASSERT_TRUE(compared.is<ctl::GitCompareResult>()) << error_text(compared);
  auto& cmp = *compared.get_if<ctl::GitCompareResult>();
  EXPECT_FALSE(cmp.problem);
  EXPECT_EQ(cmp.files.size(), 2u);
  ASSERT_EQ(cmp.commits.size(), 1u);
  EXPECT_EQ(cmp.commits[0].subject, "second");
  // "feature" is an ancestor of "main", so the comparison has one commit ahead and none behind.
  EXPECT_EQ(cmp.behind, 0u);
  EXPECT_NE(cmp.diff.find("rename to c.txt"), std::string::npos);

  // An orphan branch starts without a parent but keeps the index, so this commit has content and
  // shares no ancestor with "main".
  git(repo_, "checkout -q --orphan lonely");
  git(repo_, "commit -q -m alone");
  // An unusable base is an ordinary result with a problem set, not an error reply. "HEAD^{tree}"
  // does resolve, but to a tree rather than a commit, so it counts as missing just like an unknown
  // name.
  struct ProblemCase {
    std::string base;
    protocol::CompareProblem problem;
  } problems[] = {{"nope", protocol::CompareProblem::missing_base},
                  {"HEAD^{tree}", protocol::CompareProblem::missing_base},
                  {"main", protocol::CompareProblem::no_common_history}};
  for (const auto& p : problems) {
    compare.base = p.base;
    // The request is reused from the comparison above, so its path has to be cleared.
    compare.path.reset();
    auto reply = ask(c, compare);
    ASSERT_TRUE(reply.is<ctl::GitCompareResult>()) << error_text(reply);
    EXPECT_EQ(reply.get_if<ctl::GitCompareResult>()->problem, p.problem) << p.base;
  }
}

TEST_F(Git, RefusesBadRootsAndRevisionsAndReportsGitFailures) {
  fs::create_directories(root_ / "plain");
  git(repo_, "init -q");
  start();
  Client c = git_client();

  // A relative root is refused by its form alone, whereas an absolute one that does not exist
  // fails when it is resolved.
  ctl::GitBranches relative;
  relative.root = "repo";
  EXPECT_EQ(error_text(ask(c, relative)), "workspace root must be absolute: repo");
  ctl::GitBranches missing;
  missing.root = (root_ / "gone").string();
  EXPECT_NE(error_text(ask(c, missing)).find("resolving workspace root"), std::string::npos);

  ctl::GitLog option;
  option.root = repo_.string();
  option.limit = 5;
  // Git would read this as an option rather than a range. Values starting with a dash are refused
  // before they reach a command line, and so is the empty commit below, whose message then ends
  // after the colon and space.
  option.range = "--all";
  EXPECT_EQ(error_text(ask(c, option)), "not a usable revision: --all");
  ctl::GitShow dash;
  dash.root = repo_.string();
  dash.commit = "";
  EXPECT_EQ(error_text(ask(c, dash)), "not a usable revision: ");
  ctl::GitCompare base;
  base.root = repo_.string();
  base.base = "-x";
  EXPECT_EQ(error_text(ask(c, base)), "not a usable revision: -x");

  // An empty repository has no history, which is no failure for a log.
  ctl::GitLog empty;
  empty.root = repo_.string();
  empty.limit = 5;
  auto log = ask(c, empty);
  ASSERT_TRUE(log.is<ctl::GitLogResult>()) << error_text(log);
  EXPECT_TRUE(log.get_if<ctl::GitLogResult>()->commits.empty());
  // Unlike the log, showing HEAD needs a commit to exist, so in the same empty repository it is an
  // error.
  ctl::GitShow head;
  head.root = repo_.string();
  head.commit = "HEAD";
  EXPECT_TRUE(error_text(ask(c, head)).starts_with("git show failed: "));

  ctl::GitBranches plain;
  plain.root = (root_ / "plain").string();
  EXPECT_TRUE(error_text(ask(c, plain)).starts_with("git for-each-ref failed: "));
}

TEST_F(Git, RepositoryConfigurationRunsNoProgram) {
  make_history();
  // Every configured program touches this one file, so a single check at the end covers them all.
  const fs::path marker = root_ / "ran";
  const std::string touch = fmt::format("touch '{}'", marker.string());
  git(repo_, fmt::format("config filter.evil.clean \"{}; cat\"", touch));
  git(repo_, fmt::format("config filter.evil.smudge \"{}; cat\"", touch));
  git(repo_, fmt::format("config diff.evil.textconv \"{}; cat\"", touch));
  git(repo_, fmt::format("config diff.external \"{}\"", touch));
  git(repo_, fmt::format("config core.fsmonitor \"{}\"", touch));
  // Attributes bind the filter and diff driver to every path. They are written after the last
  // commit, because a later "add" or "commit" by the test itself would run the filter and create
  // the marker.
  write_file(repo_ / ".git/info/attributes", "* filter=evil diff=evil\n");
  const fs::path hook = repo_ / ".git/hooks/post-index-change";
  write_file(hook, fmt::format("#!/bin/sh\n{}\n", touch));
  // Git ignores a hook that is not executable, which would make this part of the test prove
  // nothing.
  fs::permissions(hook, fs::perms::owner_all);
  write_file(repo_ / "a.txt", "one\ntwo\nthree\n");
  write_file(repo_ / "fresh.txt", "new\n");
  // Rules out that the setup commands created the marker, so its later presence could only come
  // from the daemon's work.
  ASSERT_FALSE(fs::exists(marker));
  start();
  Client c = git_client();

  // One tracked and one untracked file, so both the ordinary diff and the fallback for untracked
  // files are exercised. The replies must be results: refusing the request would not pass.
  for (std::string path : std::vector<std::string>{"a.txt", "fresh.txt"}) {
    auto reply = diff(c, path);
    ASSERT_TRUE(reply.is<ctl::GitDiffResult>()) << error_text(reply);
  }
  ctl::GitShow show;
  show.root = repo_.string();
  show.commit = "HEAD";
  show.path = "a.txt";
  ASSERT_TRUE(ask(c, show).is<ctl::GitShowResult>());
  ctl::GitCompare compare;
  compare.root = repo_.string();
  compare.base = "feature";
  compare.path = "a.txt";
  ASSERT_TRUE(ask(c, compare).is<ctl::GitCompareResult>());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Git, HeadResourceFollowsCheckouts) {
  make_history();
  start();
  Client c = client({"git", "resources", "fs_watch", "events"});
  ctl::SubscribeResource sub;
  sub.resource = "head:" + repo_.string();
  auto subscribed = ask(c, sub);
  ASSERT_TRUE(subscribed.is<ctl::Subscribed>()) << protocol::control_to_json(subscribed);

  // Accepts the first event whatever it holds. On a branch the event carries the branch name and
  // no head.
  auto first = next_event<protocol::event::HeadChanged>(c, [](const auto&) { return true; });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->resource, sub.resource);
  EXPECT_EQ(first->branch, "main");
  EXPECT_FALSE(first->head);

  git(repo_, "checkout -q --detach feature");
  auto detached = next_event<protocol::event::HeadChanged>(c, [](const auto& e) { return !e.branch.has_value(); });
  ASSERT_TRUE(detached);
  ASSERT_TRUE(detached->head);
  // This resource reports a detached head as a seven-character id; the "git:" resource gives all
  // 40 characters.
  EXPECT_EQ(detached->head->size(), 7u);
  EXPECT_GT(detached->seq, first->seq);

  // "feature" points at the commit already checked out, so only HEAD's form changes, from an id to
  // a branch name. Watching the commit id alone would miss this.
  git(repo_, "checkout -q feature");
  auto back = next_event<protocol::event::HeadChanged>(c, [](const auto& e) { return e.branch.has_value(); });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->branch, "feature");
}

// What a subscriber knows of a "git:" resource: the events applied in turn.
struct GitView {
  std::map<std::string, protocol::GitStatusEntry> entries;
  // Holds the latest event whole, so branch, head and conflicts are those of that event and are
  // not merged with earlier ones.
  protocol::event::GitChanged last;
  // Stays 0 until the first event is applied, which tests use as the sign that something has
  // arrived.
  std::uint64_t seq = 0;

  void apply(const protocol::event::GitChanged& e) {
    // Removals go first, so a path named in both lists of one event ends up present with its new
    // entry.
    for (const auto& path : e.removed_paths) entries.erase(path);
    for (const auto& entry : e.updated_statuses) entries[entry.path] = entry;
    last = e;
    seq = e.seq;
  }
  // Returns null for a path without an entry. The pointer refers into the map and is no longer
  // valid once an event removes that path.
  const protocol::GitStatusEntry* find(const std::string& path) const {
    auto it = entries.find(path);
    return it == entries.end() ? nullptr : &it->second;
  }
};

class GitResource : public Git {
 protected:
  Client subscribe(const fs::path& dir) {
    Client c = client({"git", "resources", "fs_watch", "events"});
    ctl::SubscribeResource sub;
    sub.resource = "git:" + dir.string();
    auto reply = ask(c, sub);
    // A non-fatal check, because a fatal one needs a function returning void. Refusals cannot be
    // tested through this helper, since it expects success.
    EXPECT_TRUE(reply.is<ctl::Subscribed>()) << protocol::control_to_json(reply);
    return c;
  }

  // Applies events until `done` holds for the view.
  template <class Done>
  bool until(Client& c, GitView& view, Done&& done) {
    // An earlier wait may already have applied the event that satisfies the condition. Without
    // this check the call would wait for another one that need not come.
    if (done(view)) return true;
    // The predicate updates the view as a side effect, so events that do not yet satisfy the
    // condition still count. Sequence numbers must rise strictly within one view.
    return next_event<protocol::event::GitChanged>(c,
                                                   [&](const auto& e) {
                                                     EXPECT_GT(e.seq, view.seq);
                                                     view.apply(e);
                                                     return done(view);
                                                   })
        .has_value();
  }

  // Both sides must match exactly: the index state first, then the working tree state. A missing,
  // untracked or unmerged entry gives false.
  static bool tracked(const GitView& v, const std::string& path, protocol::GitChange index,
                      protocol::GitChange worktree) {
    auto* e = v.find(path);
    return e && e->status == protocol::GitFileStatus(protocol::GitTracked{index, worktree});
  }
};

using protocol::GitChange;

TEST_F(GitResource, FollowsEditsCommitsCheckoutsRenamesAndUntrackedFiles) {
  make_history();
  start();
  Client c = subscribe(repo_);
  GitView v;
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return g.last.branch.has_value(); }));
  EXPECT_EQ(v.last.branch, "main");
  ASSERT_TRUE(v.last.head);
  EXPECT_EQ(v.last.head->size(), 40u);
  EXPECT_TRUE(v.entries.empty());
  EXPECT_FALSE(v.last.ahead_behind);
  EXPECT_FALSE(v.last.total);
  // Copied, because the next event replaces v.last.
  const std::string first_head = *v.last.head;

  write_file(repo_ / "a.txt", "one\ntwo\nthree\n");
  ASSERT_TRUE(
      until(c, v, [](const GitView& g) { return tracked(g, "a.txt", GitChange::unmodified, GitChange::modified); }));
  EXPECT_EQ(v.find("a.txt")->additions, 1u);

  git(repo_, "commit -q -a -m third");
  // Entries leave a subscriber's view only through "removed_paths".
  ASSERT_TRUE(until(c, v, [&](const GitView& g) { return g.entries.empty() && g.last.head != first_head; }));
  EXPECT_EQ(v.last.branch, "main");

  git(repo_, "checkout -q feature");
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return g.last.branch == "feature"; }));
  git(repo_, "checkout -q --detach main");
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return !g.last.branch && g.last.head; }));

  git(repo_, "mv a.txt moved.txt");
  // The last line has no newline and still counts, giving three additions.
  write_file(repo_ / "notes.txt", "a\nb\nc");
  // The explicit length keeps the embedded zero bytes, at which a plain C string would end. It
  // covers the ten characters of the literal and its terminating zero.
  write_file(repo_ / "blob.bin", std::string("\x89PNG\0\0data", 11));
  // Opening a pipe for reading blocks until a writer appears. The link to it is listed as an
  // untracked file, so counting its lines by following it would hang; the expected count is 0.
  ASSERT_EQ(::mkfifo((repo_ / "pipe").c_str(), 0600), 0);
  fs::create_symlink(repo_ / "pipe", repo_ / "pipe-link");
  ASSERT_TRUE(until(c, v, [](const GitView& g) {
    return g.find("moved.txt") && g.find("notes.txt") && g.find("blob.bin") && g.find("pipe-link");
  }));
  EXPECT_EQ(v.find("moved.txt")->original_path, "a.txt");
  EXPECT_TRUE(tracked(v, "moved.txt", GitChange::renamed, GitChange::unmodified));
  EXPECT_EQ(v.find("notes.txt")->status, protocol::GitFileStatus(protocol::GitUntracked{}));
  EXPECT_EQ(v.find("notes.txt")->additions, 3u);
  EXPECT_TRUE(v.find("blob.bin")->binary);
  EXPECT_EQ(v.find("pipe-link")->additions, 0u);

  // A second subscriber, after a gap, gets the whole status at once.
  Client late = subscribe(repo_);
  GitView whole;
  // Stops at the first event, so the size comparison below requires that single event to carry
  // every entry.
  ASSERT_TRUE(until(late, whole, [](const GitView& g) { return g.seq > 0; }));
  EXPECT_EQ(whole.entries.size(), v.entries.size());
  EXPECT_TRUE(whole.last.removed_paths.empty());
}

TEST_F(GitResource, ConflictsSubmodulesEmptyRepositoriesAndRefusals) {
  make_history();
  git(repo_, "checkout -q -b left");
  // The merge base, "first", has no c.txt. Replacing the content entirely keeps git from seeing a
  // rename of b.txt on this side, so the merge finds c.txt added on both sides with different
  // text.
  write_file(repo_ / "c.txt", "left\n");
  git(repo_, "commit -q -a -m left");
  git(repo_, "checkout -q feature");
  write_file(repo_ / "c.txt", "right\n");
  git(repo_, "add c.txt");
  git(repo_, "commit -q -m right");

  const fs::path sub = root_ / "sub";
  fs::create_directories(sub);
  git(sub, "init -q");
  write_file(sub / "s.txt", "s\n");
  git(sub, "add -A");
  git(sub, "commit -q -m sub");
  // Git by default refuses to clone a submodule from a local path, hence the extra setting. It
  // works here because args follow git's global options, where another "-c" is still accepted.
  git(repo_, fmt::format("-c protocol.file.allow=always submodule add -q '{}' mod", sub.string()));
  git(repo_, "commit -q -m 'add submodule'");

  const fs::path empty = root_ / "empty";
  fs::create_directories(empty);
  git(empty, "init -q");
  fs::create_directories(root_ / "plain");
  start();

  Client c = subscribe(repo_);
  GitView v;
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return g.last.branch == "feature"; }));
  EXPECT_TRUE(v.entries.empty());

  // A new commit inside the submodule shows; its dirty content alone does not.
  write_file(repo_ / "mod/s.txt", "changed\n");
  // Moves the submodule's HEAD away from the commit recorded in the outer repository, which is
  // what makes "mod" modified in the working tree but not in the index.
  git(repo_ / "mod", "commit -q -a -m moved-on");
  ASSERT_TRUE(
      until(c, v, [](const GitView& g) { return tracked(g, "mod", GitChange::unmodified, GitChange::modified); }));

  // Run directly, because the conflict makes git exit with a nonzero status and the git() helper
  // asserts zero.
  ASSERT_NE(std::system(fmt::format("git -C '{}' -c user.name=T -c user.email=t@e merge -q left >/dev/null 2>&1",
                                    repo_.string())
                            .c_str()),
            0);
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return !g.last.conflicts.empty(); }));
  EXPECT_EQ(v.last.conflicts, std::vector<std::string>{"c.txt"});
  EXPECT_EQ(v.find("c.txt")->status, protocol::GitFileStatus(protocol::GitUnmerged{protocol::GitUnmergedSide::added,
                                                                                   protocol::GitUnmergedSide::added}));

  Client e = subscribe(empty);
  GitView unborn;
  // A repository without commits still sends an event: the branch name is known, but there is no
  // head.
  ASSERT_TRUE(until(e, unborn, [](const GitView& g) { return g.seq > 0; }));
  EXPECT_EQ(unborn.last.branch, "main");
  EXPECT_FALSE(unborn.last.head);

  Client p = client({"git", "resources", "fs_watch", "events"});
  ctl::SubscribeResource plain;
  plain.resource = "git:" + (root_ / "plain").string();
  EXPECT_EQ(error_text(ask(p, plain)), "not a git repository: " + (root_ / "plain").string());
}

TEST_F(GitResource, RepositoryConfigurationRunsNoProgram) {
  make_history();
  const fs::path marker = root_ / "ran";
  const std::string touch = fmt::format("touch '{}'", marker.string());
  git(repo_, fmt::format("config filter.evil.clean \"{}; cat\"", touch));
  // Adds the long-running form of a filter to the one-shot command above. Status may need either
  // to compare a changed file with the index.
  git(repo_, fmt::format("config filter.evil.process \"{}\"", touch));
  git(repo_, fmt::format("config diff.evil.textconv \"{}; cat\"", touch));
  git(repo_, fmt::format("config diff.external \"{}\"", touch));
  git(repo_, fmt::format("config core.fsmonitor \"{}\"", touch));
  write_file(repo_ / ".git/info/attributes", "* filter=evil diff=evil\n");
  write_file(repo_ / "a.txt", "one\ntwo\nthree\n");
  ASSERT_FALSE(fs::exists(marker));
  start();
  Client c = subscribe(repo_);
  GitView v;
  // The entry for a.txt shows that the status has really been computed. Checking the marker before
  // that could pass simply because git had not run yet.
  ASSERT_TRUE(until(c, v, [](const GitView& g) { return g.find("a.txt") != nullptr; }));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace plaxon::e2e
