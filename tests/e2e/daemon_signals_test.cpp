// A serving daemon and the signals its surroundings send it: a terminal that
// closes, a stray kill, a file size limit. None ends it without a word; the
// ones that stop it stop it as SIGTERM does.
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include <fmt/core.h>

#include "daemon_fixture.hpp"
#include "pty/spawn_pty.hpp"

namespace plaxon::e2e {
namespace {

namespace ctl = protocol::control;

std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string name_of(int sig) {
  if (sig >= SIGRTMIN && sig <= SIGRTMAX)
    return sig == SIGRTMIN ? "SIGRTMIN" : fmt::format("SIGRTMIN+{}", sig - SIGRTMIN);
  return std::string("SIG") + ::sigabbrev_np(sig);
}

// The exit status (128 + the signal that ended it), once `pid` ends.
std::optional<int> ended(pid_t pid) {
  std::optional<int> status;
  eventually([&] {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status.has_value();
  });
  return status;
}

// The one-letter state of /proc/<pid>/stat ('T' when stopped).
char state_of(pid_t pid) {
  const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

class DaemonSignals : public DaemonTest {
 protected:
  bool listed(const std::string& id) {
    return list_until([&](const ctl::Sessions& sessions) {
             for (const auto& s : sessions.sessions)
               if (s.id == id && s.alive) return true;
             return false;
           })
        .has_value();
  }
};

// Every signal that would end or stop the daemon from outside and that it
// ignores: it serves on, its session with it, and says so for each it
// takes (the rest never reach it: a write's signals, and the terminal's
// job-control stops).
TEST_F(DaemonSignals, TheSignalsItIgnoresLeaveItServing) {
  struct Row {
    int sig;
    bool logged;
  };
  const Row rows[] = {
      {SIGHUP, true},   {SIGUSR1, true},   {SIGUSR2, true},      {SIGALRM, true},   {SIGVTALRM, true}, {SIGPROF, true},
      {SIGIO, true},    {SIGSTKFLT, true}, {SIGRTMIN + 1, true}, {SIGRTMAX, true},  {SIGPIPE, false},  {SIGXFSZ, false},
      {SIGTSTP, false}, {SIGTTIN, false},  {SIGTTOU, false},     {SIGRTMIN, false},
  };
  start();
  const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});
  for (const auto& row : rows) {
    SCOPED_TRACE(name_of(row.sig));
    ASSERT_EQ(::kill(pid_, row.sig), 0);
    if (row.logged) {
      const std::string line = fmt::format("plaxond: {} from pid {} ignored", name_of(row.sig), ::getpid());
      EXPECT_TRUE(eventually([&] { return daemon_stderr().find(line) != std::string::npos || state_of(pid_) == 'Z'; }))
          << daemon_stderr();
    }
    ASSERT_NE(state_of(pid_), 'Z') << "ended by the signal: " << daemon_stderr();
    ASSERT_NE(state_of(pid_), 'T') << "stopped by the signal";
    ASSERT_TRUE(listed(id)) << daemon_stderr();
  }
  EXPECT_NE(daemon_stderr().find("SIGHUP from pid " + std::to_string(::getpid()) +
                                 " ignored: the daemon outlives the terminal that started it"),
            std::string::npos);
  EXPECT_EQ(stop(), 0);
}

// The others stop it as SIGTERM does: a line that says which, every session
// stopped and recorded, the socket removed, exit status 0.
TEST_F(DaemonSignals, TheSignalsThatStopItStopItAsSigtermDoes) {
  for (const int sig : {SIGTERM, SIGINT, SIGQUIT, SIGXCPU, SIGPWR}) {
    SCOPED_TRACE(name_of(sig));
    start();
    const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});
    ASSERT_EQ(::kill(pid_, sig), 0);
    const auto status = ended(pid_);
    pid_ = -1;
    ASSERT_TRUE(status) << daemon_stderr();
    EXPECT_EQ(*status, 0) << daemon_stderr();
    EXPECT_NE(daemon_stderr().find(fmt::format("plaxond: {} from pid {}; stopping", name_of(sig), ::getpid())),
              std::string::npos)
        << daemon_stderr();
    EXPECT_FALSE(fs::exists(socket_path_));
    const std::string tombstones = text_of(state_dir_ / "tombstones.json");
    EXPECT_NE(tombstones.find(id), std::string::npos) << tombstones;
    EXPECT_NE(tombstones.find("daemon_stopped"), std::string::npos) << tombstones;
    fs::remove(root_ / "daemon.err");
  }
}

// `plaxond serve` run by hand in a terminal (its session's controlling
// terminal, standard streams on it), which then closes: the daemon and its
// session serve on.
TEST_F(DaemonSignals, ItOutlivesTheTerminalThatStartedIt) {
  pty::PtyChildSpec spec;
  spec.program = daemon_.string();
  spec.argv = {"plaxond", "serve"};
  spec.env = environment();
  spec.size = {24, 80};
  auto terminal = pty::spawn_on_pty(spec);
  ASSERT_TRUE(terminal) << terminal.error().to_string();
  pid_ = terminal->child.pid;
  ASSERT_TRUE(eventually([&] {
    const int fd = connect_to(socket_path_);
    if (fd >= 0) ::close(fd);
    return fd >= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0;
  }));
  ASSERT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "plaxond ended as it started";
  const std::string id = create({"/bin/sh", "-c", "exec sleep 1000"});

  terminal->master.reset();  // the terminal closes: a hangup for its session
  ASSERT_TRUE(listed(id));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << "plaxond ended with its terminal";
  EXPECT_FALSE(create({"/bin/sh", "-c", "exec sleep 1000"}).empty());
  EXPECT_EQ(stop(), 0);
}

// Under a file size limit (`ulimit -f`), the roster and the log outgrow it:
// each such write fails with its error, and the daemon serves on.
TEST_F(DaemonSignals, AFileSizeLimitFailsWritesInsteadOfEndingTheDaemon) {
  start({"prlimit", "--fsize=4096", "--"});
  std::vector<std::string> ids;
  for (int n = 0; n < 40; ++n) {
    ids.push_back(create({"/bin/sh", "-c", "exec sleep 1000"}));
    ASSERT_FALSE(ids.back().empty()) << n << ": " << daemon_stderr();
  }
  ASSERT_TRUE(listed(ids.back()));
  EXPECT_EQ(::waitpid(pid_, nullptr, WNOHANG), 0) << daemon_stderr();
  // The last roster write fails too: serve ends with its error, not a signal.
  EXPECT_EQ(stop(), 1);
}

}  // namespace
}  // namespace plaxon::e2e
