// Reading the root's matches back: the verb's row, then each record field by
// field. The sub-verbs of tab, agent, skill, sim and server are read by their
// rows, beside their trees.
#include "client/cli/read_records.hpp"

#include <fmt/core.h>

#include "client/cli/reader.hpp"
#include "client/cli/verb_rows.hpp"

namespace plaxon::client {
namespace read {

namespace {

// Called after all the fields are read, because the reader keeps a failure instead of returning
// it. A record built from a failed read is dropped here.
template <class T>
Read<T> finish(const Reader& r, T value) {
  if (r.failure()) return std::unexpected(*r.failure());
  return value;
}

// Compares against `word_of`, so the spellings live in one place. A new shell must be added to
// this list as well as to that switch, or its word is not recognized.
std::optional<Shell> shell_of(std::string_view w) {
  for (Shell s : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh})
    if (word_of(s) == w) return s;
  return std::nullopt;
}

}  // namespace

Read<OpenArgs> open(const Matches& m) {
  Reader r(m);
  OpenArgs a{r.path("dir")};
  return finish(r, std::move(a));
}

Read<ViewArgs> view(const Matches& m) {
  Reader r(m);
  ViewArgs a{r.flag("json")};
  return finish(r, std::move(a));
}

Read<NotifyArgs> notify(const Matches& m) {
  Reader r(m);
  NotifyArgs a{r.list("words"), r.text("title"), r.output()};
  return finish(r, std::move(a));
}

Read<PairArgs> pair(const Matches& m) {
  Reader r(m);
  // Values go to fields by position, and the four flag reads share one type, so swapping two of
  // them would still compile and silently exchange their meanings.
  PairArgs a{r.flag("json"), r.flag("qr"), r.flag("rotate"), r.flag("wss_off"), r.text("url")};
  return finish(r, std::move(a));
}

Read<UpdateArgs> update(const Matches& m) {
  Reader r(m);
  UpdateArgs a{r.text("version"), r.flag("check")};
  return finish(r, std::move(a));
}

// There is nothing to read, so this reader cannot fail.
Read<StdioArgs> stdio(const Matches&) { return StdioArgs{}; }

Read<VersionArgs> version(const Matches& m) {
  Reader r(m);
  VersionArgs a{r.flag("json")};
  return finish(r, std::move(a));
}

Read<WhoamiArgs> whoami(const Matches& m) {
  Reader r(m);
  WhoamiArgs a{r.flag("json")};
  return finish(r, std::move(a));
}

Read<CompletionArgs> completion(const Matches& m) {
  Reader r(m);
  auto shell = r.text("shell");
  // A missing word and an unknown one both arrive at `required` as an empty optional.
  CompletionArgs a{r.required(shell ? shell_of(*shell) : std::nullopt, "shell")};
  return finish(r, std::move(a));
}

}  // namespace read

std::expected<Verb, std::string> parse_command_line(const Matches& root) {
  // This comes first because the parser leaves `sub` null when it stores external words, and the
  // next test would reject such a line.
  if (root.has_external) return External{root.external};
  if (!root.sub) return std::unexpected("a subcommand is required but one was not provided");
  // The parser stores the command's own name, so aliases need no handling here. The row gets the
  // sub-verb's matches, not the root's.
  for (const VerbRow& row : verb_rows())
    if (row.word == root.subcommand) return row.read(*root.sub);
  // A verb without a row becomes an external command holding just its word.
  return External{{root.subcommand}};
}

std::string_view word_of(Direction d) { return d == Direction::Down ? "down" : "right"; }

std::string_view word_of(ReportedState s) {
  switch (s) {
    case ReportedState::Working:
      return "working";
    case ReportedState::Attention:
      return "attention";
    case ReportedState::Done:
      return "done";
    case ReportedState::Idle:
      return "idle";
  }
  // Reached only by a value outside the enumerators; with no `default` in the switch, compilers
  // can warn about an unhandled one.
  return "working";
}

std::string_view word_of(Shell s) {
  switch (s) {
    case Shell::Bash:
      return "bash";
    case Shell::Elvish:
      return "elvish";
    case Shell::Fish:
      return "fish";
    case Shell::PowerShell:
      return "powershell";
    case Shell::Zsh:
      return "zsh";
  }
  return "bash";
}

}  // namespace plaxon::client
