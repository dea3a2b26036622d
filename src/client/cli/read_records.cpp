// Reading the root's matches back: the verb word in declaration order, then
// each record field by field. tab, sim and server live in their own files.
#include "client/cli/read_records.hpp"

#include <fmt/core.h>

#include "client/cli/reader.hpp"

namespace plaxon::client {
namespace read {

Read<const Matches*> subcommand_of(const Matches& m) {
  if (!m.sub) return std::unexpected("a subcommand is required but one was not provided");
  return m.sub.get();
}

std::string unrecognized(std::string_view word) { return fmt::format("the subcommand '{}' wasn't recognized", word); }

namespace {

template <class T>
Read<T> finish(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

std::optional<ReportedState> reported_state(std::string_view w) {
  if (w == "working") return ReportedState::Working;
  if (w == "attention") return ReportedState::Attention;
  if (w == "done") return ReportedState::Done;
  if (w == "idle") return ReportedState::Idle;
  return std::nullopt;
}

std::optional<Shell> shell_of(std::string_view w) {
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh})
    if (word_of(s) == w) return s;
  return std::nullopt;
}

Read<AgentArgs> agent(const Matches& m) {
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  Reader r(**sub);
  const std::string& w = m.subcommand;
  AgentVerb v;
  if (w == "report") {
    ReportArgs a;
    auto state = r.text("state");
    a.state = r.required(state ? reported_state(*state) : std::nullopt, "state");
    a.transcript = r.flag("transcript");
    a.conversation = r.text("conversation");
    a.conversation_from = r.text("conversation_from");
    a.tool_from = r.text("tool_from");
    a.prompt_title_from = r.text("prompt_title_from");
    a.reply = r.flag("reply");
    v = a;
  } else if (w == "install") {
    v = InstallArgs{r.list("agent"), r.flag("no_hooks"), r.flag("no_skills"), r.flag("this_mac"), r.flag("json")};
  } else if (w == "uninstall") {
    v = AgentUninstall{r.flag("json")};
  } else {
    return std::unexpected(unrecognized(w));
  }
  return finish(r, AgentArgs{std::move(v)});
}

Read<SkillArgs> skill(const Matches& m) {
  auto sub = subcommand_of(m);
  if (!sub) return std::unexpected(sub.error());
  Reader r(**sub);
  const std::string& w = m.subcommand;
  SkillVerb v;
  if (w == "show") v = SkillShow{r.flag("this_mac")};
  else if (w == "install") v = SkillInstallArgs{r.list("agent"), r.flag("this_mac"), r.flag("json")};
  else if (w == "uninstall") v = SkillUninstall{r.flag("json")};
  else return std::unexpected(unrecognized(w));
  return finish(r, SkillArgs{std::move(v)});
}

}  // namespace
}  // namespace read

std::expected<Verb, std::string> parse_command_line(const Matches& root) {
  using namespace read;
  if (root.has_external) return External{root.external};
  if (!root.sub) return std::unexpected("a subcommand is required but one was not provided");
  const std::string& w = root.subcommand;
  const Matches& m = *root.sub;
  Reader r(m);
  auto done = [&](Verb v) -> std::expected<Verb, std::string> {
    if (r.failure()) return std::unexpected(*r.failure());
    return v;
  };
  auto lift = [](auto result) -> std::expected<Verb, std::string> {
    if (!result) return std::unexpected(result.error());
    return Verb(std::move(*result));
  };
  if (w == "open") return done(OpenArgs{r.path("dir")});
  if (w == "view") return done(ViewArgs{r.flag("json")});
  if (w == "tab") return lift(tab(m));
  if (w == "notify") return done(NotifyArgs{r.list("words"), r.text("title"), r.output()});
  if (w == "agent") return lift(agent(m));
  if (w == "skill") return lift(skill(m));
  if (w == "sim") return lift(sim(m));
  if (w == "pair")
    return done(PairArgs{r.flag("json"), r.flag("qr"), r.flag("rotate"), r.flag("wss_off"), r.text("url")});
  if (w == "server") return lift(server(m));
  if (w == "update") return done(UpdateArgs{r.text("version"), r.flag("check")});
  if (w == "stdio") return done(StdioArgs{});
  if (w == "version") return done(VersionArgs{r.flag("json")});
  if (w == "whoami") return done(WhoamiArgs{r.flag("json")});
  if (w == "completion") {
    auto shell = r.text("shell");
    return done(CompletionArgs{r.required(shell ? shell_of(*shell) : std::nullopt, "shell")});
  }
  return External{{w}};
}

std::string_view word_of(Direction d) { return d == Direction::Down ? "down" : "right"; }

std::string_view word_of(ReportedState s) {
  switch (s) {
    case ReportedState::Working: return "working";
    case ReportedState::Attention: return "attention";
    case ReportedState::Done: return "done";
    case ReportedState::Idle: return "idle";
  }
  return "working";
}

std::string_view word_of(Shell s) {
  switch (s) {
    case Shell::Bash: return "bash";
    case Shell::Elvish: return "elvish";
    case Shell::Fish: return "fish";
    case Shell::PowerShell: return "powershell";
    case Shell::Zsh: return "zsh";
  }
  return "bash";
}

}  // namespace plaxon::client
