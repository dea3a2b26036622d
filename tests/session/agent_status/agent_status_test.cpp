// The session's agent status as the session task drives it, without a pty:
// hook reports, model reports, the status timer (quiet check, stall probes,
// foreground probes) and what reaches the broadcast, the attachments and
// the session's info.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "fake_ports.hpp"
#include "session/core.hpp"
#include "session/status_workers.hpp"

namespace plaxon::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::event::Status;

// Puts a SessionCore on fake ports and watches it from two sides, an attachment and a broadcast
// subscription. A test feeds in reports, ticks and probe answers by hand, with times of its own
// choosing, so twenty minutes of work pass without a wait. Probe requests pile up in the fake's
// vectors, where the test counts them and answers them. Events come back through drain(), which
// empties both queues, so a count covers what was published since the previous read.
class AgentStatusTest : public ::testing::Test {
 protected:
  AgentStatusTest() {
    fake.model_alive = false;
    // The lambda reads `codex` when it is called, so it may be installed before the profile is
    // built below. An absent id or path compares unequal to the text, so a program with neither
    // match gets no profile.
    fake.profiles = [this](std::optional<std::string_view> agent_id,
                           std::optional<std::string_view> exe) -> std::shared_ptr<const status::AgentProfile> {
      if (agent_id == "codex" || exe == "/usr/bin/codex") return codex;
      return nullptr;
    };
    auto profile = std::make_shared<status::AgentProfile>();
    profile->agent_id = "codex";
    profile->screen = agent::compile_status_matchers(agent::StatusPatterns{{"Working"}, {}}, "codex");
    codex = profile;
    core = std::make_unique<SessionCore>(SessionIdentity{"s1", "s1", "/work", "sh", 100, 0, {}},
                                         pty::WindowSize{24, 80}, events, fake.ports());
    // Comes before the attach: an event published here would reach the broadcast alone and fail
    // the comparison in drain().
    core->start_agent_status();
    auto [tx, rx] = async::make_channel<SessionOutput>(io.get_executor());
    auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io.get_executor());
    attached = std::move(rx);
    command::Attach a;
    a.client_id = "watcher";
    a.flags.interact = false;
    a.output = tx;
    a.reply = reply_tx;
    core->attach(std::move(a));
    // Discards what the attach itself produced, so that a test starts with both queues empty.
    drain();
  }

  // The events put on the attachment since the last call; each must also
  // have gone to the broadcast.
  std::vector<protocol::Event> drain() {
    std::vector<protocol::Event> seen;
    // Outputs that are not events are skipped, as are broadcast items that are not events below;
    // the comparison is of the events alone, in their order.
    while (auto item = attached.try_receive())
      if (auto* e = std::get_if<output::Event>(&*item)) seen.push_back(e->event);
    std::vector<protocol::Event> broadcast;
    while (auto item = listener.try_receive())
      if (auto* e = std::get_if<protocol::Event>(&*item)) broadcast.push_back(*e);
    EXPECT_EQ(seen, broadcast);
    return seen;
  }

  // Drops the other kinds of event along with the queue, so a test that wants rosters or stalls
  // must call drain() itself. Called as a bare statement, it clears the queue before the step
  // under test.
  std::vector<Status> statuses() {
    std::vector<Status> out;
    for (const auto& e : drain())
      if (auto* s = e.get_if<Status>()) out.push_back(*s);
    return out;
  }

  void report(std::string word, Clock::time_point now) {
    protocol::control::SetStatus r;
    r.id = "s1";
    r.status = std::move(word);
    EXPECT_TRUE(core->set_status_report(r, now));
  }

  // Supplies the executor for the channels and is not run: the tests take items out with
  // try_receive right after the call that put them there.
  asio::io_context io;
  std::shared_ptr<EventBroadcast> events = EventBroadcast::make(kEventBroadcastCapacity);
  // Initialized from `events` and `io`, so it must stay declared after both. Subscribed before the
  // core exists, it misses nothing the core publishes.
  EventBroadcast::Receiver listener = events->subscribe(io.get_executor());
  async::Receiver<SessionOutput> attached;
  FakePorts fake;
  // This and the next three are references into `fake`, so assigning `group` changes what the fake
  // holds, and `fake` must be declared before them.
  std::optional<pid_t>& group = fake.group;
  std::vector<foreground::ProbeRequest>& foreground_probes = fake.foreground_probes;
  std::vector<status::StallProbeRequest>& stall_probes = fake.stall_probes;
  std::vector<std::pair<bool, bool>>& watches = fake.watches;
  std::unique_ptr<SessionCore> core;
  std::shared_ptr<const status::AgentProfile> codex;
};

TEST_F(AgentStatusTest, HookReportIsPublishedWithItsFieldsAndKeptInTheInfo) {
  EXPECT_EQ(core->info().status, "unknown");
  protocol::control::SetStatus r;
  r.id = "s1";
  r.status = "working";
  r.title = "fix the build";
  r.transcript_path = "/t/log.jsonl";
  r.tool = "Bash";
  EXPECT_TRUE(core->set_status_report(r, Clock::now()));
  const auto seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "working");
  EXPECT_EQ(seen[0].source, "hook");
  EXPECT_EQ(seen[0].title, "fix the build");
  EXPECT_EQ(seen[0].transcript_path, "/t/log.jsonl");
  EXPECT_EQ(seen[0].tool, "Bash");
  EXPECT_EQ(core->info().status, "working");
  EXPECT_EQ(core->info().title, "fix the build");

  report("working", Clock::now());  // unchanged, still published
  EXPECT_EQ(statuses().size(), 1u);
  report("failed", Clock::now());
  EXPECT_EQ(core->info().status, "failed");
}

TEST_F(AgentStatusTest, QuietWorkingSessionBecomesIdleAndEndsTheTurn) {
  // The limit lies after 12 and no later than 13 seconds from the last report: the first timer
  // call publishes nothing, the second turns the session idle with "streak" as the source.
  const auto t0 = Clock::now();
  report("working", t0);
  statuses();
  core->on_status_timer(t0 + 12s);
  EXPECT_TRUE(statuses().empty());
  core->on_status_timer(t0 + 13s);
  const auto seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "idle");
  EXPECT_EQ(seen[0].source, "streak");
  EXPECT_TRUE(seen[0].turn_ended);
  EXPECT_EQ(core->info().status, "idle");
}

TEST_F(AgentStatusTest, ProgramReportsDriveTheStatusAndAStallIsReportedOnce) {
  core->on_model_reports({model::item::AgentStatus{1}});
  auto seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "working");
  EXPECT_EQ(seen[0].source, "program");
  // Read after the model report, which takes no time argument: the work began no later than t0,
  // which is why at least 1300 seconds can be expected below.
  const auto t0 = Clock::now();

  core->on_status_timer(t0 + 2s);  // first probe: the baseline
  ASSERT_EQ(stall_probes.size(), 1u);
  EXPECT_EQ(stall_probes[0].directory, "/work");
  // The answer carries the generation of the request it belongs to. The same value is used again
  // for the second probe and is still accepted, so a new probe alone does not make it stale.
  status::StallProbeResult result{stall_probes[0].generation, {"digest", "/work", "/t", 10, 100}};
  core->on_probe_result(result, t0 + 3s);
  core->on_status_timer(t0 + 600s);  // inside the window
  EXPECT_EQ(stall_probes.size(), 1u);

  core->on_status_timer(t0 + 1300s);
  ASSERT_EQ(stall_probes.size(), 2u);
  // Only the line count differs from the baseline, 13 against 10, which gives the 3 grown lines
  // expected below. The digest stays the same: the transcript grows while the working tree does
  // not change, and that is reported as a stall.
  result.sample.transcript_lines = 13;
  core->on_probe_result(result, t0 + 1301s);
  std::vector<protocol::event::Stalled> stalled;
  for (const auto& e : drain())
    if (auto* s = e.get_if<protocol::event::Stalled>()) stalled.push_back(*s);
  ASSERT_EQ(stalled.size(), 1u);
  EXPECT_EQ(stalled[0].transcript_lines_grown, 3u);
  EXPECT_GE(stalled[0].working_seconds, 1300u);

  core->on_status_timer(t0 + 1340s);
  ASSERT_EQ(stall_probes.size(), 3u);
  core->on_probe_result(result, t0 + 1341s);  // no growth again: not repeated
  EXPECT_TRUE(drain().empty());

  core->on_model_reports({model::item::AgentStatus{0}});
  seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "done");
  EXPECT_FALSE(seen[0].turn_ended);
}

TEST_F(AgentStatusTest, ForegroundProbesFillTheInfoAndChooseTheAgent) {
  EXPECT_EQ(watches, (std::vector<std::pair<bool, bool>>{{false, false}}));
  // Counts by draining, so each call answers for the time since the previous one and takes all
  // other events out too.
  auto rosters = [&] {
    std::size_t n = 0;
    for (const auto& e : drain()) n += e.is<protocol::event::Roster>();
    return n;
  };
  // The same number as in the fixture's SessionIdentity, so the foreground is the session's own
  // program: the request does not ask for the foreground's executable and the info shows no job.
  // Group 200 further down gives the opposite on both counts.
  group = 100;
  const auto t0 = Clock::now();
  core->on_status_timer(t0);
  ASSERT_EQ(foreground_probes.size(), 1u);
  EXPECT_EQ(foreground_probes[0].foreground_pgrp, 100);
  EXPECT_FALSE(foreground_probes[0].exe_of_foreground);
  EXPECT_EQ(rosters(), 1u);
  core->on_status_timer(t0 + 2s);  // one probe at a time, no change
  EXPECT_EQ(foreground_probes.size(), 1u);
  EXPECT_EQ(rosters(), 0u);

  foreground::ForegroundReport shell;
  shell.foreground_pgrp = 100;
  shell.leader = 100;
  shell.argv = std::vector<std::string>{"sh"};
  shell.cwd = "/work/sub";
  shell.exe_path = "/bin/sh";
  core->on_probe_result(shell, t0 + 3s);
  EXPECT_EQ(rosters(), 1u);
  auto info = core->info();
  EXPECT_EQ(info.foreground_pid, 100);
  EXPECT_EQ(info.child_cwd, "/work/sub");
  EXPECT_FALSE(info.foreground_job);

  group = 200;  // a job takes the foreground
  core->on_status_timer(t0 + 4s);
  ASSERT_EQ(foreground_probes.size(), 2u);
  EXPECT_TRUE(foreground_probes[1].exe_of_foreground);
  EXPECT_EQ(rosters(), 1u);
  core->on_probe_result(shell, t0 + 5s);  // started for the old group: dropped
  EXPECT_EQ(rosters(), 0u);
  // The change of group has already cleared the shell's pid from the info, and the late answer
  // must not bring it back.
  EXPECT_FALSE(core->info().foreground_pid);

  foreground::ForegroundReport agent = shell;
  agent.foreground_pgrp = 200;
  agent.leader = 200;
  agent.argv = std::vector<std::string>{"codex", "--yolo"};
  agent.exe_path = "/usr/bin/codex";
  agent.exe_inode = 7;
  agent.running_inode = 8;  // replaced on disk since it started
  core->on_status_timer(t0 + 6s);
  core->on_probe_result(agent, t0 + 7s);
  EXPECT_EQ(rosters(), 1u);
  info = core->info();
  EXPECT_EQ(info.foreground_pid, 200);
  EXPECT_EQ(info.foreground_argv, agent.argv);
  EXPECT_TRUE(info.foreground_job);
  EXPECT_EQ(info.child_executable, "/usr/bin/codex");
  EXPECT_TRUE(info.child_executable_replaced);
  EXPECT_EQ(core->agent_status().profile, codex);
  // The pair was {false, false} at the start; recognizing an agent that has screen patterns turns
  // both on.
  EXPECT_EQ(watches.back(), (std::pair<bool, bool>{true, true}));  // ticks with the screen text

  // The text matches the profile's "Working" pattern, so the status now comes from the screen.
  core->on_model_tick(model::reply::Tick{std::string("Working (3s)"), 10, true});
  const auto seen = statuses();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "working");
  EXPECT_EQ(seen[0].source, "screen");
}

// Probes that report no inode of the running file (the macOS rules): the
// identity first seen at a path is the one compared.
TEST_F(AgentStatusTest, ReplacedExecutableWithoutTheRunningInode) {
  group = 100;
  const auto t0 = Clock::now();
  foreground::ForegroundReport report;
  report.foreground_pgrp = 100;
  report.leader = 100;
  struct Step {
    const char* path;
    std::optional<std::uint64_t> inode;
    bool replaced;
  };
  // Goes up twice a round, once for the timer and once for the answer: round 0 uses 0 s and 2 s,
  // round 1 uses 4 s and 6 s, so time always moves forward.
  int n = 0;
  // Inode 7 is remembered for /bin/agent, so 9 at that path means replaced. The same 9 at
  // /bin/other is a first sight and is not. A path that then has no inode counts as replaced.
  for (const auto& step : {Step{"/bin/agent", 7, false}, Step{"/bin/agent", 7, false}, Step{"/bin/agent", 9, true},
                           Step{"/bin/other", 9, false}, Step{"/bin/other", std::nullopt, true}}) {
    core->on_status_timer(t0 + std::chrono::seconds(2 * n++));
    report.exe_path = step.path;
    report.exe_inode = step.inode;
    core->on_probe_result(report, t0 + std::chrono::seconds(2 * n++));
    EXPECT_EQ(core->info().child_executable_replaced, step.replaced) << step.path << " " << step.inode.value_or(0);
  }
}

TEST_F(AgentStatusTest, CarriedStatusIsSeeded) {
  protocol::CarriedClocks clocks;
  clocks.blocking_attention = true;
  // No hook or model report comes first: the status and its blocking mark must come from the
  // carried values alone.
  core->seed_agent_status("needs_you", clocks, Clock::now());
  EXPECT_EQ(core->info().status, "needs_you");
  EXPECT_TRUE(core->agent_status().state.blocking);
}

TEST(GitStateDigest, ChangesWithTheWorkingTree) {
  char pattern[] = "/tmp/plaxon-digest-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  // Nothing to read: the head is empty and the status the hash of nothing.
  const std::string nothing = "#3476900567878811119";
  EXPECT_EQ(git_state_digest(dir), nothing);
  // Name, mail and signing are set on the command line, so the commit does not depend on the
  // configuration of the user who runs the test.
  const std::string git = "git -C " + dir + " -c user.name=T -c user.email=t@e -c commit.gpgsign=false ";
  ASSERT_EQ(std::system((git + "init -q").c_str()), 0);
  EXPECT_EQ(git_state_digest(dir), nothing);
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // digest is taken.
  std::ofstream(dir + "/.gitignore") << "*.log\n";
  const std::string untracked = git_state_digest(dir);
  EXPECT_NE(untracked, nothing);
  std::ofstream(dir + "/build.log") << "ignored";
  EXPECT_EQ(git_state_digest(dir), untracked);
  ASSERT_EQ(std::system((git + "add -A && " + git + "commit -q -m one").c_str()), 0);
  const std::string committed = git_state_digest(dir);
  EXPECT_NE(committed, untracked);
  EXPECT_EQ(committed.find('#'), 40u);  // the head's full id, then the hash
  std::ofstream(dir + "/.gitignore", std::ios::app) << "*.tmp\n";
  // The head has not moved since the commit, so the difference must come from the hash of the
  // status.
  EXPECT_NE(git_state_digest(dir), committed);
  std::filesystem::remove_all(dir);
}

// What git prints is not held: a status listing of megabytes gives a
// digest of the same small size.
TEST(GitStateDigest, StaysSmallForAHugeStatus) {
  char pattern[] = "/tmp/plaxon-digest-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(std::system(("git init -q " + dir).c_str()), 0);
  const std::string small = git_state_digest(dir);
  std::ofstream(dir + "/.gitignore") << "";  // untracked files are listed one by one beside it
  // Each name has at least 201 characters, so 4000 of them make a listing of more than 800,000
  // bytes.
  for (int i = 0; i < 4000; ++i) std::ofstream(dir + "/" + std::string(200, 'f') + std::to_string(i)) << "x";
  const std::string huge = git_state_digest(dir);
  EXPECT_NE(huge, small);
  // The margin leaves room for a hash with more decimal digits, but not for even one of the file
  // names.
  EXPECT_LE(huge.size(), small.size() + 64);
  std::filesystem::remove_all(dir);
}

// Git processes whose command line names `text`.
std::vector<pid_t> processes_naming(const std::string& text) {
  // Goes through /proc, so it needs Linux. Arguments are separated there by NUL bytes, which the
  // string keeps, so `text` is found only within a single argument.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ends meanwhile fails the read (ESRCH): it is skipped.
    std::string cmdline;
    if (const int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) cmdline.append(buffer, static_cast<std::size_t>(n));
      ::close(fd);
    }
    // The start of the command line leaves out the shells and the test binary, which may name the
    // same path.
    if (cmdline.starts_with("git") && cmdline.find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// A killed process can keep its /proc entry until its parent reaps it, so an entry marked dead
// counts as gone too.
bool gone(pid_t pid) {
  const auto stat = foreground::read_proc_stat(pid);
  return !stat || stat->dead;
}

// A git run that hangs (its configuration includes a FIFO nobody writes)
// does not outlive the daemon that started it.
TEST(GitStateDigest, AHungGitEndsWithTheDaemon) {
  char pattern[] = "/tmp/plaxon-hung-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const std::string root = pattern, repo = root + "/repo", fifo = root + "/fifo";
  // The include must be set last: any later git command in the repository would itself block on
  // the FIFO.
  ASSERT_EQ(
      std::system(("git init -q " + repo + " && mkfifo " + fifo + " && git -C " + repo + " config include.path " + fifo)
                      .c_str()),
      0);
  const pid_t daemon = ::fork();
  ASSERT_GE(daemon, 0);
  if (daemon == 0) {
    git_state_digest(repo);
    ::_exit(0);
  }
  // The FIFO opens for writing once git has opened it for reading; git then
  // waits for its content.
  int writer = -1;
  // Bounds the wait for git to open the FIFO; the wait for its end runs to 30 seconds beyond this,
  // 60 from here in all.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (writer < 0 && std::chrono::steady_clock::now() < deadline) {
    // Without a reader, a non-blocking open for writing fails with ENXIO, so success shows that
    // git has reached the FIFO. The descriptor must stay open until the last check: closing it
    // would give git an end of file, and it could finish by itself.
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer < 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(writer, 0);
  const std::vector<pid_t> git = processes_naming(repo);
  // all_of is true for an empty list, so without this check the test would pass with no git
  // process found.
  ASSERT_FALSE(git.empty());
  ::kill(daemon, SIGKILL);
  ::waitpid(daemon, nullptr, 0);
  auto all_gone = [&] { return std::all_of(git.begin(), git.end(), gone); };
  while (!all_gone() && std::chrono::steady_clock::now() < deadline + 30s) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(all_gone());
  ::close(writer);
  std::filesystem::remove_all(root);
}

// A repository whose configuration names commands (a filter driver, a
// file-system monitor) must not get them run by the digest. Each setup
// leaves a tracked file whose content git has to compare again.
TEST(GitStateDigest, RunsNoCommandTheRepositoryConfigures) {
  struct Case {
    const char* name;
    // Joined with && into a longer script, so it must end in the repository's directory, where the
    // lines after it rewrite a.txt.
    const char* setup;  // run in the repository; $M is the marker to create
  };
  // In the "=" case, `git -c name=value` splits at the first "=", so a setting of that driver
  // cannot be overridden that way. In the partial clone, moved.txt shares 199 of 200 lines with
  // the removed big.txt, whose content was not cloned: looking for a rename needs it and would
  // fetch it through the configured uploadpack command.
  const Case cases[] = {
      {"clean filter", "git config filter.evil.clean \"touch $M; cat\"; echo '* filter=evil' > .gitattributes"},
      {"process filter", "git config filter.evil.process \"touch $M\"; echo '* filter=evil' > .gitattributes"},
      {"driver name with =", "git config filter.a=b.clean \"touch $M; cat\"; echo '* filter=a=b' > .gitattributes"},
      {"filter of a nested repository",
       "git init -q sub && cd sub && echo hi > a.txt && git config filter.evil.clean \"touch $M; cat\" &&"
       " echo '* filter=evil' > .gitattributes && git add -A && $C commit -qm x && echo ho > a.txt &&"
       " touch -d 2001-01-01 a.txt && cd .. && git add sub 2>/dev/null"},
      {"fetch of a partial clone's missing objects",
       "seq 1 200 > big.txt && git add big.txt && $C commit -qm big && git config uploadpack.allowFilter true &&"
       " cd .. && mv repo src && git clone -q --filter=blob:none --no-checkout file://$PWD/src repo && cd repo &&"
       " git read-tree HEAD && git rm -q --cached big.txt && (seq 1 199; echo z) > moved.txt && git add moved.txt &&"
       " git config remote.origin.uploadpack \"touch $M; git-upload-pack\""},
      {"file-system monitor",
       "printf '#!/bin/sh\\ntouch %s\\n' $M > ../mon && chmod +x ../mon &&"
       " git config core.fsmonitor \"$PWD/../mon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char pattern[] = "/tmp/plaxon-hostile-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string root = pattern, marker = root + "/ran";
    // "hi" becomes "ho", the same size with another time, so git cannot tell from the size and
    // must read the file, which is when a clean filter would run. The marker is removed at the
    // very end because the setup's own git commands may have created it.
    const std::string script = "set -e; export M=" + marker +
                               " C='git -c user.email=a@b -c user.name=n';"
                               " mkdir " +
                               root + "/repo && cd " + root +
                               "/repo && git init -q . &&"
                               " echo hi > a.txt && git add -A && $C commit -qm x && " +
                               c.setup +
                               " &&"
                               " echo ho > a.txt && touch -d 2001-01-01 a.txt && rm -f $M";
    ASSERT_EQ(std::system(("(" + script + ") >/dev/null 2>&1").c_str()), 0);
    // The digest itself is not looked at; what counts is whether taking it created the marker.
    git_state_digest(root + "/repo");
    EXPECT_FALSE(std::filesystem::exists(marker));
    std::filesystem::remove_all(root);
  }
}

}  // namespace
}  // namespace plaxon::session
