/*
 * Runs git as a child process and collects its standard output through a pipe, blocking the
 * calling thread until the output ends and the child exits.
 */
#include "files/git_query.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "proc/spawn.hpp"

extern char** environ;

namespace plaxon::files {

std::optional<std::string> git_query(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  proc::UniqueFd read_end(pipe_fds[0]);
  proc::UniqueFd write_end(pipe_fds[1]);
  proc::SpawnOptions options;
  options.program = "git";
  options.argv = {"git", "-C", dir.string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // Leaves out an inherited setting so that the one added below is the only entry for that name.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry = *e;
    if (!entry.starts_with("GIT_TERMINAL_PROMPT=")) options.env.emplace_back(entry);
  }
  options.env.emplace_back("GIT_TERMINAL_PROMPT=0");
  options.group = proc::ProcessGroup::inherit;
  options.fds = {{write_end.get(), 1}};
  auto child = proc::spawn(options);
  // The parent's copy must go before the read loop: read reports end of file only once every write
  // end is closed.
  write_end = proc::UniqueFd();
  if (!child) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  // Waiting comes after draining the pipe, since a child with more output than the pipe holds
  // would block and never exit.
  auto status = proc::wait_blocking(child->pid);
  if (!status || status->code != 0) return std::nullopt;
  if (!utf8::valid(out)) return std::nullopt;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace plaxon::files
