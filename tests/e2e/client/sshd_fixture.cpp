/*
 * Sets up a private sshd and the client side that reaches it, in an order where each step feeds
 * the next: keys, server config, client config and wrappers, then the spawn. The remote sandbox's
 * environment reaches logins through the server config alone. The constructor returns with a
 * positive pid only once the port has accepted a connection; otherwise the tests see running() as
 * false and can print the log. Teardown asks the client's ssh masters to exit before stopping the
 * server.
 */
#include "sshd_fixture.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace plaxon::e2e_client {
namespace {

// sshd re-executes itself and insists on an absolute argv[0], so this path serves as both program
// and first argument.
constexpr const char* kSshd = "/usr/sbin/sshd";

// A loopback port bound by `fd`, which does not listen on it.
int bound_port(int fd) {
  // The port stays zero, so bind lets the kernel pick a free one and getsockname reads the choice
  // back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback port that was free a moment ago.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int port = bound_port(fd);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// The "=" in the match keeps PATH from matching PATHEXT=x. For "PATH=/bin" the value starts at 4 +
// 1 = 5, giving "/bin". An unset name and an empty value look alike to callers.
std::string value_of(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (e.starts_with(name + "=")) return e.substr(name.size() + 1);
  return "";
}

void write_executable(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of this statement, so the text is flushed before anyone
  // executes the file.
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

}  // namespace

SshServer::SshServer(const Sandbox& remote, Sandbox& client) : client_(client), dir_(client.dir() / "sshd") {
  fs::create_directories(dir_);
  for (const char* key : {"host_key", "user_key"})
    client.program({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir_ / key).string()});
  // ssh-keygen writes the public half beside the key, already in the one-line form authorized_keys
  // takes.
  fs::copy_file(dir_ / "user_key.pub", dir_ / "authorized_keys");
  // Debian's sshd insists on its privilege-separation directory.
  ::mkdir("/run/sshd", 0755);

  const int port = free_port();
  // All variables share one line because sshd keeps only the first SetEnv directive it reads.
  std::string set_env = "SetEnv";
  for (const char* name :
       {"HOME", "XDG_RUNTIME_DIR", "XDG_STATE_HOME", "XDG_CONFIG_HOME", "PLAXOND_SOCK", "PATH", "PLAXOND_BIN", "LANG"})
    set_env += fmt::format(" {}={}", name, value_of(remote.env(), name));
  for (const char* name : kSanitizerOptions)
    if (const auto value = value_of(remote.env(), name); !value.empty()) set_env += fmt::format(" {}={}", name, value);
  std::ofstream(dir_ / "sshd_config") << fmt::format(
      "Port {}\nListenAddress 127.0.0.1\nHostKey {}\nAuthorizedKeysFile {}\nPidFile {}\nStrictModes no\n"
      "UsePAM no\nSubsystem sftp internal-sftp\nPasswordAuthentication no\nKbdInteractiveAuthentication "
      "no\nPubkeyAuthentication yes\n"
      "PermitRootLogin yes\n{}\n",
      port, (dir_ / "host_key").string(), (dir_ / "authorized_keys").string(), (dir_ / "sshd.pid").string(), set_env);

  const fs::path ssh_dir = fs::path(value_of(client.env(), "HOME")) / ".ssh";
  fs::create_directories(ssh_dir);
  const std::string common = fmt::format(
      "  HostName 127.0.0.1\n  User {}\n  IdentityFile {}\n  IdentitiesOnly yes\n  StrictHostKeyChecking no\n"
      "  UserKnownHostsFile {}\n  LogLevel ERROR\n",
      ::getpwuid(::getuid()) ? ::getpwuid(::getuid())->pw_name : "root", (dir_ / "user_key").string(),
      (dir_ / "known_hosts").string());
  // Held without listening, so that no other test's server takes it: a
  // connection is refused for as long as this server runs.
  dead_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  std::ofstream(ssh_dir / "config") << fmt::format("Host testbox\n  Port {}\n{}\nHost deadbox\n  Port {}\n{}", port,
                                                   common, bound_port(dead_fd_), common);
  fs::create_directories(dir_ / "bin");
  // $HOME is expanded when the wrapper runs, not here. exec lets ssh take over the wrapper's pid,
  // so signals and the exit status are ssh's own.
  write_executable(dir_ / "bin" / "ssh", "#!/bin/sh\nexec /usr/bin/ssh -F \"$HOME/.ssh/config\" \"$@\"\n");
  write_executable(dir_ / "bin" / "scp", "#!/bin/sh\nexec /usr/bin/scp -F \"$HOME/.ssh/config\" \"$@\"\n");
  client.set_env("PATH", (dir_ / "bin").string() + ":" + value_of(client.env(), "PATH"));
  client.set_env("PLAXOND_REMOTE_BIN", (bin_dir() / "plaxond").string());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, (dir_ / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Actions run in order: stderr must be duplicated after stdout points at the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string config = (dir_ / "sshd_config").string();
  // -D keeps sshd in the foreground, so the spawned pid is the server to signal and reap; -e sends
  // its messages to stderr, hence to the log.
  std::vector<std::string> argv{kSshd, "-D", "-e", "-f", config};
  // These pointers refer into argv's strings, so argv must stay unchanged until the spawn.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, kSshd, &actions, nullptr, args.data(), envp) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ > 0 && !wait_until([&] { return accepts(port); })) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

// The master behind each control socket the client's ssh made is asked to
// exit, and waited for: its connection (and the login's sshd) ends with it.
void SshServer::end_control_masters() const {
  std::error_code ec;
  const fs::path control = fs::path(value_of(client_.env(), "HOME")) / ".plaxon" / "ssh";
  // With ec, a missing directory yields an empty loop: the client never made a control socket.
  for (const auto& entry : fs::directory_iterator(control, ec)) {
    auto ask = [&](const char* what) {
      return client_.program(
          {"/usr/bin/ssh", "-F", "/dev/null", "-o", "ControlPath=" + entry.path().string(), "-O", what, "testbox"});
    };
    // "Master running (pid=N)"
    const auto checked = ask("check");
    const auto at = checked.err.find("(pid=");
    if (at == std::string::npos) continue;  // no master behind it any more
    // In "Master running (pid=4321)" the match is at 15, so atoi starts at 20 and stops at the
    // parenthesis.
    const int pid = std::atoi(checked.err.c_str() + at + 5);
    ask("exit");
    // The master is not this process's child, so waitpid cannot be used and /proc is polled
    // instead.
    const bool ended = pid > 0 && wait_until([&] {
                         const auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
                         // The last ") " ends the command name, which may itself hold parentheses.
                         // In "4321 (ssh) Z" it is at 9, so the state letter is at 11; a zombie
                         // counts as ended.
                         const auto state = stat.rfind(") ");
                         return stat.empty() || (state != std::string::npos && stat.compare(state + 2, 1, "Z") == 0);
                       });
    if (!ended) ADD_FAILURE() << "the ssh control master behind " << entry.path() << " (pid " << pid << ") still runs";
  }
}

SshServer::~SshServer() {
  end_control_masters();
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  if (dead_fd_ >= 0) ::close(dead_fd_);
}

std::string SshServer::log() const { return read_file(dir_ / "sshd.log"); }

}  // namespace plaxon::e2e_client
