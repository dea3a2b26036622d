/*
 * Takes one command line from its words to an exit status. run_command sets the process state,
 * fills the Context and parses; a host then sends the record to rerun_on_host, otherwise
 * dispatch_verb visits the variant and the record's type picks the run function. Agent, skill and
 * server records hold a variant of their own and are visited a second time. The run functions
 * bring plain results and awaited ones to one type, an awaitable of Exit. They take the context
 * and the record by reference, so both must outlive the wait.
 */
#include "client/dispatch.hpp"
#include "client/pair.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fmt/core.h>

#include "client/app_socket.hpp"
#include "client/cli/cli.hpp"
#include "client/deploy_loop.hpp"
#include "client/reporting.hpp"
#include "client/rerun.hpp"
#include "client/server_verbs.hpp"
#include "client/tailscale.hpp"
#include "client/update.hpp"
#include "client/verbs.hpp"
#include "client/version_text.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace {

// A first word that names a directory to open rather than a verb.
bool path_like(const std::string& word) {
  // The lookup is relative to the current directory, and with the error code passed in a failed
  // one counts as not found. The spelling decides the rest: "src/app" counts as a path even when
  // it does not exist, while "app" does only if such an entry is there.
  std::error_code ec;
  return std::filesystem::exists(word, ec) || word.find('/') != std::string::npos || word.starts_with('.') ||
         word.starts_with('~');
}

// The command line's own host wins over the server record's: with "a" in the first and "b" in the
// second, the result is "a".
std::optional<std::string> effective_host(const std::optional<std::string>& root, const std::optional<Verb>& verb) {
  if (root) return root;
  if (verb)
    if (const auto* server = std::get_if<ServerArgs>(&*verb)) return server->host;
  return std::nullopt;
}

asio::awaitable<Exit> unknown_verb_or_open(const Context& context, const External& external) {
  // No words stand for the current directory: "." passes path_like, so the suggestion branch is
  // not taken.
  const std::string word = external.words.empty() ? "." : external.words.front();
  if (!path_like(word)) co_return print_parse_exit(suggest_unknown_verb(context.program, word));
  auto opening = open_project(word);
  co_return co_await std::move(opening);
}

// One run function per verb record: the compiler asks for one for each
// alternative of Verb (dispatch_verb visits them all).
asio::awaitable<Exit> run_verb(const Context& context, const External& v) {
  auto running = unknown_verb_or_open(context, v);
  co_return co_await std::move(running);
}

asio::awaitable<Exit> run_verb(const Context&, const OpenArgs& v) {
  auto opening = open_project(v.dir.value_or("."));
  co_return co_await std::move(opening);
}

asio::awaitable<Exit> run_verb(const Context&, const ViewArgs& v) { co_return exit_of(co_await run_view_listing(v)); }

asio::awaitable<Exit> run_verb(const Context& context, const TabArgs& v) { return run_tab(context, v); }

asio::awaitable<Exit> run_verb(const Context& context, const NotifyArgs& v) { co_return run_notify(context, v); }

// One run function per agent and skill record, visited as the verbs are.
asio::awaitable<Exit> run_sub_verb(const ReportArgs& v) { co_return run_agent_report(v); }
asio::awaitable<Exit> run_sub_verb(const InstallArgs& v) { co_return exit_of(co_await run_agent_install(v)); }
asio::awaitable<Exit> run_sub_verb(const AgentUninstall& v) { co_return exit_of(co_await run_agent_uninstall(v)); }
asio::awaitable<Exit> run_sub_verb(const SkillShow& v) { co_return run_skill_show(v); }
asio::awaitable<Exit> run_sub_verb(const SkillInstallArgs& v) { co_return exit_of(co_await run_skill_install(v)); }
asio::awaitable<Exit> run_sub_verb(const SkillUninstall& v) { co_return exit_of(co_await run_skill_uninstall(v)); }

asio::awaitable<Exit> run_verb(const Context&, const AgentArgs& args) {
  // std::visit needs one return type for the whole variant, which is why even the plain calls
  // above are wrapped in coroutines.
  auto running = std::visit([](const auto& v) { return run_sub_verb(v); }, args.verb);
  co_return co_await std::move(running);
}

asio::awaitable<Exit> run_verb(const Context&, const SkillArgs& args) {
  auto running = std::visit([](const auto& v) { return run_sub_verb(v); }, args.verb);
  co_return co_await std::move(running);
}

asio::awaitable<Exit> run_verb(const Context& context, const SimArgs& v) { co_return run_sim(context, v); }

asio::awaitable<Exit> run_verb(const Context&, const PairArgs& v) { co_return exit_of(pair_command(v)); }

// One run function per server record, visited as the verbs are.
asio::awaitable<Exit> run_server_verb(const Context&, const ServerStatus& v) {
  co_return exit_of(run_server_status(v));
}
asio::awaitable<Exit> run_server_verb(const Context&, const ServerLogs& v) { co_return exit_of(run_server_logs(v)); }
asio::awaitable<Exit> run_server_verb(const Context&, const ServerStop& v) { return run_server_stop(v); }

asio::awaitable<Exit> run_server_verb(const Context&, const ServerDeploy& v) {
  // run_command sends a server record that names a host to rerun_on_host, so a deploy that gets
  // here from it is for this machine.
  co_return co_await run_server_deploy(std::nullopt, v);
}

asio::awaitable<Exit> run_server_verb(const Context&, const ServerTailscale& v) {
  co_return exit_of(co_await run_tailscale(v.command));
}

asio::awaitable<Exit> run_server_verb(const Context&, const ServerService& v) {
  co_return exit_of(co_await run_server_service(v));
}

asio::awaitable<Exit> run_server_verb(const Context&, const ServerHandoff& v) {
  co_return exit_of(co_await run_server_handoff(v));
}

asio::awaitable<Exit> run_server_verb(const Context& c, const ServerList& v) { return run_session_alias(c, v); }
asio::awaitable<Exit> run_server_verb(const Context& c, const CreateArgs& v) { return run_session_alias(c, v); }
asio::awaitable<Exit> run_server_verb(const Context& c, const AttachArgs& v) { return run_session_alias(c, v); }
asio::awaitable<Exit> run_server_verb(const Context& c, const ServerKill& v) { return run_session_alias(c, v); }
asio::awaitable<Exit> run_server_verb(const Context& c, const ServerSend& v) { return run_session_alias(c, v); }
asio::awaitable<Exit> run_server_verb(const Context&, const ServerWatch& v) { return run_server_watch(v); }

asio::awaitable<Exit> run_verb(const Context& context, const ServerArgs& args) {
  // The lambda is no coroutine: it only passes on the awaitable, so its capture is no longer
  // needed once the visit returns. The run function itself holds the references to the context and
  // the record.
  auto running = std::visit([&](const auto& v) { return run_server_verb(context, v); }, args.command);
  co_return co_await std::move(running);
}

asio::awaitable<Exit> run_verb(const Context&, const UpdateArgs& v) { co_return exit_of(run_update(v)); }

asio::awaitable<Exit> run_verb(const Context&, const StdioArgs&) { co_return exit_of(co_await run_stdio()); }

asio::awaitable<Exit> run_verb(const Context& context, const VersionArgs& v) {
  co_return exit_of(co_await run_version(context, v));
}

asio::awaitable<Exit> run_verb(const Context& context, const WhoamiArgs& v) {
  co_return exit_of(co_await run_whoami(context, v));
}

asio::awaitable<Exit> run_verb(const Context& context, const CompletionArgs& v) {
  co_return exit_of(run_completion(context, v));
}

}  // namespace

std::string version_text(const ReleaseChannel& channel) {
  return fmt::format("{} ({})", kProductVersion, channel.name);
}

asio::awaitable<Exit> run_command(std::vector<std::string> argv) {
  // A process can inherit an ignored SIGPIPE from its parent. With the default action restored,
  // writing to a closed pipe, as when output is piped to head, ends the program.
  signal(SIGPIPE, SIG_DFL);
  Context context;
  // The order matters: the program name is read from the stored argv, and the channel from that
  // name.
  context.argv = std::move(argv);
  context.program = program_name(context.argv);
  context.channel = channel_for_program(context.program);
  // Replaces an inherited value, and child processes started later inherit the new one. setenv
  // must not race with readers in other threads; run_to_end starts its workers only after this
  // code has run up to its first wait.
  setenv("PLAXON_CHANNEL", context.channel.channel.name.c_str(), 1);

  auto cli = parse_cli(context.argv, version_text(context.channel.channel));
  // The error side also carries command lines that end with status 0, so print_parse_exit settles
  // the status.
  if (!cli) co_return print_parse_exit(cli.error());
  if (const auto host = effective_host(cli->host, cli->command))
    co_return co_await rerun_on_host(context, *host, cli->command);
  co_return co_await dispatch_verb(context, cli->command);
}

asio::awaitable<Exit> dispatch_verb(const Context& context, const std::optional<Verb>& verb) {
  if (!verb) {
    auto opening = open_project(".");
    co_return co_await std::move(opening);
  }
  auto running = std::visit([&](const auto& v) { return run_verb(context, v); }, *verb);
  co_return co_await std::move(running);
}

asio::awaitable<Exit> rerun_on_host(const Context& context, const std::string& host, const std::optional<Verb>& verb) {
  if (!verb || std::holds_alternative<OpenArgs>(*verb) || std::holds_alternative<External>(*verb))
    co_return Exit(fail("--host runs a command on another machine; opening a project happens on this one"));
  if (std::holds_alternative<CompletionArgs>(*verb))
    co_return Exit(fail("--host runs a command on another machine; completions are for this one"));
  // A deploy is not re-run on the other machine: it runs here with that host as its target.
  if (const auto* server = std::get_if<ServerArgs>(&*verb))
    if (const auto* deploy = std::get_if<ServerDeploy>(&server->command)) {
      const std::optional<std::string> deploy_host = host;
      co_return co_await run_server_deploy(deploy_host, *deploy);
    }
  if (auto ok = check_ssh_host(host); !ok) co_return exit_of(std::move(ok));
  // The program name is dropped: from "plaxon -H box view", strip_host_args gets "-H box view". An
  // offset of 1 into an empty span would be undefined, hence 0 for an empty argv.
  const auto words = strip_host_args(std::span(context.argv).subspan(context.argv.empty() ? 0 : 1));
  co_return run_ssh_inherited(ssh_rerun_argv(host, rerun_needs_tty(verb), remote_command_line(host, words)));
}

}  // namespace plaxon::client
