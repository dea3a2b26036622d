// The verbs the dispatcher runs on this machine. A verb that chooses its exit
// status returns Exit; one that only succeeds or fails returns Status.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.hpp"
#include "client/cli/records.hpp"
#include "client/dispatch.hpp"
#include "protocol/control_requests.hpp"

namespace plaxon::client {

/// Bridges standard input and output to the daemon socket (no hello).
boost::asio::awaitable<Status> run_stdio();
boost::asio::awaitable<Status> run_whoami(const Context& context, const WhoamiArgs& args);
boost::asio::awaitable<Status> run_version(const Context& context, const VersionArgs& args);
Status run_completion(const Context& context, const CompletionArgs& args);
/// The daemon's view: projects, their groups and the loose groups.
boost::asio::awaitable<Status> run_view_listing(const ViewArgs& args);
/// `tab` and its sub-verbs.
boost::asio::awaitable<Exit> run_tab(const Context& context, const TabArgs& args);
/// `open`, a path in place of a verb, or no verb: the directory becomes a
/// project of this machine's daemon with a live terminal.
boost::asio::awaitable<Exit> open_project(std::filesystem::path dir);
/// `agent report` (never fails: status 0) and `skill show`.
int run_agent_report(const ReportArgs& args);
int run_skill_show(const SkillShow& args);
/// Sends an install_agents request and prints its results (text or JSON);
/// the number of failed results, or the error.
boost::asio::awaitable<Result<std::size_t>> print_install_results(protocol::control::InstallAgents request, bool json);
boost::asio::awaitable<Status> run_agent_install(const InstallArgs& args);
boost::asio::awaitable<Status> run_agent_uninstall(const AgentUninstall& args);
boost::asio::awaitable<Status> run_skill_install(const SkillInstallArgs& args);
boost::asio::awaitable<Status> run_skill_uninstall(const SkillUninstall& args);
/// The words of a text split on white space.
std::vector<std::string> split_words(std::string_view text);
/// A notification through the desktop app.
int run_notify(const Context& context, const NotifyArgs& args);
/// A simulator request through the desktop app.
int run_sim(const Context& context, const SimArgs& args);
/// The hidden `server` verbs that repeat `tab` verbs on this machine's
/// daemon, and `server watch`.
boost::asio::awaitable<Exit> run_session_alias(const Context& context, const ServerList& args);
boost::asio::awaitable<Exit> run_session_alias(const Context& context, const CreateArgs& args);
boost::asio::awaitable<Exit> run_session_alias(const Context& context, const AttachArgs& args);
boost::asio::awaitable<Exit> run_session_alias(const Context& context, const ServerKill& args);
boost::asio::awaitable<Exit> run_session_alias(const Context& context, const ServerSend& args);
boost::asio::awaitable<Exit> run_server_watch(const ServerWatch& args);

}  // namespace plaxon::client
