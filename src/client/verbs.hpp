// The verbs the dispatcher runs on this machine.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "client/dispatch.hpp"

namespace plaxon::client {

/// Bridges standard input and output to the daemon socket (no hello).
boost::asio::awaitable<Status> run_stdio();
boost::asio::awaitable<Status> run_whoami(const Context& context, const WhoamiArgs& args);
boost::asio::awaitable<Status> run_version(const Context& context, const VersionArgs& args);
Status run_completion(const Context& context, const CompletionArgs& args);
/// The daemon's view: projects, their groups and the loose groups.
boost::asio::awaitable<Status> run_view_listing(const ViewArgs& args);
/// A notification through the desktop app.
Status run_notify(const Context& context, const NotifyArgs& args);

}  // namespace plaxon::client
