// The supervisor's parts that need no helper: report lines into the status
// file, consumption of the auth key under the settings lock, and the
// forward socket's set-up. The process environment points every path into a
// temporary directory.
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "failing_allocations.hpp"
#include "paths/paths.hpp"
#include "tailnet_supervisor/forward_socket.hpp"
#include "tailnet_supervisor/helper_process.hpp"
#include "tailnet_supervisor/report_reader.hpp"
#include "tailnet_supervisor/supervisor.hpp"

namespace plaxon::tailnet_supervisor {
namespace {

namespace fs = std::filesystem;
using tailnet::TailnetConfig;

// The functions under test are called without an environment argument, so SetUp changes the
// variables of the process itself. They are not put back afterwards; the next SetUp sets them
// again for its own directory.
class SupervisorPartsTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tailnet-sup-XXXXXX";
    root_ = ::mkdtemp(pattern);
    ::setenv("HOME", root_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    ::unsetenv("PLAXOND_SOCK");
    ::unsetenv("PLAXON_TAILNET_HELPER");
    // Has to come after the variables are set, since the directory is worked out from them.
    fs::create_directories(paths::socket_dir());
  }
  void TearDown() override { fs::remove_all(root_); }

  fs::path key_path() const { return *tailnet::auth_key_path(); }
  // The generation is kept in the settings, not in the key file, so a stored key is the pair of
  // both. The test of consumption varies the number while the key's text stays the same.
  void store_key(std::uint64_t generation) {
    std::ofstream(key_path()) << "tskey-1";
    ASSERT_TRUE(tailnet::write_tailnet_config({true, std::nullopt, generation}));
  }

  fs::path root_;
};

// How often thread `tid` of this process has gone to sleep.
long sleeps_of(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  // No such thread, or no such line in its file.
  return -1;
}

// Whether thread `tid` of this process waits in epoll, as its event loop
// does when it has nothing to run (and not, say, in the fsync after a
// status file was written).
bool waits_in_epoll(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  // The file starts with the number of the system call the thread is blocked in. For a running
  // thread it holds a word instead, so the extraction fails and the answer is false.
  long call = -1;
  if (!(in >> call)) return false;
#ifdef SYS_epoll_wait
  if (call == SYS_epoll_wait) return true;
#endif
#ifdef SYS_epoll_pwait2
  if (call == SYS_epoll_pwait2) return true;
#endif
  // Some architectures have no plain epoll_wait call, hence the guards around the other two; this
  // one is the common ground.
  return call == SYS_epoll_pwait;
}

TEST_F(SupervisorPartsTest, ReportLinesAreCompletedAndBadOnesLeaveTheFile) {
  const TailnetConfig config{true, "box", 3};
  // The helper's line lacks the daemon's pid, the helper's pid and the applied settings. They are
  // filled in from this process and the two other arguments before the status is stored.
  handle_report_line(R"({"state":"needs_login","auth_url":"https://x","https":false})", config, 77);
  auto status = tailnet::load_tailnet_status();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->state, "needs_login");
  EXPECT_EQ(status->pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(status->helper_pid, 77u);
  EXPECT_EQ(status->applied, config);

  // The second line is valid JSON but has no state, which counts as unreadable just the same.
  for (const auto* bad : {"not json", R"({"https":false})"}) {
    testing::internal::CaptureStderr();
    handle_report_line(bad, config, 77);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("plaxond: tailscale: unreadable report: "),
              std::string::npos);
    // The status from the good line above is still in the file.
    EXPECT_EQ(tailnet::load_tailnet_status()->state, "needs_login");
  }
}

TEST_F(SupervisorPartsTest, RunningConsumesOnlyTheKeyOfItsOwnGeneration) {
  // The generation the helper was started with. A key is deleted when this number matches the one
  // in the settings on disk: with 3 here and 4 stored the key stays, with 3 and 3 it goes.
  const TailnetConfig started{true, std::nullopt, 3};
  store_key(4);  // the client stored a newer key meanwhile
  handle_report_line(R"({"state":"running","https":false})", started, 1);
  EXPECT_TRUE(fs::exists(key_path()));

  store_key(3);
  {
    // The test's own thread holds the lock during the call below, so a handler that waited for it
    // would hang here. It has to skip the key and still write the status.
    auto held = tailnet::lock_tailnet_files(true);
    ASSERT_TRUE(held && *held);
    handle_report_line(R"({"state":"running","https":false})", started, 1);
    EXPECT_TRUE(fs::exists(key_path())) << "the lock is busy: the key stays for now";
    EXPECT_EQ(tailnet::load_tailnet_status()->state, "running");
  }
  // A matching generation and a free lock are not enough: the state has to be "running" for the
  // key to go.
  handle_report_line(R"({"state":"needs_login","https":false})", started, 1);
  EXPECT_TRUE(fs::exists(key_path()));
  // The same report as under the busy lock. A later "running" line makes up for the deletion that
  // was put off.
  handle_report_line(R"({"state":"running","https":false})", started, 1);
  EXPECT_FALSE(fs::exists(key_path()));
}

TEST_F(SupervisorPartsTest, ForwardSocketReplacesOnlyAStaleSocketOfOurs) {
  // This context is not run in the test, so no connection is served: what counts is what set-up
  // and tear-down do to the path.
  boost::asio::io_context io;
  auto gate = std::make_shared<remote_relay::ConnectionGate>();
  const auto path = tailnet::forward_socket_path();

  {  // a socket left by a crashed daemon
    // Closing a bound Unix socket does not remove its name from the file system, so what remains
    // is a socket file with nobody behind it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  ::umask(022);
  auto socket = set_up_forward_socket(io.get_executor(), path, gate, root_ / "daemon.sock");
  ASSERT_TRUE(socket) << socket.error().to_string();
  struct stat st {};
  // lstat does not follow links, so a symbolic link to a socket would not pass for the socket
  // itself.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Under the umask 022 set above, a plain bind would leave 0777 & ~022 = 0755. Mode 0600 shows
  // that the permissions were narrowed on purpose.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& entry : fs::directory_iterator(path.parent_path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".tailnet.sock.")) << "staging left behind";
  tear_down_forward_socket(*socket);
  EXPECT_FALSE(fs::exists(path));

  // A directory in the socket's place is an error from the removal step, and the set-up does not
  // go on to bind.
  fs::create_directory(path);
  auto on_dir = set_up_forward_socket(io.get_executor(), path, gate, root_ / "daemon.sock");
  ASSERT_FALSE(on_dir);
  EXPECT_TRUE(on_dir.error().to_string().starts_with("removing " + path.string() + ": ")) << on_dir.error().to_string();
  fs::remove(path);

  std::ofstream(path) << "not a socket";
  auto on_file = set_up_forward_socket(io.get_executor(), path, gate, root_ / "daemon.sock");
  ASSERT_FALSE(on_file);
  EXPECT_TRUE(on_file.error().to_string().starts_with("removing ")) << on_file.error().to_string();
  EXPECT_TRUE(fs::is_regular_file(path)) << "a file that is not our socket is left alone";
}

// A connection to the forward socket, sent a request it cannot take;
// whether it is closed (read to its end) within 10 s.
bool forwarded_connection_closes(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  // The result is dropped because the other side may have closed already, in which case the send
  // fails. The reads below decide the answer, and MSG_NOSIGNAL keeps such a send from ending the
  // test program.
  [[maybe_unused]] const ssize_t sent = ::send(fd, "\r\n\r\n", 4, MSG_NOSIGNAL);
  // Bounds each recv, not the whole loop. When it runs out, recv returns -1 with EAGAIN, which
  // counts as not closed below.
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char buffer[4096];
  ssize_t n;
  while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) {}
  // A peer that closes a Unix socket with our bytes still unread gives ECONNRESET instead of an
  // end of file, and the connection is closed either way.
  const bool closed = n == 0 || errno == ECONNRESET;
  ::close(fd);
  return closed;
}

// A shortage as a connection is accepted closes that connection, and the
// socket goes on accepting.
TEST_F(SupervisorPartsTest, ForwardSocketAcceptsOnAfterAShortage) {
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  auto gate = std::make_shared<remote_relay::ConnectionGate>();
  const auto path = tailnet::forward_socket_path();
  // A daemon socket path longer than anything else the accepting task
  // allocates for: the first allocation that size is its copy for the
  // connection.
  const fs::path daemon_socket = root_ / std::string(250, 'd') / std::string(250, 'd') / std::string(250, 'd');
  // The long path does not exist, and each part stays under the usual limit of 255 bytes for a
  // name. In all it has 23 + 3 * 251 = 776 bytes.
  auto socket = set_up_forward_socket(io.get_executor(), path, gate, daemon_socket);
  ASSERT_TRUE(socket) << socket.error().to_string();
  std::thread worker([&] { io.run(); });
  // Runs a step on the thread that serves the socket and waits for its result. The wait is also
  // what lets the posted handler capture by reference: the promise and the step live until it has
  // run.
  auto on_worker = [&](std::function<int()> step) {
    std::promise<int> done;
    boost::asio::post(io, [&] { done.set_value(step()); });
    return done.get_future().get();
  };
  on_worker([&] {
    // Armed for one failure, at an allocation as large as the path. Smaller ones made while
    // accepting go through.
    test::fail_allocations(1, 0, daemon_socket.string().size());
    return 0;
  });
  EXPECT_TRUE(forwarded_connection_closes(path)) << "the connection met by the shortage";
  // Nothing left to fail means that the shortage did strike, so the close above was not for some
  // other reason.
  EXPECT_EQ(on_worker([] { return test::allocations_to_fail(); }), 0);
  EXPECT_TRUE(forwarded_connection_closes(path)) << "a connection after it";
  on_worker([] {
    test::fail_allocations(0);
    return 0;
  });
  tear_down_forward_socket(*socket);
  // Without this the work guard would keep run() from returning, and the join would not end.
  work.reset();
  worker.join();
}

// An unset hostname becomes "plaxon", and the key file option appears when a path for it is given.
TEST_F(SupervisorPartsTest, HelperArgumentsAndItsChecks) {
  const auto argv =
      helper_arguments("/x/plaxon-tailnet", "/s/tailscale", {true, std::nullopt, 0}, "/r/tailnet.sock", std::nullopt);
  EXPECT_EQ(argv, (std::vector<std::string>{"/x/plaxon-tailnet", "serve", "--dir", "/s/tailscale", "--hostname",
                                            "plaxon", "--forward", "/r/tailnet.sock"}));
  const auto keyed = helper_arguments("/x/h", "/d", {true, "box", 1}, "/f", fs::path("/k"));
  // Leaves out the first four arguments, which are the program, "serve", "--dir" and its value.
  EXPECT_EQ(std::vector<std::string>(keyed.begin() + 4, keyed.end()),
            (std::vector<std::string>{"--hostname", "box", "--forward", "/f", "--auth-key-file", "/k"}));

  const auto plain = root_ / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  // A file without the execute bit, a missing one and a directory: all three have to come back as
  // an error that names the helper, not as a child that dies at once.
  for (const auto& helper : {plain, root_ / "missing", root_}) {
    auto started = start_helper(helper, {helper.string(), "serve"});
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().to_string().starts_with("starting " + helper.string() + ": "))
        << started.error().to_string();
  }
}

TEST_F(SupervisorPartsTest, ReapingNeverSignalsAProcessThatIsNotOurChild) {
  // A status naming pid 0 or our own parent must not lead to any signal.
  for (const std::uint32_t pid : {0u, static_cast<std::uint32_t>(::getppid()), 1u}) {
    auto status = tailnet::new_tailnet_status("running");
    status.helper_pid = pid;
    tailnet::write_tailnet_status(status);
    const auto before = std::chrono::steady_clock::now();
    reap_previous_helper();
    // Also rules out a wait for such a process to end, which would take far longer than reading
    // the status file.
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
  }
  SUCCEED() << "still running: nothing was signalled";
}

TEST_F(SupervisorPartsTest, AnIdleSupervisorSleepsUntilItsNextLookAndStopsWhenAsked) {
  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  // Remains 0 until the runner has started. No thread has that number, so waits_in_epoll answers
  // false until the real one is known.
  std::atomic<pid_t> tid{0};
  std::thread runner([&] {
    tid = ::gettid();
    io.run();
  });
  SupervisorTiming timing;
  // Far longer than the second measured below, so the regular look at the settings cannot fall
  // into it.
  timing.config_poll = std::chrono::minutes(10);
  auto supervisor = start_supervisor(io.get_executor(), root_ / "daemon.sock", timing);
  // "off" is published just before the task waits for its next look.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    auto status = tailnet::load_tailnet_status();
    if (status && status->state == "off") break;
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the supervisor never published \"off\"";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The file is there before its directory is synced: counted from the
  // moment the loop waits for its next look.
  while (!waits_in_epoll(tid)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the supervisor's thread never waited in its event loop";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const long before = sleeps_of(tid);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // One sleep is tolerated. A loop that looked every 100 ms would show about ten in this second.
  EXPECT_LE(sleeps_of(tid) - before, 1) << "the supervisor woke while it had nothing to look at";

  std::promise<void> stopped;
  // The stop is a coroutine on the supervisor's own context, so the runner thread has to be
  // running still. The promise turns its completion into something this thread can wait for.
  boost::asio::co_spawn(io, stop_supervisor(supervisor, std::chrono::minutes(1)),
                        [&stopped](std::exception_ptr) { stopped.set_value(); });
  stopped.get_future().wait();
  // The task removes its status file as it ends, so the missing file shows that it got that far.
  EXPECT_FALSE(fs::exists(tailnet::tailnet_status_path())) << "the task did not finish before the stop returned";
  work.reset();
  runner.join();
}

// A helper that does not stop when asked: the stop gives up at its limit,
// says so, and leaves the task to finish once the helper is gone.
TEST_F(SupervisorPartsTest, AStopThatOutlastsItsLimitSaysTheHelperDidNotStop) {
  const auto helper = root_ / "hanging-helper";
  const auto pid_file = root_ / "helper.pid";
  // Ignored signals stay ignored across exec, so the sleep shrugs off TERM and HUP as the shell
  // did, and it keeps the pid that was written. The pid goes to a temporary file that is then
  // renamed, so whoever sees the final name finds the whole number in it.
  std::ofstream(helper) << "#!/bin/sh\ntrap '' TERM HUP\necho $$ > " << (root_ / "helper.pid.tmp").string() << "\nmv "
                        << (root_ / "helper.pid.tmp").string() << " " << pid_file.string()
                        << "\nexec sleep 600 < /dev/null\n";
  // start_helper refuses a file that is not executable.
  fs::permissions(helper, fs::perms::owner_all);
  ::setenv("PLAXON_TAILNET_HELPER", helper.c_str(), 1);
  ASSERT_TRUE(tailnet::write_tailnet_config({true, std::nullopt, 0}));

  boost::asio::io_context io(1);
  auto work = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  SupervisorTiming timing;
  timing.stop_grace = std::chrono::minutes(10);  // never killed by the supervisor here
  auto supervisor = start_supervisor(io.get_executor(), root_ / "daemon.sock", timing);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(pid_file)) {
    ASSERT_LT(std::chrono::steady_clock::now(), limit) << "the helper never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_GT(pid, 0);

  // Can be called more than once for the same supervisor: the first call below gives up, and the
  // second waits for the task to finish.
  auto stop = [&](std::chrono::milliseconds within) {
    std::promise<void> stopped;
    boost::asio::co_spawn(io, stop_supervisor(supervisor, within),
                          [&stopped](std::exception_ptr) { stopped.set_value(); });
    stopped.get_future().wait();
  };
  testing::internal::CaptureStderr();
  // 100 ms is far below the ten-minute grace, so the limit of the stop runs out while the helper
  // is still alive.
  stop(std::chrono::milliseconds(100));
  const auto said = testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("plaxond: tailscale: the helper did not stop in time\n"), std::string::npos) << said;
  // Signal 0 is not delivered; it asks whether the process exists.
  EXPECT_EQ(::kill(pid, 0), 0) << "the helper was left running";
  EXPECT_TRUE(fs::exists(tailnet::forward_socket_path())) << "the task was left to itself";

  ::kill(pid, SIGKILL);
  testing::internal::CaptureStderr();
  // SIGKILL cannot be ignored, so the helper is gone and the task can finish well inside this
  // limit, without the message.
  stop(std::chrono::minutes(1));
  const auto later = testing::internal::GetCapturedStderr();
  EXPECT_EQ(later.find("did not stop in time"), std::string::npos) << later;
  // Removed by the task on its way out, in contrast to the check after the first stop.
  EXPECT_FALSE(fs::exists(tailnet::forward_socket_path()));
  work.reset();
  runner.join();
}

}  // namespace
}  // namespace plaxon::tailnet_supervisor
