// `-H HOST`: a verb re-run on another machine through that machine's own
// client, over ssh, with the host options of this command line removed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "paths/environment.hpp"

namespace plaxon::client {

/// The arguments after the program name without every form of the host
/// option: before the verb and, after "server", among the server's own
/// words; nothing after "--" or after any other verb is touched.
std::vector<std::string> strip_host_args(std::span<const std::string> args);

/// `tab attach` and `server attach` without `--observe` need a terminal on
/// the far side.
bool rerun_needs_tty(const std::optional<Verb>& verb);

/// The remote client invocation, then each word quoted for a POSIX shell;
/// before it, a check that ends with status 127 and says how to install
/// plaxon on `host` when the remote client is not there.
std::string remote_command_line(std::string_view host, const std::vector<std::string>& words,
                                const paths::Environment& env = paths::Environment::current());

/// A host that begins with '-' is refused: ssh would read it as an option.
Status check_ssh_host(std::string_view host);

/// The ssh argument vector: "ssh", "-t" when asked, "-o"
/// "ServerAliveInterval=15", "-o ConnectTimeout=10", the host and the command
/// line.
std::vector<std::string> ssh_rerun_argv(std::string_view host, bool tty, std::string command_line);

/// Runs ssh with this process's standard streams and returns its exit code
/// (1 when a signal ended it). Error: "spawning ssh" with the cause.
Result<int> run_ssh_inherited(const std::vector<std::string>& argv);
/// The same for any program with the exact environment `env`; with
/// `ignore_signals` this process ignores SIGINT and SIGQUIT meanwhile.
Result<int> run_inherited(const std::vector<std::string>& argv, std::vector<std::string> env, bool ignore_signals);

}  // namespace plaxon::client
