/*
 * Runs the built client as a child process and collects its output, and plays the two peers it
 * talks to, a daemon and a desktop app, on Unix sockets in a temporary directory. The environment
 * helper leads the client to that directory, and the socket helper binds before a fake's thread
 * starts, so a client may connect as soon as the fake is constructed. The fakes record what they
 * receive under a mutex that the test's own calls take too. On destruction a fake sets its stop
 * flag, shuts its listening socket down to wake the accepting thread, joins, and only then closes
 * the socket.
 */
#include "support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

#include "json/value.hpp"
#include "protocol/event.hpp"
#include "protocol/frame_fd.hpp"

namespace plaxon::client::testing {
namespace ctl = protocol::control;

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so it needs a string of its own that may
  // be changed.
  std::string tmpl = (fs::temp_directory_path() / "plaxon-client-XXXXXX").string();
  path_ = ::mkdtemp(tmpl.data());
}

TempDir::~TempDir() {
  // With an error code remove_all reports a failure there instead of throwing, which would end the
  // program from inside a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the text is written out before
  // the script is made executable and run.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// A file that cannot be opened gives an empty string, which callers use to tell that it was never
// written.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

namespace {

// Reads what the ready ends of a program's output hold; an end that closed
// is marked so.
void read_ready(const pollfd (&fds)[2], bool& out_open, bool& err_open, ProgramRun& run) {
  char buf[4096];
  for (int i = 0; i < 2; ++i) {
    // An end already closed is passed as -1, which poll skips. A hang-up counts as ready too: the
    // read then returns what is left in the pipe and, after that, 0.
    if (fds[i].fd < 0 || !fds[i].revents) continue;
    const ssize_t n = read(fds[i].fd, buf, sizeof buf);
    if (n <= 0)
      (i ? err_open : out_open) = false;
    else
      (i ? run.err : run.out).append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

ProgramRun run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Everything is opened close-on-exec. dup2 clears that on the copies at 0, 1 and 2, so the
  // program keeps just those; if it also held the writing end of its own input, it would never see
  // that input end.
  if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) std::abort();
  // Built before the fork, because fakes may be running threads in this process, and the child of
  // such a process should not allocate memory before it calls exec.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(args[0], args.data(), envp.data());
    // Reached only if execve failed. _exit skips the parent's exit handlers and buffered output,
    // which the child has copies of.
    _exit(127);
  }
  // The parent gives up the child's ends. While it held a writing end of the outputs, reading them
  // would never reach the end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  // A program may exit without reading its input, and writing to it would then kill the test. The
  // setting holds for the rest of this process. The input goes out in one write before any output
  // is read, so it should be small enough for the pipe's buffer.
  signal(SIGPIPE, SIG_IGN);
  (void)!write(in_pipe[1], input.data(), input.size());
  close(in_pipe[1]);
  ProgramRun run;
  bool out_open = true, err_open = true;
  // Both outputs are read together, so a program that fills one while the other is quiet does not
  // get stuck. The loop ends when both are closed, which also waits for any process that inherited
  // them.
  while (out_open || err_open) {
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    read_ready(fds, out_open, err_open, run);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal is reported as a shell would do it: SIGKILL, number 9, gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Like run_program, but with a time limit and without input: standard input is /dev/null or a
// terminal, while both outputs stay pipes. When the limit passes, the program is killed and the
// result says so.
TimedRun run_program_within(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            std::chrono::milliseconds deadline, bool on_terminal) {
  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC)) std::abort();
  int input = -1, master = -1;
  if (on_terminal) {
    // O_NOCTTY keeps the test process from taking the new terminal as its controlling one.
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) std::abort();
    input = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  } else {
    input = open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  if (input < 0) std::abort();
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(input, 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(input);
  close(out_pipe[1]);
  close(err_pipe[1]);
  TimedRun timed;
  ProgramRun& run = timed.run;
  bool out_open = true, err_open = true;
  while (out_open || err_open) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(started + deadline - std::chrono::steady_clock::now());
    // The kill is sent once. Later rounds only collect what is still in the pipes, and poll then
    // has a fixed limit, since the time left is negative by now.
    if (left.count() <= 0 && !timed.killed) {
      timed.killed = true;
      kill(pid, SIGKILL);
    }
    pollfd fds[2] = {{out_open ? out_pipe[0] : -1, POLLIN, 0}, {err_open ? err_pipe[0] : -1, POLLIN, 0}};
    // Once killed, what it left behind holding its output is not waited for long.
    const int ready = poll(fds, 2, timed.killed ? 2000 : static_cast<int>(left.count()) + 1);
    if (ready < 0) continue;
    // Two seconds of silence after the kill end the reading, even if another process still holds
    // an output open.
    if (ready == 0 && timed.killed) break;
    read_ready(fds, out_open, err_open, run);
  }
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // Kept open until the program has ended, as closing this side earlier would hang up its
  // terminal.
  if (master >= 0) close(master);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return timed;
}

// Checks every 5 ms and gives up after 20 seconds. The condition is tried before the clock is
// looked at, so one that already holds returns true at once.
bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

fs::path plaxon_binary() { return fs::path(PLAXON_BINARY_DIR) / "bin" / "plaxon"; }

// Builds the whole environment and takes over only the sanitizer options, so the settings of the
// user running the tests do not reach the client. With extra_path /t/bin, PATH becomes
// /t/bin:/usr/bin:/bin. "run" and "home" are created here; "state" and "config" are only named.
std::vector<std::string> base_env(const fs::path& dir, const std::string& extra_path) {
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  fs::create_directories(dir / "home");
  const std::string path = (extra_path.empty() ? "" : extra_path + ":") + "/usr/bin:/bin";
  std::vector<std::string> env = {"HOME=" + (dir / "home").string(),
                                  "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                  "XDG_STATE_HOME=" + (dir / "state").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                  "PATH=" + path,
                                  "PWD=" + dir.string()};
  // The sanitizer build's options reach plaxon as they reach the test.
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  return env;
}

int listen_unix(const fs::path& path) {
  fs::create_directories(path.parent_path());
  ::unlink(path.c_str());  // a stale socket is replaced, as the daemon does
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts as zeros and the copy stops one byte short, so the path always ends in a
  // zero. The path must fit in sun_path, or the socket would be bound under a shortened name.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, SOMAXCONN) != 0) std::abort();
  return fd;
}

// Tests compare output with these exact values: s1 and s2 split in grp-1 of project app, s3 alone
// in grp-2 outside any project, at revision 7.
protocol::View sample_view() {
  protocol::Pane p1{"pane-1", std::nullopt, protocol::PaneKind::terminal, "s1"};
  protocol::Pane p2{"pane-2", std::nullopt, protocol::PaneKind::terminal, "s2"};
  protocol::Pane p3{"pane-3", std::nullopt, protocol::PaneKind::terminal, "s3"};
  protocol::Split split;
  split.before = protocol::LayoutNode(p1);
  split.after = protocol::LayoutNode(p2);
  protocol::Group g1{"grp-1", std::nullopt, protocol::LayoutNode(split), "pane-1", std::nullopt};
  protocol::Group g2{"grp-2", std::nullopt, protocol::LayoutNode(p3), "pane-3", std::nullopt};
  protocol::View view;
  view.revision = 7;
  protocol::Project project;
  project.id = "proj-1";
  project.path = "/work/app";
  project.label = "app";
  project.groups = {g1};
  view.projects = {project};
  view.loose = {g2};
  return view;
}

FakeDaemon::FakeDaemon(fs::path socket, Answers answers) : socket_(std::move(socket)), answers_(std::move(answers)) {
  listen_fd_ = listen_unix(socket_);
  acceptor_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      ++connections_;
      // The lock covers the list of workers, which the destructor takes over. Each connection is
      // served on its own thread, so one that stays open does not hold up the next.
      std::lock_guard lock(mutex_);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

FakeDaemon::~FakeDaemon() {
  stop_ = true;
  // Closing a descriptor does not reliably wake a thread waiting in accept; shutting it down does.
  // The close comes after the join, so the number cannot be reused while the acceptor still has
  // it.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mutex_);
    // Moved out under the lock and joined without it, since a worker takes the same lock for each
    // message and would otherwise never finish. A worker waiting for a frame ends when its client
    // closes the connection.
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
}

std::vector<protocol::Control> FakeDaemon::received() {
  std::lock_guard lock(mutex_);
  return received_;
}

// Handles one connection, frame by frame, until reading fails or the client closes. The first
// hello is answered by the chosen mode; after that each request gets its answer, or silence where
// the settings ask for it.
void FakeDaemon::serve(int fd) {
  bool greeted = false;
  std::optional<protocol::Control> held;  // a listing's answer
  for (;;) {
    auto frame = protocol::read_frame_fd(fd);
    if (!frame || !*frame) break;
    const auto* control = (*frame)->get<protocol::Control>();
    if (!control) continue;
    Answers answers;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(*control);
      // Copied for each message, so a test can change the settings between two requests on one
      // connection. The searches below work on this copy and need no lock.
      answers = answers_;
    }
    // The names bind to the members of Answers by position, so a member added or moved there has
    // to be added or moved here as well.
    const auto& [hello_mode, event_before_answer, list_waits_for_next, attach_silent, only_hello, only_lookups,
                 send_refusal, version, handoff_abort, view, sessions] = answers;
    // These requests were already recorded above, so a test can see that they came although
    // nothing is sent back.
    if (hello_mode == HelloMode::silent || (greeted && only_hello)) continue;
    if (greeted && only_lookups && !control->is<ctl::List>()) continue;
    if (control->is<ctl::Hello>() && !greeted) {
      greeted = true;
      if (hello_mode == HelloMode::close) break;
      if (hello_mode == HelloMode::err) {
        (void)protocol::write_control_frame_fd(fd, ctl::HelloErr{protocol::ErrorCode::incompatible, {1}});
        break;
      }
      if (hello_mode == HelloMode::other) {
        (void)protocol::write_control_frame_fd(fd, ctl::Ok{});
        break;
      }
      ctl::HelloOk ok;
      ok.host_id = "host-1";
      ok.host = "fakehost";
      ok.client_id = "client-1";
      ok.version = version;
      // The client gets back the capabilities it offered, so none of them is turned down by this
      // daemon.
      ok.caps = control->get_if<ctl::Hello>()->caps;
      ok.handoff_failed = handoff_abort;
      (void)protocol::write_control_frame_fd(fd, ok);
      continue;
    }
    if (event_before_answer) {
      const auto json = protocol::event_to_json(protocol::event::Ready{"s1"});
      (void)protocol::write_frame_fd(fd, protocol::FrameKind::Event,
                                     std::span(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
    }
    // The held listing goes out before the answer to the request that released it, so answers keep
    // the order of the requests. The exchange empties the slot, and the listing is sent once.
    if (held) (void)protocol::write_control_frame_fd(fd, *std::exchange(held, std::nullopt));
    // The answer for anything not matched below, including a second hello and an attach whose
    // target no session has.
    protocol::Control answer = ctl::Error{1, protocol::ErrorCode::not_found, "no such request here", false};
    if (const auto* attach = control->get_if<ctl::Attach>()) {
      if (attach_silent) continue;
      // An id wins over a name. If several sessions share the name, the first in the list is
      // taken.
      auto found =
          std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.id == attach->target; });
      if (found == sessions.end())
        found = std::find_if(sessions.begin(), sessions.end(), [&](const auto& s) { return s.name == attach->target; });
      if (found != sessions.end()) {
        (void)protocol::write_control_frame_fd(fd, ctl::Attached{found->id, found->name, found->id, false, 5, 40, 1});
        // The screen is a text with the session's id in it, so a test can tell from the output
        // which session was attached. The Ready event follows it.
        const std::string screen = "screen of " + found->id;
        (void)protocol::write_frame_fd(fd, protocol::FrameKind::Data,
                                       std::span(reinterpret_cast<const std::uint8_t*>(screen.data()), screen.size()));
        const auto ready = protocol::event_to_json(protocol::event::Ready{found->id});
        (void)protocol::write_frame_fd(fd, protocol::FrameKind::Event,
                                       std::span(reinterpret_cast<const std::uint8_t*>(ready.data()), ready.size()));
        continue;
      }
    }
    if (control->is<ctl::List>()) {
      answer = ctl::Sessions{sessions, {}, 1};
      if (list_waits_for_next) {
        held = std::move(answer);
        continue;
      }
    } else if (control->is<ctl::View>())
      answer = ctl::ViewState{view, 1};
    else if (control->is<ctl::Send>() && send_refusal)
      answer = ctl::Error{1, *send_refusal, std::string(protocol::error_code_word(*send_refusal)), false};
    else if (control->is<ctl::Send>())
      answer = ctl::Ok{1};
    else if (control->is<ctl::Create>())
      answer = ctl::Created{"new-session", std::nullopt, 1};
    else if (control->is<ctl::Handoff>() && handoff_abort)
      answer = ctl::Ok{1};
    (void)protocol::write_control_frame_fd(fd, answer);
  }
  close(fd);
}

void run_fake_daemon_process(const fs::path& socket) {
  {
    // Written before the socket exists, so once a client can connect, the file with the process id
    // is there. The socket's directory must have been made by the caller.
    std::ofstream(socket.string() + ".pid") << getpid();
    FakeDaemon daemon(socket, {.view = sample_view()});
    // Never returns; whoever started the process has to kill it. The fake's threads do the work
    // meanwhile.
    for (;;) pause();
  }
}

// Connections are served one after another on a single thread: read a request, record it, reply,
// close. The close tells the client that the reply, or a stream of lines, is over.
FakeApp::FakeApp(fs::path socket, std::string reply) : socket_(std::move(socket)), reply_(std::move(reply)) {
  listen_fd_ = listen_unix(socket_);
  thread_ = std::thread([this] {
    for (;;) {
      const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 || stop_) {
        if (fd >= 0) close(fd);
        return;
      }
      std::string line;
      char buf[4096];
      // The request has no newline: read until it is one whole JSON object.
      while (!json::parse(line)) {
        const ssize_t n = read(fd, buf, sizeof buf);
        // A client that connects and closes without sending anything ends up here, and is recorded
        // as an empty string.
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      // A client that gives up closes its end, which wakes the poll. Until then this thread serves
      // nobody else, and the destructor would wait for it.
      if (silent) {
        pollfd q{fd, POLLIN, 0};
        poll(&q, 1, -1);  // until the client gives up and closes
      } else {
        (void)!send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      close(fd);
    }
  });
}

FakeApp::~FakeApp() {
  stop_ = true;
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

std::vector<std::string> FakeApp::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

}  // namespace plaxon::client::testing
