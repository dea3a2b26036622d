/*
 * Gives end-to-end tests a private directory and environment in which to run the built client,
 * either to completion with its output captured or on a pseudo-terminal. The environment points
 * the client at a socket and daemon binary of the sandbox's choosing. A daemon is tracked only
 * through that socket: its pid is asked of the connection, and the destructor uses it to stop the
 * daemon before deleting the directory.
 */
#include "client_fixture.hpp"

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace plaxon::e2e_client {
namespace {

// Returns at end of file, which comes only once the last copy of the pipe's write end is closed.
std::string drain(int fd) {
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  return out;
}

}  // namespace

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last check, for a condition that came true during the final sleep.
  return done();
}

// A line matches when it equals the text or ends with it after a space: "ready" is found in "12:00
// ready" but not in "already".
bool has_line(const std::string& text, const std::string& line) {
  std::size_t start = 0;
  while (start <= text.size()) {
    // Without a further newline the end is the text's size, so an unterminated last line is
    // checked too and start then passes the size, ending the loop.
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view l = std::string_view(text).substr(start, end - start);
    if (l == line || (l.ends_with(line) && l.substr(0, l.size() - line.size()).ends_with(' '))) return true;
    start = end + 1;
  }
  return false;
}

// A failed ASSERT only leaves this function, so the caller must check for fatal failures itself.
void start_busy_session(const Sandbox& box) {
  const auto run = box.plaxon({"tab", "run", "sleep 300"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  static const std::regex running("\"running\": true,\\s*\"alive\": true");
  ProgramRun status;
  ASSERT_TRUE(wait_until([&] {
    status = box.plaxon({"server", "status", "--json"});
    return std::regex_search(status.out, running);
  })) << status.out
      << status.err;
}

fs::path bin_dir() { return fs::path(PLAXON_BINARY_DIR) / "bin"; }

// The caller owns both descriptors and the child. A default PtyChild means that no terminal could
// be opened.
PtyChild spawn_client_on_pty(const Sandbox& sandbox, const std::vector<std::string>& args, bool output_apart) {
  PtyChild child;
  winsize size{30, 100, 0, 0};
  if (::openpty(&child.master, &child.slave, nullptr, nullptr, &size) != 0) return PtyChild{};
  std::vector<std::string> argv = {(bin_dir() / "plaxon").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = sandbox.env();
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  child.pid = ::fork();
  // The child must lead a new session before it can take the slave as its controlling terminal.
  // With output_apart only stdout leaves the terminal; stdin and stderr stay on it.
  if (child.pid == 0) {
    ::setsid();
    ::ioctl(child.slave, TIOCSCTTY, 0);
    ::dup2(child.slave, 0);
    ::dup2(child.slave, 2);
    ::dup2(output_apart ? ::open("/dev/null", O_WRONLY) : child.slave, 1);
    ::close(child.master);
    // A slave numbered 0 to 2 is itself a standard stream by now and must stay open.
    if (child.slave > 2) ::close(child.slave);
    ::chdir(sandbox.dir().c_str());
    ::execve(cargv[0], cargv.data(), cenv.data());
    ::_exit(127);
  }
  // The parent still holds the slave, so reading the master shows no hang-up until that is closed
  // as well.
  return child;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Sandbox::Sandbox() {
  std::string tmpl = (fs::temp_directory_path() / "plaxon-client-e2e-XXXXXX").string();
  dir_ = ::mkdtemp(tmpl.data());
  for (const char* sub : {"home", "run", "state", "config"}) fs::create_directories(dir_ / sub);
  fs::permissions(dir_ / "run", fs::perms::owner_all, fs::perm_options::replace);
  // Built from scratch instead of inherited, so the user's own home, configuration and daemon
  // socket stay out of the tests.
  env_ = {
      "HOME=" + (dir_ / "home").string(),
      "XDG_RUNTIME_DIR=" + (dir_ / "run").string(),
      "XDG_STATE_HOME=" + (dir_ / "state").string(),
      "XDG_CONFIG_HOME=" + (dir_ / "config").string(),
      "PLAXOND_SOCK=" + socket().string(),
      "PLAXOND_BIN=" + (bin_dir() / "plaxond").string(),
      "PATH=" + bin_dir().string() + ":/usr/bin:/bin",
      "SHELL=/bin/sh",
      "TERM=xterm-256color",
      "LANG=C.UTF-8",
  };
  // The sanitizer build's options (where reports go, leak checks), so that
  // plaxon and plaxond report as the test itself does.
  for (const char* name : kSanitizerOptions)
    if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
}

Sandbox::~Sandbox() {
  // The pid comes from the socket, not from a fork here, so the exit is watched by probing with
  // signal 0. After 20 seconds SIGKILL follows.
  if (auto pid = daemon_pid()) {
    ::kill(*pid, SIGTERM);
    if (!wait_until([&] { return ::kill(*pid, 0) != 0; })) ::kill(*pid, SIGKILL);
  }
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

void Sandbox::set_env(const std::string& name, const std::string& value) {
  // The "=" in the prefix spares longer names that begin with the same letters.
  std::erase_if(env_, [&](const std::string& e) { return e.starts_with(name + "="); });
  env_.push_back(name + "=" + value);
}

ProgramRun Sandbox::plaxon(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{(bin_dir() / "plaxon").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return program(argv, input);
}

ProgramRun Sandbox::program(const std::vector<std::string>& argv, const std::string& input) const {
  const fs::path in_file = dir_ / fmt::format("stdin-{}", ::getpid());
  // Input goes through a file, so a child that never reads it cannot block the test as a full pipe
  // would.
  std::ofstream(in_file) << input;
  int out[2], err[2];
  // Close-on-exec leaves the child only its copies at 1 and 2, so no stray write end holds back
  // end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env_) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // There is no PATH search here, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  ProgramRun run;
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    return run;
  }
  std::string err_text;
  // Both pipes are read at once: a child blocked on a full stderr pipe would never close stdout,
  // and reading them in turn would hang.
  std::thread err_reader([&] { err_text = drain(err[0]); });
  run.out = drain(out[0]);
  err_reader.join();
  run.err = std::move(err_text);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal is reported as a shell does, so SIGKILL (9) gives 137.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// Asks the kernel who is at the other end of the socket; the result is empty when nothing accepts
// the connection.
std::optional<int> Sandbox::daemon_pid() const {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket().c_str());
  std::optional<int> pid;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) pid = cred.pid;
  }
  ::close(fd);
  return pid;
}

}  // namespace plaxon::e2e_client
