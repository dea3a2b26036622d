// An attachment whose client hands its own terminal to the daemon: output
// is written to the terminal and keys are read from it by the daemon, the
// detach key and the session's end are told on the socket.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_codec.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// Answers a drain notice as a client that wrote out everything before it
// does; whether `frame` was one.
bool answer_drain(Client& c, const protocol::Frame& frame) {
  const auto* control = frame.get<Control>();
  const auto* drain = control ? control->get_if<ctl::TtyDrain>() : nullptr;
  if (drain) c.send(Control(ctl::TtyDrained{{}, drain->mark}));
  return drain != nullptr;
}

// Reads frames until the output holds `text`, answering drain notices.
bool relayed_output(Client& c, std::string_view text) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  while (c.output().find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    auto frame = left.count() > 0 ? c.next(left) : std::nullopt;
    if (!frame) return false;
    answer_drain(c, *frame);
  }
  return true;
}

// Reads frames and what the terminal shows, answering drain notices, until
// `count` bytes of `ch` came one way or the other.
bool arrived(Client& c, Terminal& tty, char ch, std::size_t count) {
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  auto seen = [&] {
    return static_cast<std::size_t>(std::count(c.output().begin(), c.output().end(), ch) +
                                    std::count(tty.shown.begin(), tty.shown.end(), ch));
  };
  while (seen() < count) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fds[2] = {{tty.master, POLLIN, 0}, {c.fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents) tty.read_once();
    if (!fds[1].revents) continue;
    if (auto frame = c.next(left)) answer_drain(c, *frame);
  }
  return true;
}

// Types `key` and waits for its echo: true when it shows on the terminal,
// false when it came relayed on the socket, the drain notice after it
// answered. Every notice read on the way is answered.
bool echoed_on_terminal(Client& c, Terminal& tty, char key) {
  const std::size_t shown_before = tty.shown.size(), sent_before = c.output().size();
  tty.type(std::string(1, key));
  bool relayed = false;
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    if (tty.shown.find(key, shown_before) != std::string::npos) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the echo of " << key << " never came";
      return false;
    }
    pollfd fds[2] = {{tty.master, POLLIN, 0}, {c.fd(), POLLIN, 0}};
    if (::poll(fds, 2, static_cast<int>(left.count())) <= 0) continue;
    if (fds[0].revents) tty.read_once();
    if (!fds[1].revents) continue;
    auto frame = c.next(left);
    if (!frame) continue;
    relayed = relayed || c.output().find(key, sent_before) != std::string::npos;
    if (answer_drain(c, *frame) && relayed) return false;
  }
}

class HandedTerminal : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    start();
  }
  // Whether the daemon comes to list session `id` with no client attached.
  bool nobody_attached(const std::string& id) {
    return list_until([&](const ctl::Sessions& s) {
             for (const auto& info : s.sessions)
               if (info.id == id) return info.attached_clients == 0;
             return false;
           })
        .has_value();
  }
  // An interactive attachment that announced its terminal.
  Client attach_with_tty(const std::string& id) {
    ctl::Attach request;
    request.target = id;
    request.tty = true;
    return attach(std::move(request), {"events", "send_wait", "snapshot", "local_tty"});
  }
  // An attachment that handed the daemon `tty`.
  Client attach_handing(const std::string& id, const Terminal& tty) {
    Client c = attach_with_tty(id);
    send_tty(c, tty.slave, ++next_seq_);
    return c;
  }
};

TEST_F(HandedTerminal, OutputAndKeysGoThroughTheTerminalAndTheDetachKeyIsToldOnTheSocket) {
  const std::string id = create({"/bin/sh", "-c", "echo ready; exec cat"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  // What the session showed before the terminal arrived waited for it.
  ASSERT_TRUE(tty.shows("ready"));
  tty.type("typed here\r");
  ASSERT_TRUE(tty.shows("typed here\r\ntyped here"));  // the echo, then cat's line
  // Nothing of it came on the socket as data.
  EXPECT_EQ(c.output().find("typed"), std::string::npos);

  // Keys before the detach key in one read still reach the program; the
  // rest of the read does not.
  tty.type("last\r\x1cnever\r");
  auto closed = c.expect_control([](const Control& m) { return m.is<ctl::TtyClosed>(); });
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->get_if<ctl::TtyClosed>()->detached);
  // Bytes behind the key: a paste may go on, so the client waits it out.
  EXPECT_FALSE(closed->get_if<ctl::TtyClosed>()->alone);
  EXPECT_TRUE(c.expect_closed());
  {
    Client again = attach(id);
    EXPECT_TRUE(again.expect_output("last\r\nlast")) << again.output();
    EXPECT_EQ(again.output().find("never"), std::string::npos);
  }
  // The session runs on, with nobody attached.
  EXPECT_TRUE(nobody_attached(id));
}

// A detach key typed alone on a quiet keyboard is told as such: the client
// then lets go at once instead of waiting for a paste to go quiet.
TEST_F(HandedTerminal, ALoneDetachKeyIsToldAsAlone) {
  const std::string id = create({"/bin/sh", "-c", "echo ready; exec cat"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  ASSERT_TRUE(tty.shows("ready"));
  tty.type("\x1c");
  auto closed = c.expect_control([](const Control& m) { return m.is<ctl::TtyClosed>(); });
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->get_if<ctl::TtyClosed>()->detached);
  EXPECT_TRUE(closed->get_if<ctl::TtyClosed>()->alone);
  EXPECT_TRUE(c.expect_closed());
  EXPECT_TRUE(nobody_attached(id));
}

TEST_F(HandedTerminal, TheEndLeavesTheAlternateScreenBeforeExitedIsSent) {
  const std::string id = create({"/bin/sh", "-c", "printf '\\033[?1049hfull screen'; read x; exit 3"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  ASSERT_TRUE(tty.shows("full screen"));
  tty.type("\r");
  auto exited = c.expect_control([](const Control& m) { return m.is<ctl::Exited>(); });
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->get_if<ctl::Exited>()->status, 3);
  // Written before the notice (the pty may still be passing it on).
  EXPECT_TRUE(tty.shows("\x1b[?1049l"));
}

// A flood comes back to the client in data frames for it to write; once it
// says it has written everything up to a notice with nothing sent since,
// the daemon writes to the terminal again.
TEST_F(HandedTerminal, AFloodIsRelayedToTheClientUntilItHasWrittenItAll) {
  const std::string id = create({"/bin/sh", "-c", "read x; head -c 262144 /dev/zero | tr '\\0' a; exec cat"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  tty.type("\r");
  ASSERT_TRUE(relayed_output(c, std::string(16384, 'a')));
  // The whole flood first: while it lasts, every echo rides in it.
  ASSERT_TRUE(arrived(c, tty, 'a', 262144));
  // Each key's echo either comes relayed, and the notice after it is
  // answered, or shows on the terminal: a few keys end the relaying.
  bool direct = false;
  for (const char key : std::string_view("vwxyzVWXYZ"))
    if (!direct) direct = echoed_on_terminal(c, tty, key);
  EXPECT_TRUE(direct);
}

// Relayed output may still be on its way through the client when the
// session ends: the alternate screen is left the same way, behind it.
TEST_F(HandedTerminal, TheEndLeavesTheAlternateScreenBehindRelayedOutput) {
  const std::string id =
      create({"/bin/sh", "-c", "read x; printf '\\033[?1049h'; head -c 262144 /dev/zero | tr '\\0' a; read x; exit 3"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  tty.type("\r");
  ASSERT_TRUE(c.expect_output(std::string(16384, 'a')));
  tty.type("\r");  // no notice is answered: the output stays relayed
  auto exited = c.expect_control([](const Control& m) { return m.is<ctl::Exited>(); });
  ASSERT_TRUE(exited);
  const auto leave = c.output().rfind("\x1b[?1049l");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_GT(leave, c.output().rfind('a'));
}

// A screen asked for while the output is relayed follows it the same way:
// written by the daemon, it could land before the flood on the terminal.
TEST_F(HandedTerminal, AScreenSentWhileRelayingIsRelayedToo) {
  const std::string id = create({"/bin/sh", "-c", "read x; head -c 262144 /dev/zero | tr '\\0' a; exec cat"});
  Terminal tty;
  Client c = attach_handing(id, tty);
  tty.type("\r");
  ASSERT_TRUE(c.expect_output(std::string(16384, 'a')));  // no notice is answered: it stays relayed
  ctl::RequestSnapshot request;
  request.seq = 4;
  c.send(Control(request));
  EXPECT_TRUE(c.expect_output("\x1b[!p"));  // the repaint's soft reset
}

TEST_F(HandedTerminal, ARefusedTerminalLeavesTheOutputOnTheSocket) {
  const std::string id = create({"/bin/sh", "-c", "exec cat"});
  struct Case {
    const char* name;
    bool pipe;
  } cases[] = {{"no descriptor", false}, {"a pipe", true}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The case before has let go of the session: this client types.
    ASSERT_TRUE(nobody_attached(id));
    Client c = attach_with_tty(id);
    int fds[2] = {-1, -1};
    if (k.pipe) {
      ASSERT_EQ(::pipe(fds), 0);
    }
    send_tty(c, fds[0], 3);
    auto refused = c.expect_control([](const Control& m) { return m.is<ctl::Error>(); });
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->get_if<ctl::Error>()->re, 3u);
    c.send_data("over the socket\r");
    EXPECT_TRUE(c.expect_output("over the socket"));
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
}

TEST_F(HandedTerminal, AClientThatGoesAwayTakesTheDaemonOffItsTerminal) {
  const std::string id = create({"/bin/sh", "-c", "exec cat"});
  Terminal tty;
  {
    Client c = attach_handing(id, tty);
    tty.type("seen\r");
    ASSERT_TRUE(tty.shows("seen"));
  }
  ASSERT_TRUE(nobody_attached(id));
  // Keys typed now stay in the terminal for whoever reads it next.
  tty.type("left alone");
  char buffer[64] = {};
  pollfd p{tty.slave, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  const ssize_t n = ::read(tty.slave, buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0), "left alone");
}

// A descriptor that came with a request the attachment ended on (here a
// detach) is closed with the connection, not kept by its reader.
TEST_F(HandedTerminal, ADescriptorLeftWithAnUnreadRequestIsClosedWithTheConnection) {
  const std::string id = create({"/bin/sh", "-c", "exec cat"});
  Client c = attach_with_tty(id);
  int fds[2] = {-1, -1};
  ASSERT_EQ(::pipe(fds), 0);
  ctl::Detach detach;
  detach.seq = 3;
  send_with_fd(c, Control(detach), fds[1]);
  ::close(fds[1]);
  EXPECT_TRUE(c.expect_closed());
  // The pipe ends once the daemon's copy of its write end is closed.
  pollfd p{fds[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDeadline).count())), 1);
  char byte = 0;
  EXPECT_EQ(::read(fds[0], &byte, 1), 0);
  ::close(fds[0]);
}

}  // namespace
}  // namespace plaxon::e2e
