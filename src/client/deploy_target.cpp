// Deploy targets: one function per operation, choosing this machine's or
// the remote form.
#include "client/deploy_target.hpp"
#include "base/text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/capture.hpp"
#include "client/remote_words.hpp"
#include "client/self_path.hpp"
#include "client/server_records.hpp"
#include "client/text.hpp"
#include "paths/paths.hpp"

namespace plaxon::client {

std::string DeployTarget::label() const { return host ? *host : std::string("this machine"); }

Result<SshOutput> run_sh(const std::string& script) {
  auto run = capture_command({"sh", "-c", script});
  if (!run) return fail(std::move(run.error()).context("running sh"));
  // A run that reports no exit code counts as status 1, so it can't be mistaken for success.
  const int code = run->status && run->status->code ? *run->status->code : 1;
  return SshOutput{utf8::lossy(run->out), utf8::lossy(run->err), code};
}

Result<SshOutput> run_on(const DeployTarget& target, const std::string& script) {
  return target.host ? run_ssh(*target.host, script) : run_sh(script);
}

std::string local_client_command(const paths::Environment& env) {
  const auto self = executable_path();
  // Without a known executable path the bare name is used, leaving the lookup to the shell's PATH.
  std::string command = self ? shell_quote(utf8::lossy(self->string())) : std::string("plaxon");
  // Comparing the channel with its lossy conversion detects invalid UTF-8; such a value is
  // skipped, since the converted text would name a different channel. The assignment prefix
  // applies to this one command only.
  if (auto channel = env.get("PLAXON_CHANNEL"); channel && !channel->empty() && utf8::lossy(*channel) == *channel)
    command = fmt::format("PLAXON_SESSION_CHANNEL={} {}", shell_quote(*channel), command);
  return command;
}

std::string local_daemon_command() {
  auto daemon = locate_daemon_binary();
  return daemon ? shell_quote(utf8::lossy(daemon->string())) : std::string("plaxond");
}

std::string client_command(const DeployTarget& target) {
  return target.host ? remote_client_invocation() : local_client_command();
}

std::string daemon_command(const DeployTarget& target) {
  return target.host ? remote_daemon_path() : local_daemon_command();
}

std::string previous_binary(const DeployTarget& target) {
  // The suffix matches the name the install line moves a replaced daemon to, and is added before
  // quoting so that the whole path is quoted together.
  if (target.host) return quote_remote_path(remote_daemon_path() + ".prev");
  if (auto dir = paths::state_dir()) return shell_quote(utf8::lossy((*dir / "plaxond.prev").string()));
  return local_daemon_command() + ".prev";
}

// Exit status 0 means the output has to parse as a status, and a parse failure is returned as an
// error. Otherwise the error text decides between a missing binary, one too old or different to
// know the command, and a real failure that quotes the last line.
Result<StatusProbe> classify_probe(std::string_view label, const SshOutput& answer) {
  if (answer.code == 0) {
    PLAXON_TRY_ASSIGN(auto status, read_node_status(trim_ascii(answer.out)));
    return StatusProbe{std::move(status)};
  }
  std::string lower = answer.err;
  // Only ASCII letters are lowered, which makes the word tests below independent of case and
  // locale.
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  const auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (answer.code == 127 || has("no such file") || has("not found")) return StatusProbe{NotInstalled{}};
  // Both the usage status 2 and a matching phrase are required, so another failure that happens to
  // exit with 2 is still reported as an error.
  if (answer.code == 2 && (has("unrecognized subcommand") || has("unexpected argument")))
    return StatusProbe{Unsupported{}};
  return fail("plaxond on {} could not report its status: {}", label, last_output_line(answer.err));
}

Result<StatusProbe> probe_status(const DeployTarget& target) {
  // The client is asked first, and the daemon binary only if that fails, so the final exit status
  // is then the daemon's. The client's error output is discarded, which keeps its complaints out
  // of the text that classify_probe searches.
  const auto script = fmt::format("{} server status --json 2>/dev/null || {} status --json", client_command(target),
                                  daemon_command(target));
  PLAXON_TRY_ASSIGN(const auto answer, run_on(target, script));
  return classify_probe(target.label(), answer);
}

}  // namespace plaxon::client
