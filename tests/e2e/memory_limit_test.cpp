// plaxond under an address-space limit: a request that cannot get memory
// or a thread is refused in words that say so, and the daemon and its
// other sessions serve on.
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "protocol/control.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

using Resource = decltype(RLIMIT_AS);

// What the daemon holds of a resource, in bytes: its reserved address
// space (RLIMIT_AS) or its writable private memory (RLIMIT_DATA).
std::size_t held(pid_t pid, Resource resource) {
  const std::string_view key = resource == RLIMIT_AS ? "VmSize:" : "VmData:";
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}

void limit(pid_t pid, Resource resource, rlim_t bytes) {
  const rlimit limit{bytes, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(pid, resource, &limit, nullptr), 0) << std::strerror(errno);
}

bool names_the_shortage(const std::string& message) {
  // The model thread's start names itself.
  return message.find("out of memory") != std::string::npos ||
         message.find("Cannot allocate memory") != std::string::npos ||  // a child's start
         message.find("spawning VT sidecar thread") != std::string::npos ||
         message.find("could not start a thread") != std::string::npos;
}

class MemoryLimit : public DaemonTest {
 protected:
  // Less than one of the read buffers a session's terminal is read into
  // (128 KiB, each mapped of its own): a flood's first read finds no room.
  static constexpr rlim_t kFloodHeadroom = 64 << 10;

  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set under them";
#endif
    DaemonTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the daemon ended
  }
};

class MemoryLimitRow : public MemoryLimit, public testing::WithParamInterface<std::size_t> {
 public:
  // A session of kSide rows and columns whose program writes every cell
  // (with `attached`, once `c` has attached to it), and drawn: its window
  // title is set last. Returns its id.
  std::string drawn_screen(Client& c, bool attached) {
    ctl::Create create;
    create.spec.rows = create.spec.cols = kSide;
    create.spec.argv = {"sh", "-c",
                        fmt::format("{0}awk 'BEGIN {{ a = \"abcdefghijklmnopqrstuvwxyz0123456789\"; l = \"\"; "
                                    "while (length(l) < {1}) l = l a; l = substr(l, 1, {1}); "
                                    "for (i = 0; i < {1}; i++) printf \"%s\", l; printf \"\\033]0;drawn\\007\" }}'; "
                                    "exec cat",
                                    attached ? "read go; " : "", kSide)};
    create.seq = 100;
    auto reply = c.request(Control(create), 100);
    auto* created = reply.get_if<ctl::Created>();
    if (!created) return {};
    const std::string id = created->id;
    if (attached) {
      ctl::Attach attach;
      attach.target = id;
      attach.rows = attach.cols = kSide;
      attach.seq = 101;
      EXPECT_TRUE(c.request(Control(attach), 101).is<ctl::Attached>());
      c.send_data("go\r");
      // What the attachment was sent is read: the stream ends in the title.
      EXPECT_TRUE(c.expect_output("\x1b]0;drawn\x07"));
    }
    EXPECT_TRUE(list_until([&](const ctl::Sessions& sessions) {
      for (const auto& info : sessions.sessions)
        if (info.id == id) return info.title == std::optional<std::string>("drawn");
      return false;
    }));
    return id;
  }
  static constexpr std::uint16_t kSide = 1500;
};

// A request the limit refuses: its reply or the end of its connection.
struct Row {
  const char* name;
  // The limit, and the room it leaves above what the daemon holds of it.
  // The reserved address space holds the arenas' unused reservations (up
  // to 64 MiB each), so a screen's snapshot is limited through the data
  // the daemon has written instead.
  Resource resource;
  rlim_t headroom;
  // Sets the limit (`limit`), makes the request on `c` and gives what
  // answered it: an error's message, or none when nothing did.
  std::function<std::optional<std::string>(MemoryLimitRow&, Client&, const std::string& survivor,
                                           const std::function<void()>& limit)>
      ask;
};

bool answers(std::uint64_t seq, const Control& c) {
  if (auto* e = c.get_if<ctl::Error>()) return e->re == seq || !e->re;
  if (auto* created = c.get_if<ctl::Created>()) return created->re == seq;
  if (auto* attached = c.get_if<ctl::Attached>()) return attached->re == seq;
  if (auto* ok = c.get_if<ctl::Ok>()) return ok->re == seq;
  return false;
}

// Its reply's words: an error's message, else its JSON.
std::optional<std::string> reply_to(Client& c, std::uint64_t seq) {
  auto reply = c.expect_control([seq](const Control& m) { return answers(seq, m); }, 10s);
  if (!reply) return std::nullopt;
  if (auto* e = reply->get_if<ctl::Error>()) return e->message;
  return protocol::control_to_json(*reply);
}

// The first error on `c`, or what came instead of one.
std::optional<std::string> first_error(Client& c) {
  for (;;) {
    auto frame = c.next(10s);
    if (!frame) return std::nullopt;
    if (std::holds_alternative<protocol::Snapshot>(frame->value)) return "a snapshot was sent under the limit";
    if (auto* control = std::get_if<protocol::Frame::Held<Control>>(&frame->value))
      if (auto* e = (**control).get_if<ctl::Error>()) return e->message;
  }
}

// Creates until one is refused (create_failed), at most twenty.
std::optional<std::string> create_until_refused(Client& c) {
  for (std::uint64_t seq = 1; seq <= 20; ++seq) {
    ctl::Create create;
    create.spec.argv = {"cat"};
    create.seq = seq;
    c.send(Control(create));
    auto reply = c.expect_control([seq](const Control& m) { return answers(seq, m); }, 10s);
    if (!reply) return std::nullopt;
    if (auto* e = reply->get_if<ctl::Error>()) {
      if (e->code != protocol::ErrorCode::create_failed) return "not create_failed: " + e->message;
      return e->message;
    }
  }
  return "twenty sessions were created under the limit";
}

const Row kRows[] = {
    // Room for one more model thread's stack (8 MiB), not for the rest.
    {"create", RLIMIT_AS, 9 << 20,
     [](MemoryLimitRow&, Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       return create_until_refused(c);
     }},
    // Room for a thread's stack (8 MiB and its guard page) and little else:
    // the model thread starts, and what the create needs next does not fit.
    {"create_with_a_threads_stack_of_room", RLIMIT_AS, 8200 << 10,
     [](MemoryLimitRow&, Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       return create_until_refused(c);
     }},
    // A send larger than the room left: its frame, decoded, does not fit.
    {"send", RLIMIT_AS, 2 << 20,
     [](MemoryLimitRow&, Client& c, const std::string& survivor, const std::function<void()>& limit) {
       limit();
       ctl::Send send;
       send.id = survivor;
       send.data.assign(2 << 20, 'x');
       send.seq = 1;
       c.send(Control(send));
       auto reply = c.expect_control([](const Control& m) { return answers(1, m); }, 10s);
       if (!reply) return std::optional<std::string>();
       if (auto* e = reply->get_if<ctl::Error>()) return std::optional<std::string>(e->message);
       return std::optional<std::string>("the send was taken under the limit");
     }},
    // A workspace request, the first: the threads of its pool (sixteen
    // stacks of 8 MiB) do not fit, and its own task, not the dispatcher,
    // meets that.
    {"workspace_list", RLIMIT_AS, 16 << 20,
     [](MemoryLimitRow&, Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       ctl::FsList list;
       list.root = "/tmp";
       list.paths = {""};
       list.seq = 1;
       c.send(Control(list));
       return reply_to(c, 1);
     }},
    // An attach to a large screen written to its last cell: its snapshot
    // needs some MiB, and no earlier snapshot left them behind.
    {"attach", RLIMIT_DATA, 2 << 20,
     [](MemoryLimitRow& t, Client& c, const std::string&, const std::function<void()>& limit) {
       const std::string id = t.drawn_screen(c, false);
       limit();
       ctl::Attach attach;
       attach.target = id;
       attach.rows = attach.cols = MemoryLimitRow::kSide;
       attach.seq = 2;
       c.send(Control(attach));
       return first_error(c);
     }},
    // A snapshot asked for on an attachment whose screen was drawn since
    // the attach: the attach's own snapshot was of an empty screen.
    {"snapshot_read", RLIMIT_DATA, 2 << 20,
     [](MemoryLimitRow& t, Client& c, const std::string&, const std::function<void()>& limit) {
       t.drawn_screen(c, true);
       limit();
       c.send(Control(ctl::RequestSnapshot{3}));
       return first_error(c);
     }},
};

TEST_P(MemoryLimitRow, ARequestWithoutMemoryIsRefusedAndTheDaemonServesOn) {
  const Row& row = kRows[GetParam()];
  start();
  const std::string survivor = create({"cat"});
  std::optional<Client> c(client({"events", "send_wait", "files", "snapshot", "vt_stream"}));
  const std::optional<std::string> refusal =
      row.ask(*this, *c, survivor, [&] { limit(pid_, row.resource, held(pid_, row.resource) + row.headroom); });
  limit(pid_, row.resource, RLIM_INFINITY);
  ASSERT_TRUE(refusal) << "no answer under the limit; the daemon said: " << daemon_stderr();
  EXPECT_TRUE(names_the_shortage(*refusal)) << *refusal;
  c.reset();  // its attachment, if any, lets go of the writer's place
  EXPECT_EQ(::kill(pid_, 0), 0) << daemon_stderr();
  // The other session still runs and takes input; a new one starts.
  Client viewer = attach(survivor);
  viewer.send_data("still here\r");
  EXPECT_TRUE(viewer.expect_output("still here"));
  EXPECT_FALSE(create({"cat"}).empty());
  EXPECT_EQ(stop(), 0) << daemon_stderr();
}

// A shortage while a session floods its terminal is waited out: once the
// limit is lifted the program's later output arrives (its terminal is read
// again), where a reader dropped for want of memory left the program
// blocked on its terminal and the screen frozen for good.
TEST_F(MemoryLimit, ASessionFloodingThroughAShortageCatchesUpOnceItPasses) {
  start();
  // The flood starts once the limit is in place (the file exists).
  const fs::path go = root_ / "go";
  const std::string id = create(
      {"sh", "-c",
       fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done; seq 1 200000; printf '\\033]0;finished\\007'; exec cat",
                   go.string())});
  ASSERT_FALSE(id.empty());
  limit(pid_, RLIMIT_DATA, held(pid_, RLIMIT_DATA) + kFloodHeadroom);
  std::ofstream(go).put('\n');
  const bool met = eventually([&] { return names_the_shortage(daemon_stderr()); });
  limit(pid_, RLIMIT_DATA, RLIM_INFINITY);
  ASSERT_TRUE(met) << "the flood met no shortage; the daemon said: " << daemon_stderr();
  EXPECT_TRUE(list_until([&](const ctl::Sessions& sessions) {
    for (const auto& info : sessions.sessions)
      if (info.id == id) return info.title == std::optional<std::string>("finished");
    return false;
  })) << daemon_stderr();
  Client viewer = attach(id);
  EXPECT_TRUE(viewer.expect_output("200000")) << daemon_stderr();
  EXPECT_EQ(daemon_stderr().find("was dropped"), std::string::npos) << daemon_stderr();
  EXPECT_EQ(stop(), 0) << daemon_stderr();
}

INSTANTIATE_TEST_SUITE_P(Rows, MemoryLimitRow, testing::Range<std::size_t>(0, std::size(kRows)),
                         [](const testing::TestParamInfo<std::size_t>& info) { return kRows[info.param].name; });

}  // namespace
}  // namespace plaxon::e2e
