// Agent status end to end: the real daemon, sessions that report status in
// band (OSC 7501) or through set_status, the quiet timer, a stall with a
// shortened window, and what "list" shows.
#include <cstdlib>
#include <fstream>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;
using protocol::event::Status;

// These tests start a real daemon per test and check the status events and listings it gives its
// clients. The fixtures start the daemon with the settings or manifests it needs, and their
// helpers each open a client for one request. A typical test subscribes a watcher, makes a session
// or a report, then has expect_event read the watcher's stream up to a match. The watcher must be
// subscribed before the change it waits for is triggered, or the event could pass unseen.
class StatusE2e : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ::setenv("PLAXOND_STALL_WINDOW_SECONDS", "4", 1);  // the daemon inherits it
    // The variable has to be set when the daemon is spawned. It is removed afterwards so that
    // daemons started later in this test process don't inherit the short window.
    start();
    ::unsetenv("PLAXOND_STALL_WINDOW_SECONDS");
  }

  // Returns once the daemon has answered Ok, so whatever a test triggers next falls within the
  // subscription.
  Client subscribed() {
    Client c = client({"events"});
    ctl::Subscribe subscribe;
    subscribe.events = {"status", "roster"};
    subscribe.seq = ++next_seq_;
    EXPECT_TRUE(c.request(Control(subscribe), *subscribe.seq).is<ctl::Ok>());
    return c;
  }

  std::string create_spec(protocol::CreateSpec spec) {
    Client c = client();
    ctl::Create request;
    request.spec = std::move(spec);
    request.seq = ++next_seq_;
    auto reply = c.request(Control(request), *request.seq);
    auto* created = reply.get_if<ctl::Created>();
    EXPECT_NE(created, nullptr) << protocol::control_to_json(reply);
    // A failed create yields an empty id and a recorded failure. A fatal ASSERT can't be used
    // here, because it needs a function returning void.
    return created ? created->id : std::string();
  }

  // Plays the part of a hook: the tests see this report come back with source "hook", while
  // in-band reports carry "program".
  void set_status(const std::string& id, std::string word) {
    Client c = client();
    ctl::SetStatus report;
    report.id = id;
    report.status = std::move(word);
    report.seq = ++next_seq_;
    auto reply = c.request(Control(report), *report.seq);
    EXPECT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply);
  }

  void send(const std::string& id, std::string_view bytes) {
    Client c = client();
    ctl::Send request;
    request.id = id;
    request.data.assign(bytes.begin(), bytes.end());
    request.seq = ++next_seq_;
    EXPECT_TRUE(c.request(Control(request), *request.seq).is<ctl::Ok>());
  }
};

// The next event of type E for `session` that `match` accepts.
template <class E>
std::optional<E> expect_event(Client& c, const std::string& session, const std::function<bool(const E&)>& match,
                              std::chrono::milliseconds deadline = kDeadline) {
  // One deadline covers the whole search, so a stream of events that don't match can't prolong the
  // wait. Those events are consumed and dropped, so successive calls must ask for events in the
  // order they arrive.
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto frame = c.next(left);
    if (!frame) return std::nullopt;
    if (auto* event = frame->get<protocol::Event>())
      if (auto* e = event->get_if<E>(); e && e->session == session && match(*e)) return *e;
  }
}

std::function<bool(const Status&)> word(std::string status, std::string source) {
  return [=](const Status& e) { return e.status == status && e.source == source; };
}

// The pointer leads into the given listing, which must outlive it; null means that no session has
// that id.
const protocol::SessionInfo* find_session(const ctl::Sessions& sessions, const std::string& id) {
  for (const auto& s : sessions.sessions)
    if (s.id == id) return &s;
  return nullptr;
}

TEST_F(StatusE2e, ProgramReportsSetTheStatus) {
  Client watcher = subscribed();
  // The two reports use both OSC terminators, BEL for the first and ESC backslash for the second.
  // Each read holds the shell until a line arrives, which keeps the reports apart and the session
  // alive.
  const std::string id = create({"/bin/sh", "-c",
                                 "printf '\\033]7501;working:id=t/1\\007'; read line; "
                                 "printf '\\033]7501;idle:id=t/1\\033\\\\'; read line"});
  auto working = expect_event<Status>(watcher, id, word("working", "program"));
  ASSERT_TRUE(working) << daemon_stderr();
  EXPECT_FALSE(working->turn_ended);

  send(id, "\n");
  // The program says "idle" after "working", and the event is expected to say "done".
  auto done = expect_event<Status>(watcher, id, word("done", "program"));
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->turn_ended);  // program reports never end a turn
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) {
    auto* info = find_session(s, id);
    return info && info->status == "done";
  }));
}

TEST_F(StatusE2e, HookWorkingTurnsIdleWhenQuiet) {
  const std::string id = create({"/bin/sh", "-c", "read line"});
  // The session prints nothing by itself, so subscribing after its creation misses nothing that
  // matters; the hook report comes later.
  Client watcher = subscribed();
  set_status(id, "working");
  ASSERT_TRUE(expect_event<Status>(watcher, id, word("working", "hook")));
  // This fixture doesn't shorten the quiet timer, so the wait gets 40 s of its own.
  auto idle = expect_event<Status>(watcher, id, word("idle", "streak"), 40s);
  ASSERT_TRUE(idle) << daemon_stderr();
  EXPECT_TRUE(idle->turn_ended);
  EXPECT_FALSE(idle->blocking);
}

TEST_F(StatusE2e, WorkingWithoutProgressIsReportedStalled) {
  Client watcher = subscribed();
  const std::string id = create({"/bin/sh", "-c", "printf '\\033]7501;working\\007'; read line"});
  ASSERT_TRUE(expect_event<Status>(watcher, id, word("working", "program")));
  auto stalled = expect_event<protocol::event::Stalled>(
      watcher, id, [](const protocol::event::Stalled&) { return true; }, 40s);
  ASSERT_TRUE(stalled) << daemon_stderr();
  // The lower bound is the 4 s window that SetUp passed to the daemon.
  EXPECT_GE(stalled->working_seconds, 4u);
  EXPECT_EQ(stalled->transcript_lines_grown, 0u);
}

TEST_F(StatusE2e, ListShowsAgentStatusAndForeground) {
  protocol::CreateSpec spec;
  spec.argv = {"/bin/sh", "-c", "exec sleep 120"};
  spec.workstream = protocol::WorkstreamSpec{"codex", ""};
  const std::string id = create_spec(spec);
  set_status(id, "needs_you");
  auto listed = list_until([&](const ctl::Sessions& s) {
    auto* info = find_session(s, id);
    // Until the shell has exec'd, the probe sees the shell itself.
    return info && info->foreground_argv && info->foreground_argv->front() == "sleep" && info->child_executable &&
           info->child_executable->ends_with("/sleep");
  });
  ASSERT_TRUE(listed) << daemon_stderr();
  const auto& info = *find_session(*listed, id);
  EXPECT_EQ(info.status, "needs_you");
  EXPECT_EQ(info.agent_id, "codex");
  // exec replaces the shell without changing its pid, so the foreground program and the session's
  // own child are one process.
  EXPECT_EQ(info.foreground_pid, info.pid);
  EXPECT_EQ(info.foreground_argv, (std::vector<std::string>{"sleep", "120"}));
  EXPECT_FALSE(info.foreground_job);
  EXPECT_TRUE(info.child_cwd);
  EXPECT_TRUE(info.child_executable->ends_with("/sleep")) << *info.child_executable;
  EXPECT_FALSE(info.child_executable_replaced);
}

// A user manifest recognises sessions by their foreground program and its
// title patterns drive the status; a broken manifest is logged and skipped.
class CatalogE2e : public StatusE2e {
 protected:
  // Goes past StatusE2e::SetUp, which would start the daemon before the manifests exist. The stall
  // window therefore keeps its usual length here.
  void SetUp() override {
    DaemonTest::SetUp();
    const fs::path agents = root_ / "home" / ".plaxon" / "config" / "agents";
    fs::create_directories(agents);
    // The executable the kernel reports for /bin/sh (often dash).
    const std::string shell = fs::canonical("/bin/sh").filename().string();
    std::ofstream(agents / "shelly.json") << R"({"id": "shelly", "name": "Shelly", "command": ")" << shell
                                          << R"(", "titleStatus": {"working": ["^busy"]}})";
    // This is valid JSON with nothing but an id, and the daemon is still expected to log it as
    // unparseable.
    std::ofstream(agents / "broken.json") << R"({"id": "broken"})";
    start();
  }
};

TEST_F(CatalogE2e, UserManifestMatchesTheForegroundProgram) {
  // The socket answers before start-up has finished; the catalogue is read
  // before the first connection is served.
  ASSERT_TRUE(list_until([](const ctl::Sessions&) { return true; }));
  EXPECT_NE(daemon_stderr().find("plaxond: agent catalog ignoring unparseable " +
                                 (root_ / "home/.plaxon/config/agents/broken.json").string()),
            std::string::npos)
      << daemon_stderr();
  // The first read holds the title back until the agent has been chosen and the watcher is
  // subscribed. "busy now" then matches the manifest's "^busy" and gives "working".
  const std::string id = create({"/bin/sh", "-c", "read line; printf '\\033]2;busy now\\007'; read line"});
  // Once the foreground probe has seen the executable, the agent is chosen.
  ASSERT_TRUE(list_until([&](const ctl::Sessions& s) {
    auto* info = find_session(s, id);
    return info && info->child_executable;
  })) << daemon_stderr();
  Client watcher = subscribed();
  send(id, "\n");
  auto working = expect_event<Status>(watcher, id, word("working", "title"));
  ASSERT_TRUE(working) << daemon_stderr();
  EXPECT_EQ(working->title, "busy now");
}

}  // namespace
}  // namespace plaxon::e2e
