// The process entry of plaxond: command line, dispatch to the subcommands,
// the async runtime for serve, and the exit status.
#pragma once

namespace plaxon::daemon {

/// Runs the program; returns the exit status.
int daemon_main(int argc, char** argv);

}  // namespace plaxon::daemon
