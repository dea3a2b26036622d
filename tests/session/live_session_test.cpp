// Real sessions on an io_context without the daemon: creation with argv and
// with the login shell, attachments receiving output, input through the
// write token, reattach replay, Kill and natural exit, and the session-end
// task writing the tombstone and the roster.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>
#include <tuple>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "proc/spawn.hpp"
#include "session/carry.hpp"
#include "session/files.hpp"
#include "session/services.hpp"
#include "session/task.hpp"
#include "tombstone/tombstone_log.hpp"

namespace plaxon::session {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
// The upper bound for a wait. It matters when something fails; a passing test goes on as soon as
// its condition holds.
constexpr auto kDeadline = 30s;

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A client of a real session. Its budget is not kept and nothing is ever released, so a test must
// stay below the 4 MiB limit or the client would fall behind.
struct Attachment {
  std::string id;
  async::Receiver<SessionOutput> rx;
  protocol::control::Attached answer;
  std::string text;  // stream bytes received so far
  std::vector<SessionOutput> others;
};

// Two threads run the sessions while the test's own thread sends commands and waits. What comes
// back passes through channels, futures and the services' shared objects.
class LiveSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the name it chose into it.
    char pattern[] = "/tmp/live-session-XXXXXX";
    root_ = ::mkdtemp(pattern);
    for (const char* d : {"home", "state", "run"}) fs::create_directories(root_ / d);
    // Session files go into the socket directory only if other users cannot write there, so the
    // mode is set regardless of the umask.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::setenv("PLAXOND_SOCK", (root_ / "run" / "plaxond.sock").c_str(), 1);
    ::setenv("SHELL", "/bin/sh", 1);
    auto [ends_tx, ends_rx] = async::make_channel<SessionEnd>(io_.get_executor());
    // Session ends stay in this channel until a test asks for one; no session-end task runs unless
    // bury() starts it.
    ends_rx_ = std::move(ends_rx);
    services_.executor = io_.get_executor();
    services_.registry = std::make_shared<SessionRegistry>();
    services_.events = EventBroadcast::make(kEventBroadcastCapacity);
    services_.ends = ends_tx;
    services_.tombstones = std::make_shared<tombstone::TombstoneLog>(root_ / "state");
    // Started last, once the environment and services_ are complete, so no handler sees them half
    // filled.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // Kill what is left and drop the registry's handles, so every session
    // task can end and the io_context runs out of work.
    for (const auto& handle : services_.registry->list()) {
      // Signals just the processes not yet collected. Removing the entry then drops the registry's
      // reference to the session.
      signal_unreaped_child(handle, SIGKILL);
      services_.registry->remove_if_same(handle);
    }
    services_.ends.reset();
    // Without the work guard the threads leave run() as soon as nothing is pending. The joins
    // below would hang if a session task were still waiting.
    work_.reset();
    for (auto& t : threads_) t.join();
    fs::remove_all(root_);
  }

  template <class T>
  T run(asio::awaitable<T> work) {
    // The coroutine runs on the fixture's threads while this one blocks on the future. get() also
    // rethrows what the coroutine threw.
    auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
    EXPECT_EQ(future.wait_for(kDeadline), std::future_status::ready);
    return future.get();
  }

  // Creates the session and fetches its handle from the registry, so the entry is checked along
  // the way.
  SessionHandle spawn(protocol::CreateSpec spec) {
    auto id = spawn_session(services_, spec);
    EXPECT_TRUE(id) << (id ? "" : id.error().to_string());
    auto handle = services_.registry->lookup(*id);
    EXPECT_TRUE(handle);
    return *handle;
  }

  // Goes through the session's queue, unlike a direct call on the core, so it must wait for the
  // reply. Once it returns, the session has taken the client in.
  Attachment attach(const SessionHandle& h, std::string client, bool interact = true) {
    auto [tx, rx] = async::make_channel<SessionOutput>(io_.get_executor());
    auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io_.get_executor());
    command::Attach a;
    a.client_id = client;
    a.flags.interact = interact;
    a.rows = 24;
    a.cols = 80;
    a.output = tx;
    a.budget = std::make_shared<OutboundBudget>();
    a.reply = reply_tx;
    EXPECT_TRUE(send_session_command(h, std::move(a)));
    // The receiver is a parameter and not a capture: parameters move into the coroutine's frame,
    // while the captures would die with the temporary lambda.
    auto answer = run([](async::Receiver<protocol::control::Attached> r)
                          -> asio::awaitable<std::optional<protocol::control::Attached>> {
      co_return co_await r.receive();
    }(std::move(reply_rx)));
    EXPECT_TRUE(answer);
    return Attachment{client, std::move(rx), answer.value_or(protocol::control::Attached{}), {}, {}};
  }

  /// Takes items until `done` holds or the deadline passes.
  bool wait_for(Attachment& a, const std::function<bool(const Attachment&)>& done) {
    // The condition is tested before the first take, so something that arrived during an earlier
    // wait counts at once. Stream bytes are appended to text and the rest goes to others in order.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (!done(a)) {
      if (std::chrono::steady_clock::now() > until) return false;
      if (auto item = a.rx.try_receive()) {
        if (auto* bytes = std::get_if<output::StreamBytes>(&*item))
          a.text.append(bytes->bytes->begin(), bytes->bytes->end());
        else
          a.others.push_back(std::move(*item));
      } else {
        // Nothing is queued at the moment; a short sleep avoids spinning.
        std::this_thread::sleep_for(5ms);
      }
    }
    return true;
  }
  // Searches everything received since the attach, so the text waited for must not have appeared
  // before.
  bool wait_text(Attachment& a, std::string_view text) {
    return wait_for(a, [&](const Attachment& x) { return x.text.find(text) != std::string::npos; });
  }
  std::optional<std::int32_t> wait_exit(Attachment& a) {
    std::optional<std::int32_t> status;
    // Looks through all the items kept so far, which also finds an Exit that an earlier wait took
    // off the channel. No status within the deadline gives nullopt.
    wait_for(a, [&](const Attachment& x) {
      for (const auto& item : x.others)
        if (auto* e = std::get_if<output::Exit>(&item)) status = e->status;
      return status.has_value();
    });
    return status;
  }

  SessionEnd next_end() {
    // Passes a pointer because the receiver stays with the fixture for the next call.
    auto end = run([](async::Receiver<SessionEnd>* r) -> asio::awaitable<std::optional<SessionEnd>> {
      co_return co_await r->receive();
    }(&ends_rx_));
    EXPECT_TRUE(end);
    return end.value_or(SessionEnd{});
  }

  /// Runs the session-end task over one end, as the daemon would.
  void bury(SessionEnd end) {
    auto [tx, rx] = async::make_channel<SessionEnd>(io_.get_executor());
    tx.send(std::move(end));
    // Dropping the last sender closes the channel, so the task returns after this one end instead
    // of waiting for more.
    tx.reset();
    run(record_session_end(services_, std::move(rx)));
  }

  // Always takes the queued way; tests of the direct way call apply_session_command themselves.
  void input(const SessionHandle& h, const std::string& client, std::string_view text) {
    EXPECT_TRUE(send_session_command(h, command::Input{client, {text.begin(), text.end()}}));
  }

  fs::path root_;
  asio::io_context io_;
  // Keeps the threads inside run() while no session has anything to do.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  SessionServices services_;
  async::Receiver<SessionEnd> ends_rx_;
};

protocol::CreateSpec argv_spec(std::vector<std::string> argv) {
  protocol::CreateSpec spec;
  spec.argv = std::move(argv);
  return spec;
}

// Follows one session from its creation to its tombstone, with the program ending by itself.
TEST_F(LiveSessionTest, ArgvSessionTakesWriterInputAndEndsByItself) {
  SessionHandle h =
      spawn(argv_spec({"/bin/sh", "-c", "echo ready:$PLAXOND_SESSION_ID; read line; echo got:$line; exit 3"}));
  // Entered when it started; recording it waits for the write and publishes.
  auto roster = services_.tombstones->roster_entries();
  ASSERT_EQ(roster.size(), 1u);
  EXPECT_EQ(roster[0].id, h.id);
  EXPECT_EQ(roster[0].command, "/bin/sh -c echo ready:$PLAXOND_SESSION_ID; read line; echo got:$line; exit 3");
  // There is an entry from the start, with a status that claims nothing about how the session will
  // end.
  EXPECT_EQ(roster[0].status, "unknown");
  run(record_live_session(services_, h.id));
  // Recording the live session again leaves the entry as it was.
  EXPECT_EQ(services_.tombstones->roster_entries(), roster);

  Attachment a = attach(h, "c_1");
  EXPECT_TRUE(a.answer.writer);
  // The shell expands the variable, so this text shows that the program was given its own session
  // id.
  ASSERT_TRUE(wait_text(a, "ready:" + h.id));
  // The terminal turns the carriage return into a newline, which completes the shell's read.
  // "hello" is also echoed, but "got:" can only come from the program.
  input(h, "c_1", "hello\r");
  ASSERT_TRUE(wait_text(a, "got:hello"));
  EXPECT_EQ(wait_exit(a), 3);

  SessionEnd end = next_end();
  EXPECT_EQ(end.reason, protocol::EndReason::exited);
  EXPECT_EQ(end.exit_status, 3);
  // When the end is announced, the child has already been collected.
  EXPECT_TRUE(child_reaped(h));
  // Takes the session out of the registry and puts a tombstone in place of its roster entry.
  bury(end);
  EXPECT_FALSE(services_.registry->lookup(h.id));
  auto tombstones = services_.tombstones->list_tombstones();
  ASSERT_EQ(tombstones.size(), 1u);
  EXPECT_EQ(tombstones[0].exit_status, 3);
  // The log writes its files in the background, so they are compared after the flush.
  services_.tombstones->flush_writes();
  EXPECT_EQ(read_file(root_ / "state" / "roster.json"), "[]");
  EXPECT_EQ(read_file(root_ / "state" / "tombstones.json"), tombstone::encode_tombstones(tombstones));
}

TEST_F(LiveSessionTest, LoginShellGetsDashArgvZero) {
  // With no argv the session runs the shell named by SHELL, which the fixture sets to /bin/sh.
  SessionHandle h = spawn(protocol::CreateSpec{});
  auto info = run(request_session_info(h));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->command, "/bin/sh (login shell)");
  Attachment a = attach(h, "c_1");
  // The echoed line shows "zero=$0." unexpanded, so the text waited for must come from the shell.
  // The leading dash is how a program is told that it is a login shell.
  input(h, "c_1", "echo \"zero=$0.\"; exit 0\r");
  ASSERT_TRUE(wait_text(a, "zero=-sh."));
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(next_end().reason, protocol::EndReason::exited);
}

TEST_F(LiveSessionTest, ZshLoginShellStartsThroughTheIntegrationAndMarksPrompts) {
  // The test needs a real zsh and is skipped where there is none.
  if (!fs::exists("/usr/bin/zsh")) GTEST_SKIP() << "no zsh";
  ::setenv("SHELL", "/usr/bin/zsh", 1);
  ::unsetenv("ZDOTDIR");
  SessionHandle h = spawn(protocol::CreateSpec{});
  Attachment a = attach(h, "c_1");
  // The integration starts zsh through variables of its own. By the time of the prompt both must
  // be unset again, as the user had them.
  input(h, "c_1", "print -r -- \"zero=$0 zdot=${ZDOTDIR-unset} mark=${PLAXOND_ZSH_ZDOTDIR-unset}.\"\r");
  ASSERT_TRUE(wait_text(a, "zero=-zsh zdot=unset mark=unset."));
  // The marks around prompts: A stands where a prompt starts, C where a command's output starts.
  EXPECT_NE(a.text.find("\x1b]133;A;redraw=0\a"), std::string::npos);
  EXPECT_NE(a.text.find("\x1b]133;C\a"), std::string::npos);
  // The start-up file lies in the private runtime directory, not in the user's home.
  const fs::path script = root_ / "run" / "shell-integration" / "zsh" / ".zshenv";
  EXPECT_TRUE(fs::exists(script));
  input(h, "c_1", "exit 4\r");
  EXPECT_EQ(wait_exit(a), 4);
  EXPECT_EQ(next_end().exit_status, 4);
}

// /bin/cat and the terminal's echo repeat whatever is typed, so text reaching the program would be
// visible.
TEST_F(LiveSessionTest, NonWriterIsRefusedReattachReplaysAndKillEnds) {
  SessionHandle h = spawn(argv_spec({"/bin/cat"}));
  Attachment a = attach(h, "c_1");
  Attachment b = attach(h, "c_2");
  EXPECT_FALSE(b.answer.writer);
  input(h, "c_2", "nope\r");
  // Ends on the first Error found and then demands that it is not_writer; another code lets the
  // wait run out.
  ASSERT_TRUE(wait_for(b, [](const Attachment& x) {
    for (const auto& item : x.others)
      if (auto* m = std::get_if<output::Message>(&item))
        if (auto* e = m->message.get_if<protocol::control::Error>()) return e->code == protocol::ErrorCode::not_writer;
    return false;
  }));
  input(h, "c_1", "abc\r");
  ASSERT_TRUE(wait_text(a, "abc"));
  EXPECT_EQ(b.text.find("nope"), std::string::npos);

  // The writer leaves but the session goes on, and its output is kept for whoever comes next.
  EXPECT_TRUE(send_session_command(h, command::Detach{"c_1"}));
  Attachment again = attach(h, "c_3");
  ASSERT_TRUE(wait_text(again, "abc"));  // the ring is replayed on attach

  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_TRUE(wait_exit(again).has_value());
  SessionEnd end = next_end();
  EXPECT_EQ(end.reason, protocol::EndReason::killed);
  EXPECT_TRUE(child_reaped(h));
  // A collected pid may already belong to another process, so from now on nothing is signalled.
  EXPECT_FALSE(signal_unreaped_child(h, SIGKILL));
  bury(end);
  EXPECT_EQ(services_.tombstones->list_tombstones().at(0).reason, protocol::EndReason::killed);
  // The session's task is over and its queue closed, so a late command is refused and not lost in
  // silence.
  EXPECT_FALSE(send_session_command(h, command::Detach{"c_3"}));
}

// A status query cut inside its introducer does not reach the program; the
// start of one that nothing follows does, shortly.
TEST_F(LiveSessionTest, HeldStartOfAStatusQueryGoesOnWithTheNextInputOrAlone) {
  // Without line mode and echo the bytes reach cat as they are typed, and cat -v prints an escape
  // byte as "^[", which makes it visible as text.
  SessionHandle h = spawn(argv_spec({"/bin/sh", "-c", "stty -icanon -echo; echo ready; exec cat -v"}));
  Attachment a = attach(h, "c_1");
  ASSERT_TRUE(wait_text(a, "ready"));
  // "a" goes on at once while "\x1b]75" is held. The next input completes the query.
  input(h, "c_1", "a\x1b]75");
  input(h, "c_1",
        "01;?\a"
        "b");
  // "a" and "b" stand side by side, so nothing of the query between them was passed on.
  ASSERT_TRUE(wait_text(a, "ab"));
  // This time nothing follows. The held "\x1b]7" must come out by itself when the wait ends.
  input(h, "c_1", "c\x1b]7");
  ASSERT_TRUE(wait_text(a, "c^[]7"));
  EXPECT_EQ(a.text.find("7501"), std::string::npos);
}

// The terminal model lives as long as the session: a grid client that
// attaches once the program has printed and the session sat idle gets the
// screen, not a report that the model is unavailable.
TEST_F(LiveSessionTest, AGridClientAttachingToAnIdleSessionGetsTheScreen) {
  SessionHandle h = spawn(argv_spec({"/bin/sh", "-c", "echo idle-mark; exec cat"}));
  Attachment raw = attach(h, "c_1");
  // Shows that the output was handled before the grid client arrives, so the screen has to come
  // from the model's memory.
  ASSERT_TRUE(wait_text(raw, "idle-mark"));
  auto [tx, rx] = async::make_channel<SessionOutput>(io_.get_executor());
  auto [reply_tx, reply_rx] = async::make_channel<protocol::control::Attached>(io_.get_executor());
  command::Attach a;
  a.client_id = "c_2";
  a.flags.interact = false;
  a.rows = 24;
  a.cols = 80;
  // Set by hand, as the attach() helper offers neither snapshot nor grid_diff.
  a.flags.snapshot = a.flags.grid_diff = true;
  a.output = tx;
  a.budget = std::make_shared<OutboundBudget>();
  a.reply = reply_tx;
  ASSERT_TRUE(send_session_command(h, std::move(a)));
  Attachment grid{"c_2", std::move(rx), {}, {}, {}};
  std::optional<protocol::SnapshotPayload> snapshot;
  // Stops at the first item that is not stream bytes. If that is an error, snapshot stays empty
  // and the next check names what came instead.
  ASSERT_TRUE(wait_for(grid, [&](const Attachment& x) {
    for (const auto& item : x.others)
      if (auto* s = std::get_if<output::Snapshot>(&item)) snapshot = s->snapshot;
    return snapshot.has_value() || !x.others.empty();
  }));
  ASSERT_TRUE(snapshot) << "the first item is not a snapshot (index " << grid.others.front().index() << ")";
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_EQ(next_end().reason, protocol::EndReason::killed);
}

// Typing from several connection threads at once while the task handles
// the echo: each writer's keys arrive in order, none is lost, and a Kill
// given the same way still ends the session through its loop.
TEST_F(LiveSessionTest, CommandsAppliedOnCallersThreadsStayInOrderAndKillStillEnds) {
  SessionHandle h = spawn(argv_spec({"/bin/cat"}));
  Attachment a = attach(h, "c_1");
  // Both threads type as c_1, so that client has to hold the token.
  ASSERT_TRUE(a.answer.writer);
  // Two times 200 keys come to 1780 bytes, which fits in the 4096 bytes a Linux terminal holds for
  // one unfinished line.
  constexpr int kKeys = 200;
  std::vector<std::thread> typists;
  for (char who : {'x', 'y'})
    typists.emplace_back([&h, who] {
      for (int i = 0; i < kKeys; ++i) {
        // The number shows the order, and the semicolon ends the key, so a search for "x1;" does
        // not match "x12;".
        const std::string key = fmt::format("{}{};", who, i);
        apply_session_command(h, command::Input{"c_1", {key.begin(), key.end()}});
        // Mixes a second kind of command in, so that input competes with size claims as well.
        if (who == 'y') apply_session_command(h, command::Viewport{"c_1", 24, 80, true});
      }
    });
  for (auto& t : typists) t.join();
  apply_session_command(h, command::Input{"c_1", {'\r'}});
  // The last key of each thread. Once both are seen, whatever is missing from the text was really
  // lost.
  ASSERT_TRUE(wait_text(a, fmt::format("x{};", kKeys - 1)));
  ASSERT_TRUE(wait_text(a, fmt::format("y{};", kKeys - 1)));
  for (char who : {'x', 'y'}) {
    // Each search starts where the previous key of the same typist was found. The two may
    // interleave freely, but one typist's keys must not swap.
    std::size_t at = 0;
    for (int i = 0; i < kKeys; ++i) {
      const auto found = a.text.find(fmt::format("{}{};", who, i), at);
      ASSERT_NE(found, std::string::npos) << who << i;
      at = found;
    }
  }
  auto info = run(request_session_info(h));
  ASSERT_TRUE(info);
  EXPECT_TRUE(apply_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_TRUE(wait_exit(a).has_value());
  EXPECT_EQ(next_end().reason, protocol::EndReason::killed);
  // The session has ended, so the direct way refuses commands just as the queue does.
  EXPECT_FALSE(apply_session_command(h, command::Detach{"c_1"}));
}

// Every session is asked at once: answers given on this thread, answers
// that wait for a foreground probe, and an ended session that gives none
// all come back as one list, each live session once, oldest first.
TEST_F(LiveSessionTest, InfosOfSeveralSessionsComeOnceEachOldestFirstWithoutTheEnded) {
  std::vector<SessionHandle> handles;
  for (int i = 0; i < 4; ++i) handles.push_back(spawn(argv_spec({"/bin/cat"})));
  EXPECT_TRUE(send_session_command(handles[1], command::Kill{protocol::EndReason::killed}));
  // Waiting for the end makes sure that the session is really over before anything is asked.
  const std::string ended = next_end().info.id;
  ASSERT_EQ(ended, handles[1].id);
  std::set<std::string> live;
  for (const auto& h : handles)
    if (h.id != ended) live.insert(h.id);
  // Asked newest first: the answer's order is its own.
  std::reverse(handles.begin(), handles.end());
  // The first round accepts the last known foreground, the second asks for a new probe; the rules
  // for the list are the same.
  for (const bool fresh : {false, true}) {
    SCOPED_TRACE(fresh ? "fresh foreground" : "last probe");
    auto gathered = run(request_session_infos(handles, kAnswerLimit, fresh));
    // Nobody may be counted as late: the ended session is left out and not waited for.
    EXPECT_TRUE(gathered.late.empty());
    const auto& infos = gathered.answered;
    std::set<std::string> seen;
    // insert reports false for an id already present, which would be a session listed twice.
    for (const auto& info : infos) EXPECT_TRUE(seen.insert(info.id).second) << info.id << " twice";
    EXPECT_EQ(seen, live);
    // Sessions created at the same recorded time are ordered by id, so the order is fully
    // determined.
    EXPECT_TRUE(std::is_sorted(infos.begin(), infos.end(), [](const auto& a, const auto& b) {
      return std::tie(a.created_unix, a.id) < std::tie(b.created_unix, b.id);
    }));
  }
}

// Commands whose askers stopped waiting before the session came to them
// change nothing once it does: the attach registers no client and sends
// nothing on its channel, the claim leaves the write token where it is, the
// bytes are not written.
TEST_F(LiveSessionTest, CommandsGivenUpBeforeTheSessionTookThemChangeNothing) {
  SessionHandle h = spawn(argv_spec({"/bin/cat"}));
  Attachment writer = attach(h, "c_1");
  ASSERT_TRUE(writer.answer.writer);
  Attachment other = attach(h, "c_2");
  ASSERT_FALSE(other.answer.writer);
  // Gives a ticket up before the command is even sent. give_up() answers true as long as the
  // session has not taken the command.
  auto given_up = [] {
    auto ticket = std::make_shared<Ticket>();
    EXPECT_TRUE(ticket->give_up());
    return ticket;
  };
  auto executor = io_.get_executor();
  auto [late_output, late_output_rx] = async::make_channel<SessionOutput>(executor);
  auto [attach_reply, attach_reply_rx] = async::OneShot<protocol::control::Attached>::make(executor);
  auto [claim_reply, claim_reply_rx] = async::OneShot<bool>::make(executor);
  auto [send_reply, send_reply_rx] = async::OneShot<bool>::make(executor);
  command::Attach late;
  late.client_id = "c_3";
  late.flags.interact = true;
  late.rows = 24;
  late.cols = 80;
  // The senders are moved into the commands, so the test keeps no copy. The receivers can then
  // tell that the session has dropped them.
  late.output = std::move(late_output);
  late.budget = std::make_shared<OutboundBudget>();
  late.reply = std::move(attach_reply);
  late.ticket = given_up();
  // Queued: the session comes to them after this thread gave them up.
  ASSERT_TRUE(send_session_command(h, std::move(late)));
  ASSERT_TRUE(send_session_command(h, command::ClaimWriter{"c_2", std::move(claim_reply), given_up()}));
  ASSERT_TRUE(send_session_command(h, command::Send{{'l', 'a', 't', 'e', '\r'}, std::move(send_reply), given_up()}));
  // Has no ticket and therefore applies. It stands behind the three others in the queue, so once
  // its echo is seen they have been dealt with.
  ASSERT_TRUE(send_session_command(h, command::Send{{'a', 'f', 't', 'e', 'r', '\r'}, {}, nullptr}));
  ASSERT_TRUE(wait_text(writer, "after"));
  EXPECT_EQ(writer.text.find("late"), std::string::npos) << writer.text;

  auto info = run(request_session_info(h));
  ASSERT_TRUE(info);
  // Two clients and not three, with c_1 still the writer: neither the late attach nor the late
  // claim took effect.
  EXPECT_EQ(info->clients, 2u);
  EXPECT_EQ(info->writer_client_id, "c_1");
  // finished() holds when the sender is gone and nothing is left to read, so a refused command
  // leaves neither an answer nor an open channel.
  EXPECT_TRUE(late_output_rx.finished()) << "the late attach's channel was sent to or kept";
  EXPECT_TRUE(attach_reply_rx.finished());
  EXPECT_TRUE(claim_reply_rx.finished());
  EXPECT_TRUE(send_reply_rx.finished());
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_TRUE(wait_exit(writer).has_value());
  bury(next_end());
}

TEST_F(LiveSessionTest, SessionWhoseTerminalCannotBeCarriedServesOn) {
#if defined(__SANITIZE_ADDRESS__)
  // UBSan checks a type it has not seen by reading its vtable through a
  // pipe; with every descriptor taken that fails and it reports the object
  // as having none.
  GTEST_SKIP() << "needs a process with no descriptor left, which the sanitizers cannot run in";
#endif
  SessionHandle h = spawn(argv_spec({"/bin/cat"}));
  services_.tombstones->flush_writes();  // the roster's writer takes descriptors too
  Attachment a = attach(h, "c_1");
  input(h, "c_1", "before\r");
  ASSERT_TRUE(wait_text(a, "before"));

  // No descriptor left: duplicating the terminal for the new image fails.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // A low limit, so that the loop below needs at most a few hundred opens to use up the
  // descriptors.
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  // Opens until it fails; from then on the process cannot get another descriptor.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  auto [tx, rx] = async::make_channel<std::shared_ptr<CarriedState>>(io_.get_executor());
  EXPECT_TRUE(send_session_command(h, command::Handoff{tx}));
  // Leaves the session with the one remaining sender. If it drops the reply, receive() ends empty
  // instead of waiting.
  tx.reset();
  const bool carried = run([](async::Receiver<std::shared_ptr<CarriedState>> r) -> asio::awaitable<bool> {
    auto reply = co_await r.receive();
    co_return reply.has_value();
  }(std::move(rx)));
  // Descriptors and limit are restored before the test goes on, since later steps may need to open
  // something.
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_FALSE(carried);  // the reply is dropped: the handoff counts it missing

  // A failed handoff must leave the session reading and writing as before.
  input(h, "c_1", "after\r");
  EXPECT_TRUE(wait_text(a, "after"));
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_TRUE(wait_exit(a).has_value());  // the exit watcher still serves it
  bury(next_end());
}

// Input the session accepted while it was being carried reaches the
// terminal or travels as unwritten input; it is not dropped.
TEST_F(LiveSessionTest, InputAcceptedWhileCarryingIsNotLost) {
  const std::string typed = "typed-while-carried";
  // Raw mode lets the text through without a newline, and with echo off it does not appear by
  // itself. head takes exactly its length and tr answers in capitals, so capitals prove that the
  // program read it.
  SessionHandle h = spawn(argv_spec(
      {"/bin/sh", "-c",
       "stty raw -echo; printf ready; head -c " + std::to_string(typed.size()) + " | tr a-z A-Z; exec sleep 1000"}));
  Attachment a = attach(h, "c_1");
  ASSERT_TRUE(wait_text(a, "ready"));
  auto [tx, rx] = async::make_channel<std::shared_ptr<CarriedState>>(io_.get_executor());
  ASSERT_TRUE(send_session_command(h, command::Handoff{tx}));
  tx.reset();
  // Sent right behind the handoff, so it may be accepted or refused. Both are allowed; what counts
  // is that the answer is true.
  const bool accepted = send_session_command(h, command::Input{"c_1", {typed.begin(), typed.end()}});
  auto carried =
      run([](async::Receiver<std::shared_ptr<CarriedState>> r) -> asio::awaitable<std::shared_ptr<CarriedState>> {
        auto reply = co_await r.receive();
        co_return reply ? *reply : nullptr;
      }(std::move(rx)));
  ASSERT_TRUE(carried);
  std::string pending;
  // Input that was accepted but not yet written travels with the carried state, possibly in
  // several pieces.
  for (const auto& piece : carried->pending) pending += piece;
  // Written before the writer stopped: the program answers on the terminal
  // the new image takes over.
  std::string answer;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // Looks at the terminal only if the input was accepted and is not among the carried pieces. In
  // that case it was written, and the answer is still to come.
  while (accepted && pending != typed && answer.find("TYPED-WHILE-CARRIED") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    // The carried descriptor is read directly, as the new owner would do.
    pollfd p{carried->master.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) == 1) {
      char buffer[256];
      const ssize_t n = ::read(carried->master.get(), buffer, sizeof buffer);
      if (n > 0) answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Works in both directions: accepted input must turn up in one of the two places, and refused
  // input in neither.
  EXPECT_EQ(accepted, pending == typed || answer.find("TYPED-WHILE-CARRIED") != std::string::npos)
      << "pending \"" << pending << "\", terminal \"" << answer << "\"";
  ::kill(-h.pid, SIGKILL);
  ::waitpid(h.pid, nullptr, 0);
}

// A kill that the session accepted while it was being carried is not
// dropped with the rest of its mailbox: the program it was meant for ends.
TEST_F(LiveSessionTest, KillAcceptedWhileCarryingEndsTheProgram) {
  SessionHandle h = spawn(argv_spec({"/bin/cat"}));
  auto [tx, rx] = async::make_channel<std::shared_ptr<CarriedState>>(io_.get_executor());
  ASSERT_TRUE(send_session_command(h, command::Handoff{tx}));
  tx.reset();
  // May be accepted or refused, depending on how far the handoff has come.
  const bool accepted = send_session_command(h, command::Kill{protocol::EndReason::killed});
  auto carried =
      run([](async::Receiver<std::shared_ptr<CarriedState>> r) -> asio::awaitable<std::shared_ptr<CarriedState>> {
        auto reply = co_await r.receive();
        co_return reply ? *reply : nullptr;
      }(std::move(rx)));
  ASSERT_TRUE(carried);
  bool ended = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (accepted && !ended && std::chrono::steady_clock::now() < until) {
    siginfo_t info{};
    // WNOWAIT leaves the dead child uncollected for the waitpid at the end. While it still runs,
    // waitid also returns 0, but si_pid stays 0.
    ended = ::waitid(P_PID, static_cast<id_t>(h.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == h.pid;
    if (!ended) std::this_thread::sleep_for(10ms);
  }
  // An accepted kill must end the program, and a refused one must leave it running.
  EXPECT_EQ(ended, accepted);
  ::kill(-h.pid, SIGKILL);  // the carried program is this test's to reap
  ::waitpid(h.pid, nullptr, 0);
}

TEST_F(LiveSessionTest, KillReachesTheForegroundJobAsItIsNow) {
  // An interactive shell has job control, so it gives the foreground job a process group of its
  // own.
  SessionHandle h = spawn(argv_spec({"/bin/sh", "-i"}));
  Attachment a = attach(h, "c_1");
  const fs::path pidfile = root_ / "job.pid";
  // A foreground job in its own process group that ignores the hangup: only
  // a SIGKILL to the group read at kill time ends it.
  input(h, "c_1",
        "sh -c 'trap \"\" HUP; echo $$ > " + pidfile.string() + ".tmp; mv " + pidfile.string() + ".tmp " +
            pidfile.string() + "; exec sleep 1000'\r");
  // The job writes its pid to a temporary name and then renames it, so a file that exists is
  // complete. The exec keeps the pid that $$ gave.
  ASSERT_TRUE(wait_for(a, [&](const Attachment&) { return fs::exists(pidfile); }));
  const pid_t job = std::stoi(read_file(pidfile));
  EXPECT_TRUE(send_session_command(h, command::Kill{protocol::EndReason::killed}));
  EXPECT_EQ(next_end().reason, protocol::EndReason::killed);
  // The job is not this test's child, so it cannot be waited for; signal 0 asks whether the pid
  // still exists.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (::kill(job, 0) == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_NE(::kill(job, 0), 0) << "the foreground job survived the kill";
  if (::kill(job, 0) == 0) ::kill(job, SIGKILL);  // leave nothing running
}

TEST_F(LiveSessionTest, ChildIsKilledAndReapedWhenLaterSetUpFails) {
  proc::SpawnOptions options;
  options.program = "/bin/sleep";
  options.argv = {"sleep", "1000"};
  auto child = proc::spawn(options);
  ASSERT_TRUE(child);
  const pid_t pid = child->pid;
  // Wraps a descriptor that was never opened, so setting up the session fails after the program
  // has already started.
  auto unusable = std::make_shared<pty::PtyMaster>(asio::posix::stream_descriptor(io_));
  SessionIdentity identity;
  identity.id = "x";
  // The child is moved in, so from here on the failing call is responsible for it.
  auto started = start_session_task(services_, SessionStart{identity, {24, 80}, unusable, std::move(*child), {}});
  ASSERT_FALSE(started);
  errno = 0;
  // ECHILD means that there is no such child left: it was killed and also collected, not just
  // signalled.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);  // already reaped
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(LiveSessionTest, FailedCreationsNameTheStepAndLeaveNothingRegistered) {
  auto missing_dir = argv_spec({"/bin/true"});
  // The directory was never created, so the failure comes from the check of the directory and not
  // from the program.
  missing_dir.cwd = (root_ / "gone").string();
  auto r1 = spawn_session(services_, missing_dir);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().to_string(),
            "spawning session: session directory '" + (root_ / "gone").string() + "' no longer exists");
  auto r2 = spawn_session(services_, argv_spec({"/nonexistent/program"}));
  ASSERT_FALSE(r2);
  // rfind with position 0 tests for a prefix; what follows is the system's own wording for the
  // error.
  EXPECT_EQ(r2.error().to_string().rfind("spawning session: spawning session program '/nonexistent/program': ", 0), 0u)
      << r2.error().to_string();
  // Both failures gave their reserved ids back, otherwise the registry would still count a
  // creation in flight.
  EXPECT_TRUE(services_.registry->idle());
  services_.registry->drain_and_kill(protocol::EndReason::daemon_stopped);
  auto r3 = spawn_session(services_, argv_spec({"/bin/true"}));
  ASSERT_FALSE(r3);
  // The refusal comes before any spawning step, so the message has no "spawning session" in front.
  EXPECT_EQ(r3.error().to_string(), "daemon is draining");
}

TEST_F(LiveSessionTest, SessionFilesLeaveASocketDirectoryOthersCanWrite) {
  auto private_dir = session_files_dir();
  ASSERT_TRUE(private_dir);
  EXPECT_EQ(*private_dir, root_ / "run");
  const fs::path open_dir = root_ / "open";
  fs::create_directories(open_dir);
  // Open to every user, which makes the directory next to the socket unfit for files that a shell
  // will execute.
  fs::permissions(open_dir, fs::perms::all, fs::perm_options::replace);
  ::setenv("PLAXOND_SOCK", (open_dir / "plaxond.sock").c_str(), 1);
  EXPECT_FALSE(private_enough(open_dir));
  auto zdir = prepare_zsh_integration();
  ASSERT_TRUE(zdir);
  // The zsh directory lies two levels below the base, so this names the base chosen in place of
  // the open one.
  EXPECT_EQ(fs::path(*zdir).parent_path().parent_path().filename(), "session-files");
  EXPECT_FALSE(fs::exists(open_dir / "shell-integration"));
  struct stat st {};
  ASSERT_EQ(::stat(fs::path(*zdir).parent_path().parent_path().c_str(), &st), 0);
  // The replacement directory must be closed to everyone but its owner.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(prepare_zsh_integration(), zdir);  // unchanged file: nothing rewritten
}

}  // namespace
}  // namespace plaxon::session
