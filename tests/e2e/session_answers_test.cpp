// Requests that wait on a session's answer (list, view_import, wait,
// set_status, send, attach, claim_writer) while the session cannot answer:
// a thread of the daemon is stopped (ptrace, the daemon being this test's
// child): the session's terminal thread, which a killed session waits for
// before it ends, or the thread of the event loop a session serves on. Each
// request is answered within its bound; the silent session is listed with
// what the daemon knows of it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "png_bytes.hpp"
#include "protocol/control.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;
using protocol::Control;

// The daemon's threads named `name`.
std::vector<pid_t> threads_named(pid_t pid, std::string_view name) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    if (comm == name) found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
  }
  return found;
}

// One thread of the daemon held in a ptrace stop for the object's life.
class StoppedThread {
 public:
  explicit StoppedThread(pid_t tid) {
    if (::ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0 || ::ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) != 0) {
      ADD_FAILURE() << "cannot stop thread " << tid << ": " << std::strerror(errno);
      return;
    }
    int status = 0;
    if (::waitpid(tid, &status, __WALL) != tid) ADD_FAILURE() << "thread " << tid << " did not stop";
    tid_ = tid;
  }
  ~StoppedThread() {
    if (tid_ > 0) ::ptrace(PTRACE_DETACH, tid_, nullptr, nullptr);
  }
  StoppedThread(const StoppedThread&) = delete;
  StoppedThread& operator=(const StoppedThread&) = delete;

 private:
  pid_t tid_ = -1;
};

// A refusal to ask again.
void expect_busy(const Control& reply) {
  auto* error = reply.get_if<ctl::Error>();
  ASSERT_NE(error, nullptr) << protocol::control_to_json(reply);
  EXPECT_EQ(error->code, protocol::ErrorCode::busy);
  EXPECT_TRUE(error->retryable);
}

using SessionAnswers = DaemonTest;

TEST_F(SessionAnswers, RequestsThatAskEverySessionAreAnsweredWhileOneCannotAnswer) {
  start();
  const std::string stuck = create({"/bin/sh", "-c", "printf ready; exec sleep 1000"}, "stuck");
  std::vector<pid_t> vt;
  ASSERT_TRUE(eventually([&] { return (vt = threads_named(pid_, "plaxond-vt")).size() == 1; }));
  const std::string healthy = create({"/bin/cat"}, "healthy");
  Client watcher = attach(stuck, protocol::AttachMode::observe);
  ASSERT_TRUE(watcher.expect_output("ready"));

  std::optional<StoppedThread> stopped;
  stopped.emplace(vt[0]);
  Client c = client({"events", "send_wait", "view_import"});
  {
    ctl::Kill kill;
    kill.id = stuck;
    const auto seq = ++next_seq_;
    kill.seq = seq;
    ASSERT_TRUE(c.request(Control(kill), seq).is<ctl::Ok>());
  }
  // Its program has ended; the session now waits for its terminal's thread.
  ASSERT_TRUE(watcher.expect_control([](const Control& m) { return m.is<ctl::Exited>(); }));

  struct Row {
    const char* what;
    std::function<Control(std::uint64_t seq)> request;
    std::function<void(const Control& reply)> check;
  };
  const std::vector<Row> rows = {
      {"list", [](std::uint64_t seq) { return Control(ctl::List{seq}); },
       [&](const Control& reply) {
         auto* sessions = reply.get_if<ctl::Sessions>();
         ASSERT_NE(sessions, nullptr) << protocol::control_to_json(reply);
         ASSERT_EQ(sessions->sessions.size(), 2u) << protocol::control_to_json(reply);
         const bool stuck_first = sessions->sessions[0].id == stuck;
         const auto& silent = sessions->sessions[stuck_first ? 0 : 1];
         const auto& answered = sessions->sessions[stuck_first ? 1 : 0];
         EXPECT_EQ(silent.id, stuck);
         EXPECT_EQ(silent.name, "stuck");
         EXPECT_NE(silent.command.find("sleep 1000"), std::string::npos) << silent.command;
         EXPECT_GT(silent.created_unix, 0u);
         EXPECT_TRUE(silent.alive);
         EXPECT_EQ(answered.id, healthy);
         EXPECT_GT(answered.rows, 0u) << "the session that answered, as it answered";
       }},
      {"view_import",
       [](std::uint64_t seq) {
         ctl::ViewImport request;
         request.seq = seq;
         return Control(request);
       },
       [](const Control& reply) { EXPECT_FALSE(reply.is<ctl::Error>()) << protocol::control_to_json(reply); }},
      {"wait",
       [&](std::uint64_t seq) {
         ctl::Wait request;
         request.target = stuck;
         request.until = {"needs_you"};
         request.timeout_ms = 100;
         request.seq = seq;
         return Control(request);
       },
       [&](const Control& reply) {
         auto* result = reply.get_if<ctl::WaitResult>();
         ASSERT_NE(result, nullptr) << protocol::control_to_json(reply);
         EXPECT_EQ(result->session, stuck);
         EXPECT_TRUE(result->timed_out);
       }},
      {"set_status",
       [&](std::uint64_t seq) {
         ctl::SetStatus request;
         request.id = stuck;
         request.status = "working";
         request.seq = seq;
         return Control(request);
       },
       expect_busy},
      {"send",
       [&](std::uint64_t seq) {
         ctl::Send request;
         request.id = stuck;
         request.data = {'x'};
         request.seq = seq;
         return Control(request);
       },
       expect_busy},
      // Last: a refused attach ends its connection.
      {"attach",
       [&](std::uint64_t seq) {
         ctl::Attach request;
         request.target = stuck;
         request.seq = seq;
         return Control(request);
       },
       expect_busy},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto seq = ++next_seq_;
    row.check(c.request(row.request(seq), seq));
  }

  // Its thread goes on: the session ends and leaves the list.
  stopped.reset();
  EXPECT_TRUE(
      list_until([&](const ctl::Sessions& s) { return s.sessions.size() == 1 && s.sessions[0].id == healthy; }));
}

// The processor time thread `tid` of `pid` has used (user and system, in
// clock ticks); none once it has ended.
std::optional<std::uint64_t> thread_ticks(pid_t pid, pid_t tid) {
  std::ifstream in(fmt::format("/proc/{}/task/{}/stat", pid, tid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  std::uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return utime + stime;
}

// A killed session ends without its terminal first decoding what it was
// still given: some 1.8 MB of image transmissions that cannot be decoded
// (seconds of work), queued while the terminal's thread was stopped. Once
// the thread goes on it ends, having decoded none of them, and the session
// leaves the list.
TEST_F(SessionAnswers, AKilledSessionEndsWithoutDecodingWhatItsTerminalWasStillGiven) {
  start();
  std::ifstream in(PLAXON_SOURCE_DIR "/tests/fuzz/kitty_png/corpus/broken-zlib-half-way", std::ios::binary);
  const std::string png{std::istreambuf_iterator<char>(in), {}};
  ASSERT_GT(png.size(), 1000u);
  const std::string one = "\x1b_Ga=t,f=100;" + test::base64(png) + "\x1b\\";
  const fs::path printed = root_ / "transmissions";
  {
    std::ofstream out(printed, std::ios::binary);
    // Below the backlog at which the program waits for its terminal.
    for (std::size_t size = 0; size + one.size() < 1800 * 1024; size += one.size()) out << one;
  }
  const std::string id = create(
      {"/bin/sh", "-c",
       fmt::format("printf ready; read go; cat {}; printf 'printed-%s' all; exec sleep 1000", printed.string())});
  std::vector<pid_t> vt;
  ASSERT_TRUE(eventually([&] { return (vt = threads_named(pid_, "plaxond-vt")).size() == 1; }));
  Client watcher = attach(id, protocol::AttachMode::observe);
  ASSERT_TRUE(watcher.expect_output("ready"));
  std::optional<StoppedThread> stopped;
  stopped.emplace(vt[0]);
  Client c = client();
  {
    ctl::Send send;
    send.id = id;
    send.data = {'g', 'o', '\n'};
    const auto seq = ++next_seq_;
    send.seq = seq;
    ASSERT_TRUE(c.request(Control(send), seq).is<ctl::Ok>());
  }
  ASSERT_TRUE(watcher.expect_output("printed-all"));
  {
    ctl::Kill kill;
    kill.id = id;
    const auto seq = ++next_seq_;
    kill.seq = seq;
    ASSERT_TRUE(c.request(Control(kill), seq).is<ctl::Ok>());
  }
  ASSERT_TRUE(watcher.expect_control([](const Control& m) { return m.is<ctl::Exited>(); }));
  const auto before = thread_ticks(pid_, vt[0]);
  ASSERT_TRUE(before);
  std::uint64_t used = 0;
  stopped.reset();
  ASSERT_TRUE(eventually([&] {
    const auto now = thread_ticks(pid_, vt[0]);
    if (now) used = *now - *before;
    return !now;
  })) << "the terminal's thread did not end";
  // One transmission takes its thread some 10 ms (more under a sanitizer):
  // the whole queue, seconds.
  EXPECT_LT(used, static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK)) / 2) << "ticks used after the end: " << used;
  EXPECT_TRUE(list_until([&](const ctl::Sessions& s) { return s.sessions.empty(); }));
}

// The daemon's descriptors whose link starts with `kind` ("socket:",
// "/dev/ptmx", "anon_inode:[eventpoll]").
std::set<int> descriptors(pid_t pid, std::string_view kind) {
  std::set<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "fd", ec)) {
    const auto link = fs::read_symlink(entry.path(), ec);
    if (!ec && link.string().starts_with(kind)) found.insert(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// The daemon's event loop descriptor that watches `fd`; -1 when none does.
int loop_watching(pid_t pid, int fd) {
  for (int loop : descriptors(pid, "anon_inode:[eventpoll]")) {
    std::ifstream in(fmt::format("/proc/{}/fdinfo/{}", pid, loop));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      std::string key;
      int watched = -1;
      if (fields >> key >> watched && key == "tfd:" && watched == fd) return loop;
    }
  }
  return -1;
}

// The daemon's thread now idle in a wait on event loop descriptor `loop`.
std::optional<pid_t> thread_waiting_on(pid_t pid, int loop) {
  std::set<long> waits = {SYS_epoll_pwait};
#ifdef SYS_epoll_wait
  waits.insert(SYS_epoll_wait);
#endif
#ifdef SYS_epoll_pwait2
  waits.insert(SYS_epoll_pwait2);
#endif
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (in >> number >> first && waits.contains(number) && std::stol(first, nullptr, 16) == loop)
      return static_cast<pid_t>(std::stol(task.path().filename().string()));
  }
  return std::nullopt;
}

// A session whose event loop is stopped while it ends: its program, deaf to
// the hang-up, has not exited (the kill that follows the grace waits on the
// loop), so the session's clients are still attached, and it takes no
// command. An attach and a claim of the write token, from connections
// served by other loops, are refused within the bound; once the loop goes
// on, the session ends with the clients it had: the refused attach left
// none behind.
TEST_F(SessionAnswers, AttachAndClaimAreRefusedWhileTheSessionTakesNoCommand) {
  start();
  const fs::path hung_up = root_ / "hung-up";
  const std::string id =
      create({"/bin/sh", "-c",
              fmt::format("trap 'echo > {}' HUP; printf ready; while :; do sleep 1; done", hung_up.string())});
  int session_loop = -1;
  for (int fd : descriptors(pid_, "/dev/ptmx"))
    if (session_loop < 0) session_loop = loop_watching(pid_, fd);
  ASSERT_GE(session_loop, 0) << "no event loop watches the session's terminal";
  // A connection served by a loop other than the session's.
  auto elsewhere = [&]() -> std::optional<Client> {
    for (int tries = 0; tries < 32; ++tries) {
      const auto before = descriptors(pid_, "socket:");
      Client c = client();
      std::vector<int> fresh;
      std::ranges::set_difference(descriptors(pid_, "socket:"), before, std::back_inserter(fresh));
      if (fresh.size() == 1)
        if (const int loop = loop_watching(pid_, fresh[0]); loop >= 0 && loop != session_loop) return c;
    }
    ADD_FAILURE() << "every connection is served by the session's loop";
    return std::nullopt;
  };
  Client writer = attach(id);
  ASSERT_TRUE(writer.expect_output("ready"));
  auto claimer = elsewhere();
  auto asker = elsewhere();
  ASSERT_TRUE(claimer && asker);
  {
    ctl::Attach request;
    request.target = id;
    const auto seq = ++next_seq_;
    request.seq = seq;
    ASSERT_TRUE(claimer->request(Control(request), seq).is<ctl::Attached>());
  }
  std::optional<Client> watcher = client();
  {
    ctl::Subscribe ends;
    ends.events = {"roster"};
    auto seq = ++next_seq_;
    ends.seq = seq;
    ASSERT_TRUE(watcher->request(Control(ends), seq).is<ctl::Ok>());
    ctl::Kill kill;
    kill.id = id;
    seq = ++next_seq_;
    kill.seq = seq;
    ASSERT_TRUE(watcher->request(Control(kill), seq).is<ctl::Ok>());
  }
  ASSERT_TRUE(eventually([&] { return fs::exists(hung_up); }));
  // Idle after the hang-up: the session has stopped taking commands at once.
  std::optional<pid_t> loop_thread;
  ASSERT_TRUE(eventually([&] { return (loop_thread = thread_waiting_on(pid_, session_loop)).has_value(); }));
  std::optional<StoppedThread> stopped;
  stopped.emplace(*loop_thread);

  {
    SCOPED_TRACE("claim_writer");
    const auto seq = ++next_seq_;
    ctl::ClaimWriter claim;
    claim.seq = seq;
    expect_busy(claimer->request(Control(claim), seq));
  }
  {
    SCOPED_TRACE("attach");
    const auto seq = ++next_seq_;
    ctl::Attach request;
    request.target = id;
    request.seq = seq;
    expect_busy(asker->request(Control(request), seq));
    EXPECT_TRUE(asker->expect_closed());
  }

  // The loop goes on, and the session ends (the grace after the hang-up has
  // passed) with the two clients it had.
  stopped.reset();
  auto exited = next_event<protocol::event::SessionExited>(
      *watcher, [&](const protocol::event::SessionExited& e) { return e.session == id; });
  ASSERT_TRUE(exited && exited->info);
  EXPECT_EQ(exited->info->clients, 2u);
  for (Client* attached : {&writer, &*claimer})
    EXPECT_TRUE(attached->expect_control([](const Control& m) { return m.is<ctl::Exited>(); }));
}

}  // namespace
}  // namespace plaxon::e2e
