// Requests that ask sessions for their record (list, view_import, wait,
// set_status) while one session cannot answer: its terminal's thread is
// stopped (ptrace, the daemon being this test's child) and the session,
// killed, waits for that thread before it ends. Each request is answered
// within its bound; the silent session is listed with what the daemon
// knows of it.
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <iterator>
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
       [](const Control& reply) {
         auto* error = reply.get_if<ctl::Error>();
         ASSERT_NE(error, nullptr) << protocol::control_to_json(reply);
         EXPECT_EQ(error->code, protocol::ErrorCode::busy);
         EXPECT_TRUE(error->retryable);
       }},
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

}  // namespace
}  // namespace plaxon::e2e
