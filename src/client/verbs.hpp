// The verbs the dispatcher runs on this machine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
/// `tab` and its sub-verbs.
boost::asio::awaitable<Status> run_tab(const Context& context, const TabArgs& args);
/// `open`, a path in place of a verb, or no verb: the directory becomes a
/// project of this machine's daemon with a live terminal.
boost::asio::awaitable<Status> open_project(std::filesystem::path dir);
/// `agent report` (never fails) and `skill show`.
[[noreturn]] void run_agent_report(const ReportArgs& args);
[[noreturn]] void run_skill_show(const SkillShow& args);
/// The words of a text split on white space.
std::vector<std::string> split_words(std::string_view text);
/// A notification through the desktop app.
Status run_notify(const Context& context, const NotifyArgs& args);

}  // namespace plaxon::client
