// The interactive attach: the user's terminal on a session of this
// machine's daemon, in raw mode, with keystrokes, window size and the write
// token going to the daemon and the output drawn by the attach reader.
// Ctrl-\ detaches and leaves the session running. `--observe` only watches.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"

namespace plaxon::client {

/// The whole attachment, from the lookup of the TAB to the end of the loop.
boost::asio::awaitable<Status> attach_session(const AttachArgs& args, std::string scheme);

}  // namespace plaxon::client
