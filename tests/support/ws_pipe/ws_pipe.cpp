/*
 * Starts a script as a child process whose standard input and output are one end of a socket pair,
 * while the other end becomes the test's Client. The child's standard error goes to a file, which
 * is read back whole at each look, so a wait for a status line looks again until the text is there
 * or the deadline passes. The object owns the child: its destructor kills and reaps it.
 */
#include "ws_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "proc/spawn.hpp"

namespace plaxon::e2e {

WsPipe::~WsPipe() {
  // After a failed spawn the pid is still -1, and kill with -1 would signal all processes this
  // user may signal.
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

std::string WsPipe::status() const {
  std::ifstream in(status_file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool WsPipe::wait_status(std::string_view text, std::chrono::milliseconds deadline) const {
  return eventually([&] { return status().find(text) != std::string::npos; }, deadline);
}

std::unique_ptr<WsPipe> open_ws_pipe(const std::vector<std::string>& args, std::vector<std::string> env,
                                     const fs::path& status_file) {
  int pair[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  auto pipe = std::make_unique<WsPipe>();
  pipe->status_file = status_file;
  const int err = ::open(status_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  proc::SpawnOptions spawn;
  spawn.program = "/usr/bin/python3";
  spawn.argv = {"/usr/bin/python3", PLAXON_WS_PIPE_SCRIPT};
  spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
  spawn.env = std::move(env);
  spawn.fds = {{pair[1], 0}, {pair[1], 1}, {err, 2}};
  auto child = proc::spawn(spawn);
  ::close(pair[1]);
  ::close(err);
  EXPECT_TRUE(child) << child.error().to_string();
  // The client is set up even when the spawn failed, so the test then meets a closed peer.
  if (child) pipe->pid = child->pid;
  pipe->client.emplace(pair[0]);
  return pipe;
}

}  // namespace plaxon::e2e
