// `agent install`, `agent uninstall`, `skill install` and `skill uninstall`:
// one install_agents request to this machine's daemon, whose installer
// writes (or removes) the hooks and the skill, then one line per result.
#include <fmt/core.h>

#include "client/hello.hpp"
#include "client/render.hpp"
#include "client/text.hpp"
#include "client/verbs.hpp"
#include "json/writer.hpp"
#include "protocol/control.hpp"

namespace plaxon::client {
namespace asio = boost::asio;
namespace ctl = protocol::control;
using protocol::HookAction;

namespace {

// The status column of the text output. The return after the switch catches a value outside the
// three cases, which then reads as failed instead of leaving the function without a result.
std::string_view status_word(protocol::InstallStatus status) {
  switch (status) {
    case protocol::InstallStatus::installed:
      return "ok";
    case protocol::InstallStatus::failed:
      return "failed";
    case protocol::InstallStatus::skipped:
      return "skipped";
  }
  return "failed";
}

std::string_view json_status(protocol::InstallStatus status) {
  // The enumerator's numeric value is the index into the protocol's word table, so the table must
  // list its words in the order of the enum.
  return protocol::json_words(status)[static_cast<std::size_t>(status)];
}

std::string_view empty_line(HookAction hooks, HookAction skills) {
  // Both removals are tested first: the single tests below would also match that request and would
  // name only the hooks.
  if (hooks == HookAction::remove && skills == HookAction::remove)
    return "removed every agent integration plaxon installed";
  if (hooks == HookAction::remove) return "removed plaxon's hooks from every agent";
  if (skills == HookAction::remove) return "removed plaxon's skill from every agent";
  // Left for requests that remove nothing, so each side is either install or leave.
  return "no agent on this box declares an integration to install";
}

void print_results_json(const std::vector<protocol::InstallResult>& results) {
  if (results.empty()) {
    fmt::print("[]\n");
    return;
  }
  json::Writer w(true);
  w.begin_array();
  for (const auto& r : results) {
    w.begin_object();
    w.key("id");
    w.string(r.id);
    w.key("name");
    w.string(r.name);
    w.key("kind");
    w.string(r.kind);
    w.key("path");
    w.string(r.path);
    w.key("status");
    w.string(json_status(r.status));
    // A result without a detail has no "detail" member at all, rather than an empty or null one.
    if (r.detail) {
      w.key("detail");
      w.string(*r.detail);
    }
    w.end_object();
  }
  w.end_array();
  fmt::print("{}\n", w.text());
}

void print_results_text(const ctl::InstallAgents& request, const std::vector<protocol::InstallResult>& results) {
  if (results.empty()) {
    fmt::print("{}\n", empty_line(request.hooks, request.skills));
    return;
  }
  for (const auto& r : results) {
    // The status takes eight columns, the name is padded to 14 and the kind takes six, so the
    // paths line up: "ok" is followed by six spaces of padding and then the separating one.
    std::string line = fmt::format("{:<8} {} {:<6} {}", status_word(r.status), pad_right(shown_text(r.name), 14),
                                   r.kind, shown_text(r.path));
    if (r.detail) line += fmt::format(" — {}", shown_text(*r.detail));
    fmt::print("{}\n", line);
  }
}

ctl::InstallAgents install_request(const std::vector<std::string>& agents, HookAction hooks, HookAction skills,
                                   bool this_mac) {
  ctl::InstallAgents request;
  // An empty list leaves the field unset. Both uninstall verbs rely on this, passing {} to name no
  // agent in particular.
  if (!agents.empty()) request.agents = agents;
  request.hooks = hooks;
  request.skills = skills;
  request.reporter = this_mac ? protocol::Reporter::this_mac : protocol::Reporter::device;
  request.seq = 1;
  return request;
}

// Turns the count into the command's outcome: an error passes through unchanged, zero is success,
// and anything above becomes a failure. With 2 failed and "install the skill", the message is
// "could not install the skill for 2 agent(s)".
Status count_failures(Result<std::size_t> failed, std::string_view what) {
  if (!failed) return std::unexpected(std::move(failed.error()));
  if (*failed > 0) return fail("could not {} for {} agent(s)", what, *failed);
  return {};
}

}  // namespace

// The request is taken by value because it is needed again after the await: an empty text result
// is worded from its hooks and skills. The returned count is separate from the printing, so each
// verb can put its own words to the failures.
asio::awaitable<Result<std::size_t>> print_install_results(ctl::InstallAgents request, bool json) {
  using R = Result<std::size_t>;
  auto asking = daemon_request(protocol::Control(request), {"agents"});
  auto reply = co_await std::move(asking);
  if (!reply) co_return R(std::unexpected(std::move(reply.error())));
  // The daemon's own refusal is tested before the expected answer, so its message reaches the user
  // and "unexpected reply" is kept for other kinds of control.
  if (const auto* error = reply->get_if<ctl::Error>()) co_return R(fail("{}", error->message));
  const auto* installed = reply->get_if<ctl::AgentsInstalled>();
  if (!installed) co_return R(fail("unexpected reply: {}", render_control(*reply)));
  if (json)
    print_results_json(installed->results);
  else
    print_results_text(request, installed->results);
  // Counted after the output, so the result lines appear even when the command then ends in an
  // error. Skipped results do not count as failures.
  std::size_t failed = 0;
  for (const auto& r : installed->results)
    if (r.status == protocol::InstallStatus::failed) ++failed;
  co_return R(failed);
}

asio::awaitable<Status> run_agent_install(const InstallArgs& args) {
  // The two "no" flags mean leave, not remove: hooks or a skill already in place are not asked to
  // go. With both flags set the request is still sent, with leave on both sides.
  auto request = install_request(args.agent, args.no_hooks ? HookAction::leave : HookAction::install,
                                 args.no_skills ? HookAction::leave : HookAction::install, args.this_mac);
  auto printing = print_install_results(std::move(request), args.json);
  co_return count_failures(co_await std::move(printing), "install the agent integration");
}

asio::awaitable<Status> run_agent_uninstall(const AgentUninstall& args) {
  // No agent is named and both sides are removed, so an empty answer prints the line about every
  // integration.
  auto printing = print_install_results(install_request({}, HookAction::remove, HookAction::remove, false), args.json);
  co_return count_failures(co_await std::move(printing), "remove the agent integration");
}

asio::awaitable<Status> run_skill_install(const SkillInstallArgs& args) {
  // Hooks stay at leave, so this verb asks for a change to the skill alone.
  auto printing = print_install_results(
      install_request(args.agent, HookAction::leave, HookAction::install, args.this_mac), args.json);
  co_return count_failures(co_await std::move(printing), "install the skill");
}

asio::awaitable<Status> run_skill_uninstall(const SkillUninstall& args) {
  // Hooks are left alone here too, so an empty answer gets the line about the skill only.
  auto printing = print_install_results(install_request({}, HookAction::leave, HookAction::remove, false), args.json);
  co_return count_failures(co_await std::move(printing), "remove the skill");
}

}  // namespace plaxon::client
