// A shortage that a session meets as it is carried across a handoff or as
// it ends passes and leaves nothing broken: the faulty build makes the next
// allocations of the session's thread fail there, once.
#include <signal.h>
#include <sys/wait.h>

#include <string>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/event.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

class ShortageInSession : public DaemonTest, public testing::WithParamInterface<int> {
 protected:
  // The faulty build with the next `count` allocations failing `where`.
  void start_short_at(std::string_view where) {
    ::signal(SIGPIPE, SIG_IGN);
    daemon_ = PLAXON_FAULTY_DAEMON;
    extra_env_ = {fmt::format("PLAXOND_TEST_SHORTAGE={}:{}", where, GetParam())};
    start();
  }

  // The task waited: no task was dropped, and the log says so unless its
  // own line found no memory either (then it counts the line dropped).
  void expect_waited(std::string_view line) {
    const std::string err = daemon_stderr();
    EXPECT_EQ(err.find(" was dropped: "), std::string::npos) << err;
    if (GetParam() == 1) {
      EXPECT_NE(err.find(line), std::string::npos) << err;
    }
  }

  bool stderr_shows(std::string_view text) {
    return eventually([&] { return daemon_stderr().find(text) != std::string::npos; });
  }
};

// The session is carried whole and serves on in the new image.
TEST_P(ShortageInSession, AsItLetsGoOfItsTerminalIsCarriedAndServesOn) {
  start_short_at("letting-go");
  const std::string id = create({"/bin/sh", "-c", "printf carried-ready; exec cat"});
  {
    Client watcher = attach(id, protocol::AttachMode::observe);
    ASSERT_TRUE(watcher.expect_output("carried-ready")) << watcher.output();
  }
  auto pid_of = [&]() -> std::int32_t {
    auto listed = list_until([](const ctl::Sessions&) { return true; });
    if (listed)
      for (const auto& s : listed->sessions)
        if (s.id == id) return s.pid;
    return -1;
  };
  const std::int32_t pid = pid_of();
  ASSERT_GT(pid, 0);
  const fs::path next = root_ / "next" / "plaxond";
  fs::create_directories(next.parent_path());
  fs::copy_file(PLAXON_FAULTY_DAEMON, next, fs::copy_options::overwrite_existing);

  Client c = client({"events", "send_wait", "handoff"});
  ctl::Handoff handoff{next.string(), ++next_seq_};
  auto reply = c.request(Control(handoff), *handoff.seq);
  ASSERT_TRUE(reply.is<ctl::Ok>()) << protocol::control_to_json(reply) << daemon_stderr();
  ASSERT_TRUE(stderr_shows("complete — 1 session(s) carried")) << daemon_stderr();
  expect_waited("a session's handoff waits for memory");
  EXPECT_EQ(pid_of(), pid);

  Client typist = attach(id);
  typist.send_data("typed-after\r");
  EXPECT_TRUE(typist.expect_output("typed-after")) << typist.output() << daemon_stderr();
}

// The end is told and recorded: the roster says the session was removed.
TEST_P(ShortageInSession, AsItEndsIsRecordedAsEnded) {
  start_short_at("ending");
  const std::string id = create({"/bin/sh", "-c", "printf ending-ready; read line; exit 7"});
  Client events = client();
  ctl::Subscribe roster;
  roster.events = {"roster"};
  roster.seq = ++next_seq_;
  ASSERT_TRUE(events.request(Control(roster), *roster.seq).is<ctl::Ok>());
  Client typist = attach(id);
  ASSERT_TRUE(typist.expect_output("ending-ready")) << typist.output();
  typist.send_data("\r");
  EXPECT_TRUE(next_event<protocol::event::Roster>(events, [&](const protocol::event::Roster& e) {
    return e.session == id && e.action == "removed";
  })) << daemon_stderr();
  EXPECT_TRUE(list_until([&](const ctl::Sessions& listed) {
    for (const auto& s : listed.sessions)
      if (s.id == id) return false;
    return true;
  })) << daemon_stderr();
  expect_waited("a session waits for memory");
}

// How many allocations in a row fail: the first one met, and a run of them.
INSTANTIATE_TEST_SUITE_P(Allocations, ShortageInSession, testing::Values(1, 4),
                         [](const testing::TestParamInfo<int>& info) { return fmt::format("{}", info.param); });

}  // namespace
}  // namespace plaxon::e2e
