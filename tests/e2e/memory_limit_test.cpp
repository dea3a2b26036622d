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

// The daemon's reserved address space, in bytes.
std::size_t vm_size(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  return 0;
}

void limit_address_space(pid_t pid, rlim_t bytes) {
  const rlimit limit{bytes, RLIM_INFINITY};
  ASSERT_EQ(::prlimit(pid, RLIMIT_AS, &limit, nullptr), 0) << std::strerror(errno);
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
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: no limit can be set under them";
#endif
    DaemonTest::SetUp();
    ::signal(SIGPIPE, SIG_IGN);  // a write to a connection the daemon ended
  }
};

// A request the limit refuses: its reply or the end of its connection.
struct Row {
  const char* name;
  // Room above the daemon's VmSize at the limit.
  rlim_t headroom;
  // Sets the limit (`limit`), makes the request on `c` and gives what
  // answered it: an error's message, or none when nothing did.
  std::function<std::optional<std::string>(Client&, const std::string& survivor, const std::function<void()>& limit)>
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
    {"create", 9 << 20,
     [](Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       return create_until_refused(c);
     }},
    // Room for a thread's stack (8 MiB and its guard page) and little else:
    // the model thread starts, and what the create needs next does not fit.
    {"create_with_a_threads_stack_of_room", 8200 << 10,
     [](Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       return create_until_refused(c);
     }},
    // A send larger than the room left: its frame, decoded, does not fit.
    {"send", 2 << 20,
     [](Client& c, const std::string& survivor, const std::function<void()>& limit) {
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
    {"workspace_list", 16 << 20,
     [](Client& c, const std::string&, const std::function<void()>& limit) {
       limit();
       ctl::FsList list;
       list.root = "/tmp";
       list.paths = {""};
       list.seq = 1;
       c.send(Control(list));
       return reply_to(c, 1);
     }},
};

class MemoryLimitRow : public MemoryLimit, public testing::WithParamInterface<std::size_t> {};

TEST_P(MemoryLimitRow, ARequestWithoutMemoryIsRefusedAndTheDaemonServesOn) {
  const Row& row = kRows[GetParam()];
  start();
  const std::string survivor = create({"cat"});
  std::optional<Client> c(client({"events", "send_wait", "files"}));
  const std::optional<std::string> refusal =
      row.ask(*c, survivor, [&] { limit_address_space(pid_, vm_size(pid_) + row.headroom); });
  limit_address_space(pid_, RLIM_INFINITY);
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

INSTANTIATE_TEST_SUITE_P(Rows, MemoryLimitRow, testing::Range<std::size_t>(0, std::size(kRows)),
                         [](const testing::TestParamInfo<std::size_t>& info) { return kRows[info.param].name; });

}  // namespace
}  // namespace plaxon::e2e
