// The bodies of "git_diff", "git_log", "git_show", "git_branches" and
// "git_compare": each validates the request's workspace root, runs git on
// the blocking pool through the hardened read invocation, and sends one
// reply (or one "denied" error) on the connection's queue.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "files/replies.hpp"
#include "protocol/control.hpp"

namespace plaxon::git {

/// Answers one git request (diff, log, show, branches or compare).
boost::asio::awaitable<void> git_request_body(protocol::Control request, files::Replies replies);

}  // namespace plaxon::git
