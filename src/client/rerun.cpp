/*
 * Rebuilds this command line for another machine and runs it there through ssh. strip_host_args
 * gives the words, remote_command_line quotes them into one shell line, ssh_rerun_argv puts that
 * line after the host, and run_ssh_inherited waits for the result. The host goes into the vector
 * without a guard before it, so check_ssh_host has to pass first.
 */
#include "client/rerun.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "client/capture.hpp"
#include "client/remote_words.hpp"
#include "client/text.hpp"
#include "proc/spawn.hpp"

namespace plaxon::client {
namespace {

enum class Scan { before_verb, inside_server, verbatim };

// The standard streams reach the child as 10, 11 and 12 and are moved into
// place here: proc::spawn closes every descriptor when fd 0 itself is listed
// as a target, so they are not mapped directly.
constexpr int kStreamCopy = 10;
// Handed to proc::spawn as the pre_exec step: 10 becomes 0, 11 becomes 1 and 12 becomes 2, and
// each copy is closed so the program does not inherit it. The result is 0 or the errno of the
// failed dup2.
int restore_streams(void*) {
  for (int fd = 0; fd < 3; ++fd) {
    if (dup2(kStreamCopy + fd, fd) < 0) return errno;
    close(kStreamCopy + fd);
  }
  return 0;
}

}  // namespace

// One pass with three states. "-H a server -vH b status -- -H c" becomes "server -v status -- -H
// c": the first pair goes before the verb, the second among the server's words, and "--" shields
// the last.
std::vector<std::string> strip_host_args(std::span<const std::string> args) {
  std::vector<std::string> out;
  Scan state = Scan::before_verb;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& word = args[i];
    if (state == Scan::verbatim) {
      out.push_back(word);
      continue;
    }
    if (word == "--") {
      out.push_back(word);
      state = Scan::verbatim;
      continue;
    }
    // The value is the next word, so both are skipped; when the option comes last, the index
    // merely passes the end and the loop stops.
    if (word == "-H" || word == "--host") {
      ++i;
      continue;
    }
    if (word.starts_with("--host=") || word.starts_with("-H")) continue;
    if (state == Scan::inside_server) {
      // An H inside a cluster of short options takes the rest of the word as its value, or the
      // next word when nothing follows. "-vHbox" and "-vH box" both leave "-v".
      const auto h = word.find('H');
      if (word.size() > 1 && word[0] == '-' && word[1] != '-' && h != std::string::npos) {
        if (h > 1) out.push_back(word.substr(0, h));
        if (h + 1 == word.size()) ++i;
        continue;
      }
      out.push_back(word);
      continue;
    }
    out.push_back(word);
    if (!word.starts_with('-')) state = word == "server" ? Scan::inside_server : Scan::verbatim;
  }
  return out;
}

bool rerun_needs_tty(const std::optional<Verb>& verb) {
  if (!verb) return false;
  if (const auto* tab = std::get_if<TabArgs>(&*verb)) {
    const auto* attach = tab->verb ? std::get_if<AttachArgs>(&*tab->verb) : nullptr;
    return attach && !attach->observe;
  }
  if (const auto* server = std::get_if<ServerArgs>(&*verb)) {
    const auto* attach = std::get_if<AttachArgs>(&server->command);
    return attach && !attach->observe;
  }
  return false;
}

std::string remote_command_line(std::string_view host, const std::vector<std::string>& words,
                                const paths::Environment& env) {
  const std::string client = remote_client_path(env);
  // The braces group without a subshell, so exit 127 ends the whole remote line and the client is
  // not tried. The host is an argument of printf rather than part of its format, so a percent sign
  // in it prints as it stands.
  std::string line = fmt::format(
      "[ -x {0} ] || {{ printf 'plaxon: plaxon is not installed on %s (no %s); install it with `plaxon -H %s "
      "server deploy`\\n' {1} {0} {1} >&2; exit 127; }}; ",
      client, shell_quote(host));
  line += remote_client_invocation(env);
  for (const auto& word : words) line += " " + shell_quote(word);
  return line;
}

Status check_ssh_host(std::string_view host) {
  if (host.starts_with('-'))
    return fail("refusing the host '{}': it begins with '-', so ssh would read it as an option", host);
  return {};
}

// Options must precede the host, since ssh takes what follows it as the command. The command line
// stays one element because the remote shell splits it again.
std::vector<std::string> ssh_rerun_argv(std::string_view host, bool tty, std::string command_line) {
  std::vector<std::string> argv{"ssh"};
  if (tty) argv.push_back("-t");
  // The connection and ssh's handshake are bounded, as a batch run's are.
  argv.insert(argv.end(),
              {"-o", "ServerAliveInterval=15", "-o", "ConnectTimeout=10", std::string(host), std::move(command_line)});
  return argv;
}

Result<int> run_ssh_inherited(const std::vector<std::string>& argv) {
  return run_inherited(argv, environment_entries(), true);
}

Result<int> run_inherited(const std::vector<std::string>& argv, std::vector<std::string> env, bool ignore_signals) {
  proc::SpawnOptions options;
  // argv must hold at least the program: at(0) throws on an empty vector.
  options.program = argv.at(0);
  options.argv = argv;
  options.env = std::move(env);
  // In this process's group the child stays in the terminal's foreground group and can read from
  // it.
  options.group = proc::ProcessGroup::inherit;
  options.fds = {{0, kStreamCopy}, {1, kStreamCopy + 1}, {2, kStreamCopy + 2}};
  options.pre_exec = restore_streams;
  // ssh owns the terminal while it runs; Ctrl-C and Ctrl-\ are its business.
  struct sigaction ignore {
  }, old_int{}, old_quit{};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  // Ignored before the spawn and restored after the wait, on failure too, so at no time while the
  // child runs can Ctrl-C end this process and leave it behind.
  if (ignore_signals) {
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);
  }
  auto child = proc::spawn(options);
  Result<proc::ExitStatus> status =
      child ? proc::wait_blocking(child->pid) : Result<proc::ExitStatus>(std::unexpected(child.error()));
  if (ignore_signals) {
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
  }
  if (!child) return fail(std::move(child.error()).context("spawning " + argv.at(0)));
  if (!status) return fail(std::move(status.error()).context("waiting for " + argv.at(0)));
  return status->code.value_or(1);
}

}  // namespace plaxon::client
