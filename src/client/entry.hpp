// The process entry of `plaxon`: builds the multi-threaded runtime, runs
// run_command on it and turns its result into the exit status, which `main`
// returns. Verbs return their status; none ends the process itself.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client/reporting.hpp"

namespace plaxon::client {

/// Worker threads for the runtime: the processors this process may use
/// (affinity mask and cgroup CPU quota counted), at least 1.
unsigned runtime_workers();

/// Called by a command before its first wait: the runtime then keeps to
/// the calling thread (an attached terminal gains nothing from more and
/// pays a thread wake-up on every hand-over between its tasks).
void run_on_one_thread();

/// Runs `command` to its end on up to `workers` threads, this one included.
/// The command and every coroutine it awaits run on one strand: an
/// awaitable operator (`||`, behind async::race and within) completes its
/// branches and cancels the loser on whichever thread runs the handler.
/// An exception it ended with is a failure; none when it never ended.
std::optional<Exit> run_to_end(boost::asio::awaitable<Exit> command, unsigned workers);

int client_main(int argc, char** argv);

}  // namespace plaxon::client
