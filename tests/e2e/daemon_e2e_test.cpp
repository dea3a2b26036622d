// plaxond end to end: the real program on a private socket.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// Runs the real daemon, talks to it over its Unix socket with framed control messages, and checks
// replies, events, saved state files and exit statuses. A request carries a seq that its reply
// returns as re, which lets a test pick one answer out of the stream. Tests directly on DaemonTest
// start the daemon themselves where they need it, after preparing its environment, files or
// wrapper; Daemon, SocketWatch and Crash start it in SetUp. State that may lag behind a reply,
// such as listings and files, is polled up to a deadline.
const protocol::SessionInfo* find_session(const ctl::Sessions& sessions, const std::string& id) {
  for (const auto& s : sessions.sessions)
    if (s.id == id) return &s;
  return nullptr;
}
// Like find_session, this returns a pointer into the caller's listing, valid only while that
// listing lives. Null means no tombstone has the id, as is the case for a session that still runs.
const protocol::Tombstone* find_tombstone(const ctl::Sessions& sessions, const std::string& id) {
  for (const auto& t : sessions.tombstones)
    if (t.id == id) return &t;
  return nullptr;
}

// A file that cannot be opened reads as empty text, so a poller may call this before the daemon
// has written the file.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Polls the file until `holds` is true of its text.
bool file_settles(const fs::path& path, const std::function<bool(const std::string&)>& holds) {
  // The steady clock keeps the deadline right if the wall clock is set. The text is tested before
  // the time, so the predicate runs at least once.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (!holds(read_text(path))) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// False for a message of another type too, so a caller can pass any reply without checking its
// type first.
bool is_error(const Control& c, protocol::ErrorCode code) {
  auto* e = c.get_if<ctl::Error>();
  return e && e->code == code;
}

// No daemon is started here; each run ends by itself. Status 2 goes with the usage text, 1 with a
// refused command and 0 with an answered probe.
TEST_F(DaemonTest, CommandLineExitStatuses) {
  auto none = run({});
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("Usage: plaxond"), std::string::npos);
  EXPECT_TRUE(none.out.empty());

  auto probe = run({"handoff", "--probe"});
  EXPECT_EQ(probe.status, 0);
  // The output is compared whole and stderr must be empty, so a stray log line fails the test.
  EXPECT_EQ(probe.out, "plaxond-handoff 1\n");
  EXPECT_TRUE(probe.err.empty());

  auto handoff = run({"handoff"});
  EXPECT_EQ(handoff.status, 1);
  EXPECT_EQ(handoff.err, "Error: handing off is `plaxon server handoff` now\n");
}

// Fixture whose daemon is already serving when the test body begins. A test that has to set
// extra_env_, place files or wrap the command first must use DaemonTest, because start runs in
// this SetUp.
class Daemon : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start();
  }

  // A program that takes none of its input until a byte is written to the
  // FIFO `go`, then keeps all of it in `out`; created and running.
  std::string create_held_reader(const fs::path& go, const fs::path& out) {
    // The FIFO must exist before the program runs head on it. Opening a FIFO for reading blocks
    // until a writer opens it, and that is what holds the program back.
    EXPECT_EQ(::mkfifo(go.c_str(), 0600), 0);
    const fs::path ready = root_ / "ready";
    // Raw mode passes control bytes on unchanged, and -echo keeps the input from coming back as
    // output. ready is touched after stty, so whoever sees that file knows the terminal is set up.
    // head reads from the FIFO and not the terminal, so none of the session's input is lost to it.
    const std::string id = create({"/bin/sh", "-c",
                                   "stty raw -echo; touch " + ready.string() + "; head -c 1 " + go.string() +
                                       " >/dev/null; exec cat > " + out.string()});
    EXPECT_TRUE(eventually([&] { return fs::exists(ready); }));
    return id;
  }

  // A send of `bytes` to session `id` as request `seq`.
  static ctl::Send send_of(const std::string& id, std::string_view bytes, std::uint64_t seq) {
    ctl::Send send;
    send.id = id;
    // assign copies the bytes, so the view's text need not outlive the call.
    send.data.assign(bytes.begin(), bytes.end());
    send.seq = seq;
    return send;
  }
};

TEST_F(Daemon, HelloGrantsOnlyServedCapabilities) {
  Client c = connect();
  auto ok = c.hello({"snapshot", "send_wait", "grid_diff", "bogus", "events", "view", "handoff"});
  // The granted list is the requested one in its own order with "bogus" removed; an unknown name
  // does not fail the hello.
  EXPECT_EQ(ok.caps, (std::vector<std::string>{"snapshot", "send_wait", "grid_diff", "events", "view", "handoff"}));
  EXPECT_EQ(ok.proto, 1u);
  EXPECT_TRUE(ok.host_id.starts_with("h_"));
  EXPECT_EQ(ok.home, (root_ / "home").string());
  EXPECT_TRUE(ok.client_id.starts_with("c_"));

  // Requests of families the client did not negotiate are refused by their gate.
  ctl::GitBranches branches;
  branches.root = "/";
  branches.seq = 5;
  auto refused = c.request(Control(branches), 5);
  ASSERT_TRUE(is_error(refused, protocol::ErrorCode::denied));
  EXPECT_EQ(refused.get_if<ctl::Error>()->message, "the git capability was not negotiated");

  // A second hello closes the connection.
  ctl::Hello again;
  again.client = "e2e";
  c.send(Control(again));
  auto reply = c.expect_control([](const Control& m) { return m.is<ctl::Error>(); });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->get_if<ctl::Error>()->message, "hello must be the first control frame");
  // The error arrives before the close, so the client learns why it was cut off.
  EXPECT_TRUE(c.expect_closed());

  // Without a hello a client gets no capabilities: "wait" is refused.
  Client bare = connect();
  ctl::Wait wait;
  wait.target = "x";
  wait.seq = 9;
  // No session is called x, yet the answer is denied and not no_such_session: the capability gate
  // comes before the lookup.
  EXPECT_TRUE(is_error(bare.request(Control(wait), 9), protocol::ErrorCode::denied));
}

TEST_F(Daemon, CreatesWithArgvAndWithTheLoginShell) {
  const std::string with_argv = create({"/bin/sh", "-c", "sleep 60"}, "argv-one");
  // An empty argv asks for the login shell, and the listing must then show it with a real pid.
  const std::string with_shell = create({});
  ASSERT_FALSE(with_argv.empty());
  ASSERT_FALSE(with_shell.empty());
  // Both sessions must appear in the same listing. list_until hands back the listing that
  // satisfied the predicate, so the lookups below find their entries.
  auto listed =
      list_until([&](const ctl::Sessions& s) { return find_session(s, with_argv) && find_session(s, with_shell); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(find_session(*listed, with_argv)->name, "argv-one");
  EXPECT_GT(find_session(*listed, with_shell)->pid, 0);

  // A strict creation naming a project the daemon does not hold spawns nothing.
  Client c = client();
  ctl::Create request;
  request.spec.place = protocol::Place{"project:000000000000", false};
  request.seq = 3;
  auto reply = c.request(Control(request), 3);
  ASSERT_TRUE(is_error(reply, protocol::ErrorCode::not_found));
  EXPECT_EQ(reply.get_if<ctl::Error>()->message, "no such project: project:000000000000");
}

TEST_F(Daemon, AttachedClientsShareOutputAndOnlyTheWriterTypes) {
  const std::string id = create({"/bin/sh"});
  Client writer = attach(id);
  Client observer = attach(id, protocol::AttachMode::observe);

  // The terminal echoes the typed text, which holds mark$((40+2)). The shell alone can turn it
  // into mark42, so a match proves that the command ran and its output came back.
  writer.send_data("echo mark$((40+2))\n");
  EXPECT_TRUE(writer.expect_output("mark42"));
  EXPECT_TRUE(observer.expect_output("mark42"));

  observer.send_data("echo nope\n");
  // Refused input is answered with an error but does not end the attachment, as the next request
  // on this connection is still answered.
  auto refused = observer.expect_control([](const Control& c) { return is_error(c, protocol::ErrorCode::not_writer); });
  EXPECT_TRUE(refused);

  // A request other than detach, request_snapshot or claim_writer is busy.
  observer.send(Control(ctl::List{77}));
  auto busy = observer.expect_control([](const Control& c) { return is_error(c, protocol::ErrorCode::busy); });
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->get_if<ctl::Error>()->message, "attachment is already active on this channel");

  // Detach closes the connection; a new attachment replays the ring.
  writer.send(Control(ctl::Detach{}));
  EXPECT_TRUE(writer.expect_closed());
  Client again = attach(id);
  EXPECT_TRUE(again.expect_output("mark42"));
}

TEST_F(Daemon, KillAndNaturalExitLeaveTombstones) {
  const std::string killed = create({"/bin/sh", "-c", "sleep 60"});
  // read holds the shell until a line is sent, so the moment of its exit is chosen by the test;
  // the 3 has to come back as exit_status.
  const std::string exits = create({"/bin/sh", "-c", "read line; exit 3"});
  const std::string lives = create({"/bin/sh", "-c", "sleep 60"});
  // lives was created last, so its id in the file shows that the roster on disk has caught up
  // before anything is ended.
  EXPECT_TRUE(file_settles(state_dir_ / "roster.json",
                           [&](const std::string& text) { return text.find(lives) != std::string::npos; }));

  Client c = client();
  ctl::Kill kill;
  kill.id = killed;
  kill.seq = 11;
  EXPECT_TRUE(c.request(Control(kill), 11).is<ctl::Ok>());
  // The same seq again is answered from the cache, even for another op.
  ctl::Kill unknown;
  unknown.id = "no-such";
  unknown.seq = 11;
  EXPECT_TRUE(c.request(Control(unknown), 11).is<ctl::Ok>());
  // A new seq misses the cache, so this time the unknown id is really looked up.
  unknown.seq = 12;
  EXPECT_TRUE(is_error(c.request(Control(unknown), 12), protocol::ErrorCode::no_such_session));

  ctl::Send send;
  send.id = exits;
  // The newline matters: read returns once a whole line has arrived.
  send.data = {'g', 'o', '\n'};
  send.seq = 13;
  EXPECT_TRUE(c.request(Control(send), 13).is<ctl::Ok>());

  // The replies above accept the kill and the input, not the ends that follow from them, so the
  // listing is polled until both tombstones are there.
  auto listed =
      list_until([&](const ctl::Sessions& s) { return find_tombstone(s, killed) && find_tombstone(s, exits); });
  ASSERT_TRUE(listed);
  EXPECT_EQ(find_tombstone(*listed, killed)->reason, protocol::EndReason::killed);
  EXPECT_EQ(find_tombstone(*listed, exits)->reason, protocol::EndReason::exited);
  EXPECT_EQ(find_tombstone(*listed, exits)->exit_status, 3);
  EXPECT_TRUE(find_session(*listed, lives));

  // A listing that does not ask for the ends carries the live sessions alone.
  ctl::List live_only{14, false, false};
  const auto live = c.request(Control(live_only), 14);
  ASSERT_TRUE(live.is<ctl::Sessions>());
  EXPECT_TRUE(live.get_if<ctl::Sessions>()->tombstones.empty());
  EXPECT_TRUE(find_session(*live.get_if<ctl::Sessions>(), lives));

  // Both halves are tested on the same text. Asking for lives as well keeps an absent or empty
  // file from passing as one from which killed was removed.
  EXPECT_TRUE(file_settles(state_dir_ / "roster.json", [&](const std::string& text) {
    return text.find(lives) != std::string::npos && text.find(killed) == std::string::npos;
  }));
  EXPECT_TRUE(file_settles(state_dir_ / "tombstones.json", [&](const std::string& text) {
    return text.find(exits) != std::string::npos && text.find(killed) != std::string::npos;
  }));
}

TEST_F(Daemon, AListingNarrowedByPrefixesHoldsTheSessionsTheyBegin) {
  // The first two names differ in case and one begins the other, so a prefix can match both or be
  // narrowed by id.
  const std::string build = create({"/bin/sh", "-c", "sleep 60"}, "build");
  const std::string builder = create({"/bin/sh", "-c", "sleep 60"}, "Builder");
  const std::string test = create({"/bin/sh", "-c", "sleep 60"}, "test");
  Client c = client();
  // The lambda keeps its own counter, which is why it is mutable: the first call uses seq 21, the
  // next 22. Reusing a seq would return the cached answer to an earlier prefix list.
  auto listed_ids = [&, seq = std::uint64_t{20}](std::optional<std::vector<std::string>> prefixes) mutable {
    ctl::List list{++seq, false, false, std::move(prefixes)};
    const auto reply = c.request(Control(list), seq);
    std::set<std::string> ids;
    if (const auto* sessions = reply.get_if<ctl::Sessions>())
      for (const auto& s : sessions->sessions) ids.insert(s.id);
    return ids;
  };
  using Ids = std::set<std::string>;
  // No list at all means no narrowing. The empty list in the last check is different: it has no
  // prefix that could match, so nothing is returned.
  EXPECT_EQ(listed_ids(std::nullopt), (Ids{build, builder, test}));
  // Matching ignores case: BUILD begins both build and Builder.
  EXPECT_EQ(listed_ids(std::vector<std::string>{"BUILD"}), (Ids{build, builder}));
  using Prefixes = std::vector<std::string>;
  // Prefixes are tried on names and on ids: the first is the start of the name test, the second
  // the start of the same session's id.
  EXPECT_EQ(listed_ids(Prefixes{"tes", test.substr(0, 3)}), (Ids{test}));
  // A prefix that matches nothing adds nothing and does not spoil the others in the list.
  EXPECT_EQ(listed_ids(Prefixes{builder.substr(0, 6), "nothing"}), (Ids{builder}));
  EXPECT_EQ(listed_ids(Prefixes{}), Ids{});
}

TEST_F(Daemon, WaitAnswersOnExitOnStatusAndAtTheDeadline) {
  const std::string id = create({"/bin/sh", "-c", "read line; exit 7"});
  Client c = client();

  ctl::Wait unknown;
  unknown.target = "no-such";
  unknown.until = {"idle"};
  unknown.seq = 1;
  // An unknown target is refused at once and does not wait for a session of that name to appear.
  EXPECT_TRUE(is_error(c.request(Control(unknown), 1), protocol::ErrorCode::no_such_session));

  ctl::Wait timed;
  timed.target = id;
  timed.until = {"done"};
  // A zero timeout puts the deadline at the request itself. The session is still blocked in read,
  // so the answer is a WaitResult with timed_out set, not an error.
  timed.timeout_ms = 0;
  timed.seq = 2;
  auto at_deadline = c.request(Control(timed), 2);
  ASSERT_TRUE(at_deadline.is<ctl::WaitResult>()) << protocol::control_to_json(at_deadline);
  EXPECT_TRUE(at_deadline.get_if<ctl::WaitResult>()->timed_out);

  ctl::Wait exited;
  exited.target = id;
  exited.until = {"exited"};
  exited.timeout_ms = 60000;
  exited.seq = 3;
  // Sent without waiting for an answer, because the wait stays open until the program ends. The
  // input that ends it goes out afterwards on the same connection.
  c.send(Control(exited));
  ctl::Send send;
  send.id = id;
  send.data = {'\n'};
  send.seq = 4;
  c.send(Control(send));
  // The Ok for the send may arrive before or after the wait's result, so the result is picked by
  // its re of 3.
  auto done = c.expect_control([](const Control& m) {
    auto* r = m.get_if<ctl::WaitResult>();
    return r && r->re == 3u;
  });
  ASSERT_TRUE(done);
  EXPECT_EQ(done->get_if<ctl::WaitResult>()->status, "exited");
  EXPECT_EQ(done->get_if<ctl::WaitResult>()->exit_status, 7);
  EXPECT_FALSE(done->get_if<ctl::WaitResult>()->timed_out);

  // Once ended: "exited" answers at once, other words are already_exited.
  // Once ended and buried: answered from the tombstones, "exited" with the
  // status, other words already_exited.
  list_until([&](const ctl::Sessions& s) {
    // A listing that has the tombstone but still shows the session would be too early: the waits
    // below must be answered from the tombstones.
    return !find_session(s, id) &&
           std::any_of(s.tombstones.begin(), s.tombstones.end(), [&](const auto& t) { return t.id == id; });
  });
  // The copy keeps the target and the 60 second timeout, but needs its own seq, or the cached
  // answer to request 3 would come back.
  ctl::Wait gone = exited;
  gone.seq = 5;
  auto late = c.request(Control(gone), 5);
  auto* result = late.get_if<ctl::WaitResult>();
  ASSERT_TRUE(result) << protocol::control_to_json(late);
  EXPECT_EQ(result->status, "exited");
  EXPECT_EQ(result->exit_status, 7);
  EXPECT_FALSE(result->timed_out);
  ctl::Wait idle = gone;
  // An ended session can no longer become idle, so this is refused right away instead of running
  // into the timeout.
  idle.until = {"idle"};
  idle.seq = 6;
  EXPECT_TRUE(is_error(c.request(Control(idle), 6), protocol::ErrorCode::already_exited));
}

// Gives the seq a reply answers, or nothing for a message type that has no re field. The requires
// test lets the one lambda compile for each type in the variant; a bare m.re would not.
std::optional<std::uint64_t> re_of(const Control& reply) {
  return std::visit(
      [](const auto& m) -> std::optional<std::uint64_t> {
        if constexpr (requires { m.re; })
          return m.re;
        else
          return std::nullopt;
      },
      reply.msg);
}

// A send waits while its program reads nothing; the connection answers
// everything else meanwhile, and a later send to the same session waits
// behind it, in order.
TEST_F(Daemon, ASendThatWaitsHoldsBackOnlyInputToItsSession) {
  const fs::path go = root_ / "go";
  const fs::path out = root_ / "received";
  const std::string stuck = create_held_reader(go, out);
  // This session drains its input at once, so a send to it has no reason of its own to wait.
  const std::string other = create({"/bin/sh", "-c", "stty raw -echo; exec cat > /dev/null"});
  Client c = client();
  // More than the program's input holds before a send waits; bytes of one
  // digit keep the request within a frame.
  const std::string first(6 * 1024 * 1024, '\x07');
  c.send(Control(send_of(stuck, first, 1)));
  // Three bytes would be quick to write by themselves; they must still queue behind the first
  // send, or the output file would be out of order.
  c.send(Control(send_of(stuck, "zz\n", 2)));

  // Builds a predicate for one seq. The inner lambda captures seq by value because it outlives the
  // call that made it.
  auto replied = [](std::uint64_t seq) { return [seq](const Control& m) { return re_of(m) == seq; }; };
  // True for an answer to either held send. A message without re compares unequal to both numbers.
  auto seen_first = [&](const Control& m) { return re_of(m) == 1u || re_of(m) == 2u; };
  ctl::List list;
  list.seq = 3;
  c.send(Control(list));
  // An early answer to send 1 or 2 also ends this wait. Looking for reply 3 alone would skip over
  // it, and the broken order would go unnoticed.
  auto listed = c.expect_control([&](const Control& m) { return replied(3)(m) || seen_first(m); });
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->is<ctl::Sessions>()) << protocol::control_to_json(*listed);
  // Input for another session must get through on the same connection while the first session is
  // blocked.
  ctl::Send elsewhere;
  elsewhere.id = other;
  elsewhere.data = {'x'};
  elsewhere.seq = 4;
  c.send(Control(elsewhere));
  auto sent = c.expect_control([&](const Control& m) { return replied(4)(m) || seen_first(m); });
  ASSERT_TRUE(sent);
  EXPECT_TRUE(sent->is<ctl::Ok>()) << protocol::control_to_json(*sent);

  { std::ofstream(go) << "g"; }
  // The byte written to go lets head finish and cat begin to read, so the first send can drain.
  // Either answer is accepted here and then checked to be number 1, which proves the order.
  auto done = c.expect_control(seen_first, 60s);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->is<ctl::Ok>() && replied(1)(*done)) << protocol::control_to_json(*done);
  auto then = c.expect_control(replied(2), 60s);
  ASSERT_TRUE(then);
  EXPECT_TRUE(then->is<ctl::Ok>()) << protocol::control_to_json(*then);
  // The Ok says the input was written, not that cat has stored it, so the file is polled until it
  // holds 6291456 + 3 = 6291459 bytes.
  EXPECT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) == first.size() + 3; }, 60s));
  // EXPECT_TRUE on the comparison keeps a mismatch from printing two strings of 6 MB each.
  EXPECT_TRUE(read_text(out) == first + "zz\n");
}

// A send retried with the same seq while the first still waits (a client
// that gave up waiting for its answer) is not written again: each request
// gets the first one's answer once it is written.
TEST_F(Daemon, ASendRetriedWhileItWaitsIsWrittenOnce) {
  const fs::path go = root_ / "go";
  const fs::path out = root_ / "received";
  const std::string stuck = create_held_reader(go, out);
  Client c = client();
  const std::string first(6 * 1024 * 1024, '\x07');
  // One value is sent twice, so the retry has the same seq and the same bytes as the request still
  // waiting.
  const ctl::Send big = send_of(stuck, first, 1);
  c.send(Control(big));
  c.send(Control(big));
  c.send(Control(send_of(stuck, "zz\n", 2)));
  // Both were read before the program takes anything.
  ctl::List list;
  list.seq = 3;
  c.send(Control(list));
  // Takes the first reply of whatever seq. It must be 3: requests are read in order, so both
  // copies have been read by then and none of the sends has been answered.
  auto listed = c.expect_control([](const Control& m) { return re_of(m).has_value(); });
  ASSERT_TRUE(listed);
  ASSERT_EQ(re_of(*listed), 3u) << protocol::control_to_json(*listed);

  { std::ofstream(go) << "g"; }
  std::vector<std::uint64_t> answered;
  while (answered.size() < 3) {
    auto reply = c.expect_control([](const Control& m) { return re_of(m).has_value(); }, 60s);
    // ASSERT leaves the loop when an answer is missing; without it the loop would go on waiting.
    ASSERT_TRUE(reply) << answered.size() << " answers";
    EXPECT_TRUE(reply->is<ctl::Ok>()) << protocol::control_to_json(*reply);
    answered.push_back(*re_of(*reply));
  }
  // Both copies of request 1 are answered, and before request 2, which was queued behind them.
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{1, 1, 2}));
  // The test is >= so that extra bytes also end the wait and are caught by the comparison below.
  // Written twice, the big send would make the file 12582915 bytes long.
  EXPECT_TRUE(eventually([&] { return fs::exists(out) && fs::file_size(out) >= first.size() + 3; }, 60s));
  const std::string got = read_text(out);
  EXPECT_TRUE(got == first + "zz\n") << got.size() << " bytes arrived, " << first.size() + 3 << " were sent";
}

TEST_F(Daemon, SlowClientIsDroppedBeyondTheBudget) {
  // read holds the flood back until the slow client is attached and its buffer is small. seq
  // supplies the output on a system without /etc/services.
  const std::string id =
      create({"/bin/sh", "-c", "read line; while :; do cat /etc/services 2>/dev/null || seq 1 2000; done"});
  Client slow = attach(id);
  // A small receive buffer lets the kernel take in little for the client, so the unsent output
  // piles up in the daemon sooner.
  int small = 4096;
  ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  // A second connection is needed, since an attached one answers other requests with busy.
  Client c = client();
  ctl::Send go;
  go.id = id;
  go.data = {'\n'};
  go.seq = 1;
  EXPECT_TRUE(c.request(Control(go), 1).is<ctl::Ok>());

  // The slow client never reads; the session gives up on it.
  auto dropped = list_until([&](const ctl::Sessions& s) {
    // The session must still be listed with no clients: it is the client that is dropped, and the
    // program goes on running.
    auto* info = find_session(s, id);
    return info && info->attached_clients == 0;
  });
  EXPECT_TRUE(dropped);
  // Output already on its way to the client comes before the end of the stream, hence the longer
  // deadline.
  EXPECT_TRUE(slow.expect_closed(60s));
}

TEST_F(Daemon, SecondServeIsRefusedAndSigtermDrains) {
  auto second = run({"serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("another plaxond is starting or serving this channel"), std::string::npos) << second.err;

  const std::string polite = create({"/bin/sh", "-c", "sleep 60"});
  // This shell ignores the polite signals and can be ended only by one it cannot trap, so the
  // daemon's shutdown must not wait for it to leave by itself.
  const std::string stubborn = create({"/bin/sh", "-c", "trap '' HUP TERM INT; while :; do sleep 1; done"});
  ASSERT_FALSE(polite.empty());
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(socket_path_));
  // No polling is needed from here on: the daemon has exited, so the files are final.
  const auto tombstones = read_text(state_dir_ / "tombstones.json");
  EXPECT_NE(tombstones.find(polite), std::string::npos);
  EXPECT_NE(tombstones.find(stubborn), std::string::npos);
  EXPECT_NE(tombstones.find("daemon_stopped"), std::string::npos);
  // An ended session must leave the roster, or the next daemon could take it for one that was
  // lost.
  EXPECT_EQ(read_text(state_dir_ / "roster.json").find(polite), std::string::npos);
}

// The daemon starts itself again with glibc's per-thread caches off, unless
// the user set them; its sessions' programs still get the environment it
// was started with.
TEST_F(DaemonTest, SessionsGetTheEnvironmentTheDaemonWasStartedWith) {
  // shown is what the session's shell prints for GLIBC_TUNABLES and then PLAXOND_SAVED_TUNABLES.
  // The second is unset in each case, because the daemon's own variable must not reach its
  // sessions.
  struct Case {
    const char* name;
    const char* tunables;
    bool restarted;
    const char* shown;
  } cases[] = {{"none set", nullptr, true, "[unset][unset]"},
               {"the user's own", "glibc.malloc.check=0", true, "[glibc.malloc.check=0][unset]"},
               {"the user's caches", "glibc.malloc.tcache_count=2", false, "[glibc.malloc.tcache_count=2][unset]"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The cases share one fixture object, so the setting of the previous round has to go before
    // the next start.
    extra_env_.clear();
    if (k.tunables) extra_env_.push_back(std::string("GLIBC_TUNABLES=") + k.tunables);
    start();
    // What the daemon runs with is the environment of its last exec.
    std::ifstream in(fs::path("/proc") / std::to_string(pid_) / "environ");
    std::string environ_text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Entries in environ are separated by zero bytes; as newlines they print one to a line in a
    // failure message.
    std::replace(environ_text.begin(), environ_text.end(), '\0', '\n');
    // Compared with the expected flag, so the variable must be present after a restart and absent
    // without one.
    EXPECT_EQ(environ_text.find("PLAXOND_SAVED_TUNABLES=") != std::string::npos, k.restarted) << environ_text;
    if (k.restarted) {
      // The value must begin with this setting; what follows it is not looked at, which leaves
      // room for the user's own tunables.
      EXPECT_NE(environ_text.find("GLIBC_TUNABLES=glibc.malloc.tcache_count=0"), std::string::npos);
    }
    std::ifstream comm(fs::path("/proc") / std::to_string(pid_) / "comm");
    std::string name;
    std::getline(comm, name);
    EXPECT_EQ(name, "plaxond");  // named as before, not after /proc/self/exe
    // ${X-unset} prints unset only for a variable that does not exist; an empty one would show as
    // []. cat keeps the session alive so that the client can still attach.
    const std::string id =
        create({"/bin/sh", "-c", "echo \"[${GLIBC_TUNABLES-unset}][${PLAXOND_SAVED_TUNABLES-unset}]\"; exec cat"});
    Client c = attach(id);
    EXPECT_TRUE(c.expect_output(k.shown));
    EXPECT_EQ(stop(), 0);
  }
}

TEST_F(DaemonTest, RuntimeDirectoryAndLockArePrivate) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(socket_path_.parent_path().c_str(), &st), 0);
  // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky. A
  // socket's mode 0140600 gives 0600, for example, so the comparison is exact.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((socket_path_.parent_path() / "plaxond.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat(socket_path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(DaemonTest, DetachedDaemonLogsToTheStateDirectory) {
  // The second argument starts the daemon detached, and its messages then go to plaxond.log in
  // place of stderr.
  start({}, true);
  Client served = client();  // the loop runs: start-up has logged everything
  const fs::path log = state_dir_ / "plaxond.log";
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string text = read_text(log);
  EXPECT_TRUE(text.starts_with("--- plaxond ")) << text;
  EXPECT_NE(text.find("plaxond listening on " + socket_path_.string()), std::string::npos) << text;
  EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonTest, RunningOutOfDescriptorsDoesNotStopAccepting) {
  if (!fs::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit is not installed";
  // Room for the daemon's own descriptors (each lane holds three) and for
  // fewer connections than the crowd.
  start({"/usr/bin/prlimit", "--nofile=160:160"});
  // The vector keeps the connections open; a client that went out of scope would give its
  // descriptor back to the daemon.
  std::vector<Client> crowd;
  // 200 connections exceed the limit of 160 however few descriptors the daemon uses for itself.
  for (int i = 0; i < 200; ++i) crowd.push_back(connect());
  // Those of the crowd it has no descriptor for are refused, not left to
  // wait in the backlog; so is a client that comes while the crowd stays.
  ASSERT_TRUE(eventually([&] { return daemon_stderr().find("plaxond: refusing connections") != std::string::npos; }))
      << daemon_stderr();
  // A descriptor a moment's task held may come free: a probe served joins
  // the crowd, until one is refused.
  ctl::Hello hello;
  hello.client = "e2e";
  std::optional<std::string> refused;
  // Each probe that is served holds one more descriptor, so the free ones run out; the bound of 50
  // keeps the loop finite.
  for (int i = 0; i < 50 && !refused; ++i) {
    Client probe = connect();
    probe.send(Control(hello));
    // Accepts the first control message of whatever type: a HelloOk means the probe was served, an
    // Error that it was refused.
    const auto answer = probe.expect_control([](const Control&) { return true; });
    ASSERT_TRUE(answer) << daemon_stderr();
    if (const auto* error = answer->get_if<ctl::Error>()) refused = error->message;
    crowd.push_back(std::move(probe));
  }
  ASSERT_TRUE(refused) << daemon_stderr();
  EXPECT_TRUE(refused->starts_with("plaxond has no descriptor free for this connection")) << *refused;
  // Served again once the crowd's descriptors are closed.
  crowd.clear();
  // Each try makes a new connection, because the daemon may still be noticing that the crowd has
  // gone and refuse the first ones.
  EXPECT_TRUE(eventually([&] {
    Client later = connect();
    later.send(Control(hello));
    const auto answer = later.expect_control([](const Control&) { return true; });
    return answer && answer->is<ctl::HelloOk>();
  })) << daemon_stderr();
  EXPECT_EQ(stop(), 0);
}

TEST_F(DaemonTest, StaleSocketIsReplacedForeignFileRefused) {
  fs::create_directories(socket_path_.parent_path());
  fs::permissions(socket_path_.parent_path(), fs::perms::owner_all);
  {
    // bind creates the socket file and close does not remove it, so the path is left behind with
    // nobody listening, as after a daemon that died.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte less than the array is copied, and the struct was zeroed, so the path stays
    // terminated.
    std::strncpy(address.sun_path, socket_path_.c_str(), sizeof(address.sun_path) - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  start();
  Client c = client();
  EXPECT_EQ(stop(), 0);

  // stop removed the socket, so this creates an ordinary file at the path.
  std::ofstream(socket_path_) << "not a socket";
  auto refused = run({"serve"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is not a socket — refusing to replace a file plaxond did not create"), std::string::npos)
      << refused.err;
  // Refusing is not enough: the foreign file must also keep its contents.
  EXPECT_EQ(read_text(socket_path_), "not a socket");
}

// The socket watch looks at the socket every 30 seconds; here every second.
constexpr auto kWatchDeadline = 75s;

// Fixture whose daemon checks its socket each second. The variable must be set before start, since
// a running process does not see later changes to the list.
class SocketWatch : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    extra_env_.push_back("PLAXOND_SOCKET_WATCH_SECONDS=1");
    start();
  }
};

// Binds and listens at the path as another daemon would, and returns the descriptor, which the
// caller closes, or -1. bind fails on a path that exists, so the old socket must be removed first.
int listen_at(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A socket file alone proves little: this is true only if the connection succeeds and a hello is
// answered with HelloOk.
bool answers_hello(const fs::path& path) {
  const int fd = connect_to(path);
  if (fd < 0) return false;
  Client c(fd);
  ctl::Hello hello;
  hello.client = "e2e";
  c.send(Control(hello));
  return c.expect_control([](const Control& m) { return m.is<ctl::HelloOk>(); }).has_value();
}

TEST_F(SocketWatch, RemovedSocketIsBoundAgainByTheWatch) {
  const std::string id = create({"/bin/sh", "-c", "sleep 120"});
  ASSERT_FALSE(id.empty());
  fs::remove(socket_path_);
  const auto until = std::chrono::steady_clock::now() + kWatchDeadline;
  bool back = false;
  while (!back && std::chrono::steady_clock::now() < until) {
    // The existence test comes first, so no connection is tried while the path is missing.
    back = fs::exists(socket_path_) && answers_hello(socket_path_);
    if (!back) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(back) << daemon_stderr();
  // The session created before the removal is still listed, so the same daemon is back with its
  // sessions and not a fresh one.
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) {
    return std::any_of(s.sessions.begin(), s.sessions.end(), [&](const auto& info) { return info.id == id; });
  }));
  EXPECT_EQ(stop(), 0);
  EXPECT_FALSE(fs::exists(socket_path_));  // the new socket is ours to remove
}

TEST_F(SocketWatch, SocketTakenByAnotherWithNoSessionsHeldEndsTheDaemon) {
  client();  // served: start-up has recorded which socket is its own
  fs::remove(socket_path_);
  // Takes the path before the watch can bind it again; the daemon must then find a socket that is
  // not its own.
  const int other = listen_at(socket_path_);
  ASSERT_GE(other, 0);
  const auto until = std::chrono::steady_clock::now() + kWatchDeadline;
  int status = -1;
  while (std::chrono::steady_clock::now() < until) {
    int raw = 0;
    // WNOHANG returns 0 while the daemon runs, so the loop can keep its own deadline.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      // Death by a signal becomes 128 plus its number, such as 134 for SIGABRT, so it cannot pass
      // for a clean exit. If the deadline passes, status stays -1 and fails as well.
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      // The process has been reaped, so its pid must not be signalled or waited for again.
      pid_ = -1;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(status, 0) << daemon_stderr();
  EXPECT_NE(daemon_stderr().find("now belongs to another daemon and no sessions are held here; exiting"),
            std::string::npos)
      << daemon_stderr();
  EXPECT_TRUE(fs::exists(socket_path_));  // the other's socket is left alone
  ::close(other);
}

// The view: arrangement requests, the "view:host" resource and "view.json".

const std::vector<std::string> kViewCaps = {"events", "send_wait", "view", "view_import", "arrange", "resources"};

// Returns a copy of the view, or nothing if the reply is of another type. The caller must pass a
// seq not yet used on this connection, as a repeated one is answered from the cache.
std::optional<protocol::View> view_of(Client& c, std::uint64_t seq) {
  ctl::View request;
  request.seq = seq;
  auto reply = c.request(Control(request), seq);
  auto* state = reply.get_if<ctl::ViewState>();
  if (!state) return std::nullopt;
  return state->view;
}

// Uses EXPECT because gtest's ASSERT needs a void function. On failure it returns an empty id,
// which callers check before going on.
std::string add_project(Client& c, const fs::path& path, std::uint64_t seq) {
  ctl::ProjectAdd request;
  request.path = path.string();
  request.seq = seq;
  auto reply = c.request(Control(request), seq);
  auto* added = reply.get_if<ctl::ProjectAdded>();
  EXPECT_TRUE(added) << "project_add was answered with " << protocol::control_to_json(reply);
  return added ? added->project : "";
}

// Starts a session with the given working directory and returns the whole reply, as callers need
// the pane too. A failure gives a Created with an empty id.
ctl::Created create_in(Client& c, const fs::path& cwd, std::uint64_t seq) {
  ctl::Create request;
  request.spec.cwd = cwd.string();
  request.spec.argv = {"/bin/sh", "-c", "sleep 60"};
  request.seq = seq;
  auto reply = c.request(Control(request), seq);
  auto* created = reply.get_if<ctl::Created>();
  EXPECT_TRUE(created) << "create was answered with " << protocol::control_to_json(reply);
  return created ? *created : ctl::Created{};
}

// Null when the group's root is a split. The pointer leads into the group, so the view must
// outlive it.
const protocol::Pane* root_pane(const protocol::Group& group) { return std::get_if<protocol::Pane>(&group.root); }

TEST_F(Daemon, CreateInAProjectDirectoryLandsInThatProject) {
  // canonical resolves symbolic links in the test's root, so the path can be compared with the one
  // the daemon reports.
  const fs::path project_dir = fs::canonical(root_) / "home" / "work";
  fs::create_directories(project_dir / "sub");
  Client c = client(kViewCaps);
  const std::string project = add_project(c, project_dir, 1);
  ASSERT_FALSE(project.empty());

  // The working directory is below the project's path, not equal to it, so the project has to be
  // found through a parent directory.
  const auto created = create_in(c, project_dir / "sub", 2);
  ASSERT_FALSE(created.id.empty());
  ASSERT_TRUE(created.pane);

  auto view = view_of(c, 3);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->projects.size(), 1u);
  EXPECT_EQ(view->projects[0].id, project);
  EXPECT_EQ(view->projects[0].path, project_dir.string());
  ASSERT_EQ(view->projects[0].groups.size(), 1u);
  const auto* pane = root_pane(view->projects[0].groups[0]);
  ASSERT_TRUE(pane);
  EXPECT_EQ(pane->session, created.id);
  EXPECT_EQ(pane->id, *created.pane);
  // The pane must not also be listed among those outside a project.
  EXPECT_TRUE(view->loose.empty());
}

TEST_F(Daemon, PaneSplitStoresTheShareOfTheFirstChild) {
  Client c = client(kViewCaps);
  const auto first = create_in(c, root_, 1);
  ASSERT_TRUE(first.pane);

  ctl::PaneSplit split;
  split.pane = *first.pane;
  split.direction = protocol::SplitDirection::right;
  // The request gives the new pane's share, while the view stores the first child's: 1 - 0.3 =
  // 0.7.
  split.ratio = 0.3;
  split.spec.argv = {"/bin/sh", "-c", "sleep 60"};
  split.seq = 2;
  auto reply = c.request(Control(split), 2);
  auto* created = reply.get_if<ctl::Created>();
  ASSERT_TRUE(created);
  ASSERT_TRUE(created->pane);
  // The new session is live.
  ASSERT_TRUE(list_until([&](const ctl::Sessions& s) { return find_session(s, created->id); }));

  auto view = view_of(c, 3);
  ASSERT_TRUE(view);
  // No project was added, so the group is found under loose.
  ASSERT_EQ(view->loose.size(), 1u);
  const auto* root = std::get_if<protocol::Split>(&view->loose[0].root);
  ASSERT_TRUE(root);
  EXPECT_DOUBLE_EQ(root->ratio, 0.7);
  // &* turns the handle to the child into the plain pointer that get_if takes.
  const auto* before = std::get_if<protocol::Pane>(&*root->before);
  const auto* after = std::get_if<protocol::Pane>(&*root->after);
  ASSERT_TRUE(before && after);
  // Splitting to the right keeps the old pane as the first child and puts the new one second.
  EXPECT_EQ(before->session, first.id);
  EXPECT_EQ(after->session, created->id);
  EXPECT_EQ(after->id, *created->pane);
}

TEST_F(Daemon, ViewSubscriptionReplaysWhatWasMissedThenFollows) {
  Client c = client(kViewCaps);
  const fs::path dir = root_ / "home";
  ASSERT_FALSE(add_project(c, dir, 1).empty());
  auto view = view_of(c, 2);
  ASSERT_TRUE(view);
  const std::uint64_t revision = view->revision;

  ctl::SubscribeResource subscribe;
  subscribe.resource = "view:host";
  // One less than the current revision, so exactly one change has been missed and must be
  // replayed.
  subscribe.since = revision - 1;
  subscribe.seq = 3;
  auto reply = c.request(Control(subscribe), 3);
  auto* subscribed = reply.get_if<ctl::Subscribed>();
  ASSERT_TRUE(subscribed);
  EXPECT_EQ(subscribed->resource, "view:host");
  EXPECT_EQ(subscribed->seq, revision);
  // No gap: the daemon still holds every change after since, so the client need not fetch the view
  // anew.
  EXPECT_FALSE(subscribed->gap);

  // One replayed event: the revision after `since`.
  auto frame = c.next();
  ASSERT_TRUE(frame);
  auto* event = frame->get<protocol::Event>();
  ASSERT_TRUE(event);
  auto* changed = event->get_if<protocol::event::ViewChanged>();
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->resource, "view:host");
  EXPECT_EQ(changed->seq, revision);
  // The event carries the whole view, equal to the one fetched, and not a difference to apply.
  EXPECT_EQ(changed->view, *view);

  // Then the next change arrives as it happens.
  const auto created = create_in(c, dir, 4);
  ASSERT_FALSE(created.id.empty());
  std::optional<protocol::event::ViewChanged> next;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  // Events of other types are passed over. The match is copied into next because the frame that
  // holds it ends with each round.
  while (!next && std::chrono::steady_clock::now() < until) {
    auto more = c.next();
    if (!more) break;
    if (auto* e = more->get<protocol::Event>())
      if (auto* v = e->get_if<protocol::event::ViewChanged>()) next = *v;
  }
  ASSERT_TRUE(next);
  // Creating one session counts as one change of the view, so the number rises by exactly one.
  EXPECT_EQ(next->seq, revision + 1);

  // Without the view capability the key is refused.
  Client plain = client({"resources"});
  // The request is otherwise unchanged, so the refusal comes from the missing view capability;
  // resources alone does not open this key.
  subscribe.seq = 5;
  auto refused = plain.request(Control(subscribe), 5);
  ASSERT_TRUE(is_error(refused, protocol::ErrorCode::denied));
  EXPECT_EQ(refused.get_if<ctl::Error>()->message, "the view capability was not negotiated");
}

TEST_F(DaemonTest, ViewSurvivesARestart) {
  start();
  const fs::path dir = fs::canonical(root_) / "home";
  std::string project;
  {
    Client c = client(kViewCaps);
    // Requests on the new connection after the restart must find this same id, so it is kept
    // outside the block that closes the client.
    project = add_project(c, dir, 1);
    ASSERT_FALSE(project.empty());
  }
  EXPECT_EQ(stop(), 0);
  EXPECT_TRUE(fs::exists(state_dir_ / "view.json"));

  start();
  Client c = client(kViewCaps);
  auto view = view_of(c, 2);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->projects.size(), 1u);
  EXPECT_EQ(view->projects[0].id, project);
  EXPECT_EQ(view->projects[0].path, dir.string());
}

// Whatever a reply or an event acknowledges is saved before it goes out: a
// daemon killed right after it loses none of it.
class Crash : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start();
  }
  // SIGKILL cannot be caught, so the daemon gets no chance to save on its way out; what survives
  // was written before. waitpid makes sure the old process is gone before the next one starts.
  void kill_and_restart() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    start();
  }
  // Opens a new connection on each call, since one made before a restart is dead; that also leaves
  // seq 1 free to use. An unexpected reply gives nothing.
  std::optional<ctl::Sessions> listed() {
    Client c = client();
    auto reply = c.request(Control(ctl::List{1}), 1);
    if (auto* sessions = reply.get_if<ctl::Sessions>()) return *sessions;
    return std::nullopt;
  }
};

TEST_F(Crash, AProjectAnsweredByAReplyOrAnEventSurvives) {
  const fs::path home = fs::canonical(root_) / "home";
  fs::create_directories(home / "seen");
  std::string answered;
  {
    Client c = client(kViewCaps);
    answered = add_project(c, home, 1);
    ASSERT_FALSE(answered.empty());
  }
  kill_and_restart();

  Client watcher = client(kViewCaps);
  ctl::SubscribeResource subscribe;
  subscribe.resource = "view:host";
  subscribe.seq = 1;
  // The subscription must be confirmed before the other client adds its project, so that the event
  // cannot be missed.
  ASSERT_TRUE(watcher.request(Control(subscribe), 1).is<ctl::Subscribed>());
  Client other = client(kViewCaps);
  ctl::ProjectAdd add;
  add.path = (home / "seen").string();
  add.seq = 2;
  // The reply is not read. The watcher's event is the one acknowledgement this part of the test
  // relies on.
  other.send(Control(add));
  auto seen = next_event<protocol::event::ViewChanged>(watcher, [&](const protocol::event::ViewChanged& e) {
    return std::any_of(e.view.projects.begin(), e.view.projects.end(),
                       [&](const protocol::Project& p) { return p.path == add.path; });
  });
  ASSERT_TRUE(seen);
  kill_and_restart();

  Client c = client(kViewCaps);
  auto view = view_of(c, 3);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->projects.size(), 2u);
  EXPECT_EQ(view->projects[0].id, answered);
  EXPECT_EQ(view->projects[1].path, add.path);
  // The saved revision must not fall behind one that a client has already seen; >= allows a
  // restart to raise it.
  EXPECT_GE(view->revision, seen->seq);
}

TEST_F(Crash, ACreatedSessionAndAnAnnouncedEndAreRemembered) {
  std::string created;
  {
    Client c = client(kViewCaps);
    created = create_in(c, root_, 1).id;
    ASSERT_FALSE(created.empty());
  }
  kill_and_restart();
  auto after_create = listed();
  ASSERT_TRUE(after_create);
  // The session was running when the daemon was killed, so the next daemon finds it in the roster
  // and has to report it as ended.
  const auto* lost = find_tombstone(*after_create, created);
  ASSERT_TRUE(lost) << "the roster lost a session whose creation was answered";
  EXPECT_EQ(lost->reason, protocol::EndReason::daemon_lost);

  const std::string killed = create({"/bin/sh", "-c", "sleep 60"});
  Client c = client();
  ctl::Subscribe roster;
  roster.events = {"roster"};
  roster.seq = 1;
  // Subscribing comes before the kill, or the removal could be announced with nobody listening.
  ASSERT_TRUE(c.request(Control(roster), 1).is<ctl::Ok>());
  ctl::Kill kill;
  kill.id = killed;
  kill.seq = 2;
  ASSERT_TRUE(c.request(Control(kill), 2).is<ctl::Ok>());
  // The Ok above accepts the kill; this event announces the end, and from here on it has to
  // survive a crash.
  ASSERT_TRUE(next_event<protocol::event::Roster>(
      c, [&](const protocol::event::Roster& e) { return e.session == killed && e.action == "removed"; }));
  kill_and_restart();
  auto after_end = listed();
  ASSERT_TRUE(after_end);
  const auto* ended = find_tombstone(*after_end, killed);
  ASSERT_TRUE(ended);
  // killed and not daemon_lost: the true reason was saved before the event went out.
  EXPECT_EQ(ended->reason, protocol::EndReason::killed);
}

TEST_F(DaemonTest, UnreadableViewFileIsSetAsideAndAFreshViewStarts) {
  fs::create_directories(state_dir_);
  {
    // The inner block closes the file, so its text is on disk before the daemon starts and reads
    // it.
    std::ofstream out(state_dir_ / "view.json");
    out << "{ not json";
  }
  start();
  Client c = client(kViewCaps);
  auto view = view_of(c, 1);
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->projects.empty());
  EXPECT_TRUE(view->loose.empty());

  std::vector<fs::path> aside;
  // Only the beginning of the name is compared, because the rest varies. Exactly one such file
  // must exist, and it must keep the old text for the user.
  for (const auto& entry : fs::directory_iterator(state_dir_))
    if (entry.path().filename().string().starts_with("view.json.unreadable-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(read_text(aside[0]), "{ not json");
}

}  // namespace
}  // namespace plaxon::e2e

namespace plaxon::e2e {
namespace {

// Under umask 000 the directories the daemon makes for itself are still
// private: the scratch directory of temp: uploads too.
TEST_F(DaemonTest, PrivateDirectoriesKeepTheirModeUnderAnOpenUmask) {
  // With sh -c, the first argument after the script becomes $0, here the daemon's path. exec keeps
  // the process id, so the fixture still controls the daemon and not a shell around it.
  start({"/bin/sh", "-c", "umask 000 && exec \"$0\" serve", daemon_.string()});
  const std::string id = create({"/bin/sh", "-c", "sleep 60"});
  Client c = client({"upload"});
  ctl::UploadOpen open;
  // Opening the upload is enough to make the scratch directories; no chunk is sent.
  open.dest = "temp:shot.png";
  open.session = id;
  open.size = 1;
  open.sha256 = std::string(64, '0');
  open.seq = 1;
  ASSERT_TRUE(c.request(Control(open), 1).is<ctl::UploadOpened>());
  for (const fs::path& dir : {socket_path_.parent_path(), socket_path_.parent_path() / "scratch",
                              socket_path_.parent_path() / "scratch" / ("session-" + id)}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
  }
}

// A zero byte would cut the name short and serve another file.
TEST_F(DaemonTest, EveryRequestRefusesAPathWithAZeroByte) {
  start();
  fs::create_directories(root_ / "w/sub");
  // This is the file a path cut at the zero byte would reach, so a daemon that cut it would answer
  // with contents and not an error.
  std::ofstream(root_ / "w/a.txt") << "a";
  const std::string w = (root_ / "w").string();
  using namespace std::string_literals;
  Client c = client({"files", "upload", "git", "view", "handoff"});
  ctl::FsRead read;
  // The s suffix makes a std::string of full length. As a plain literal the text would end at \0,
  // and the request would simply name a.txt.
  read.path = w + "/a.txt\0.png"s;
  ctl::FsList list;
  list.root = w;
  list.paths = {"sub\0"s};
  ctl::UploadOpen upload;
  upload.root = w;
  upload.dest = "nul\0.txt"s;
  upload.size = 1;
  upload.sha256 = std::string(64, '0');
  ctl::GitLog log;
  log.root = w + "\0"s;
  ctl::ProjectAdd project;
  project.path = w + "\0"s;
  ctl::Create create;
  create.spec.cwd = w + "\0"s;
  ctl::Handoff handoff;
  handoff.binary = daemon_.string() + "\0x"s;
  // Pairs each request with the field its error must name, so a refusal for another reason does
  // not count.
  const std::pair<Control, const char*> cases[] = {
      {Control(read), "path"},    {Control(list), "paths"}, {Control(upload), "dest"},   {Control(log), "root"},
      {Control(project), "path"}, {Control(create), "cwd"}, {Control(handoff), "binary"}};
  std::uint64_t seq = 1;
  // The binding is a copy, which lets the seq be set although the table is const.
  for (auto [request, field] : cases) {
    std::visit(
        [&](auto& m) {
          if constexpr (requires { m.seq; }) m.seq = seq;
        },
        request.msg);
    // The value just stored in the request is also the one awaited; the increment then gives the
    // next case a fresh seq, out of reach of the reply cache.
    auto reply = c.request(request, seq++);
    auto* error = reply.get_if<ctl::Error>();
    ASSERT_TRUE(error) << protocol::control_to_json(reply);
    EXPECT_EQ(error->message, fmt::format("the request's {} has a zero byte, which no file name can hold", field));
  }
  // nul is what the upload's name would be if cut at the zero byte, so its absence shows that
  // nothing was created.
  EXPECT_FALSE(fs::exists(root_ / "w/nul"));
}

}  // namespace
}  // namespace plaxon::e2e
