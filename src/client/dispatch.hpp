// The body of the `plaxon` program: prepares the process (SIGPIPE, release
// channel), parses the command line, re-runs the verb on another machine
// for `-H`, or hands the parsed record to the verb's code.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/channel.hpp"
#include "client/cli/records.hpp"
#include "client/reporting.hpp"

namespace plaxon::client {

/// What every verb may need of the invocation.
struct Context {
  std::vector<std::string> argv;  ///< argv[0] is the program as started
  std::string program;            ///< the file name of argv[0]
  ClientChannel channel;
};

/// Runs one invocation to its end: the exit status the entry ends with (a
/// refused command line prints its text and is status 0 or 2). An error
/// returned here is reported by the entry (status 1).
boost::asio::awaitable<Exit> run_command(std::vector<std::string> argv);

/// Runs the verb (no host option): its record's run function.
boost::asio::awaitable<Exit> dispatch_verb(const Context& context, const std::optional<Verb>& verb);

/// The `-H` re-run: refuses the verbs that act on this machine, else runs
/// the command line there over ssh; its exit code is the status.
boost::asio::awaitable<Exit> rerun_on_host(const Context& context, const std::string& host,
                                           const std::optional<Verb>& verb);

/// The product version, a space and the channel's name in parentheses.
std::string version_text(const ReleaseChannel& channel);

}  // namespace plaxon::client
