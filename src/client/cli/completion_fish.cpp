// The fish completion script: a helper that follows the sub-verb words typed
// so far to a command path, and one `complete` line per option, sub-verb and
// accepted word, each guarded by that path.
#include <fmt/core.h>

#include "client/cli/completion.hpp"

namespace plaxon::client::completion {
namespace {

// Inside fish's single quotes the backslash and the quote need a backslash: it's becomes 'it\'s'.
// Line breaks become spaces, since each `complete` command has to stay on one line.
std::string fish_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// Fish splits the argument of `-a` at white space, so one string carries all the words of an
// option.
std::string fish_words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

std::string fish_script(const CommandDef& root, std::string_view program) {
  const std::string id = identifier(program);
  // `commandline -opc` yields the tokens before the cursor without the one being typed, and
  // [2..-1] drops the program name. The path starts as the identifier.
  std::string out = fmt::format(
      "function __fish_{0}_path\n"
      "    set -l path {0}\n"
      "    for word in (commandline -opc)[2..-1]\n"
      "        switch \"$path;$word\"\n",
      id);
  // With identifier `app`, the alias `ls` of `list` turns 'app;ls' into the path 'app;list'; other
  // words match no case and change nothing.
  for (const auto& s : steps(root))
    out += fmt::format("            case {}\n                set path {}\n",
                       fish_quoted(joined(id, s.from, ";") + ";" + s.word), fish_quoted(joined(id, s.to, ";")));
  // The second function is the test the guards below call; it compares the current path with its
  // argument as a whole, so a parent's candidates are not offered under its sub-verbs.
  out += fmt::format(
      "        end\n"
      "    end\n"
      "    echo $path\n"
      "end\n"
      "\n"
      "function __fish_{0}_at\n"
      "    test (__fish_{0}_path) = $argv[1]\n"
      "end\n"
      "\n",
      id);
  const std::string prog = fish_quoted(program);
  for (const auto& n : nodes(root)) {
    // Fish evaluates the condition as code, so the path needs its inner quotes: in -n
    // "__fish_app_at 'app;list'" a bare semicolon would end the command.
    std::string guard = fmt::format("-n \"__fish_{}_at {}\"", id, fish_quoted(joined(id, n.path, ";")));
    for (const ArgDef* a : n.options) {
      std::string line = fmt::format("complete -c {} {}", prog, guard);
      if (a->short_name) line += fmt::format(" -s {}", a->short_name);
      line += " -l " + a->long_name;
      if (!a->help.empty()) line += " -d " + fish_quoted(a->help);
      // `-r` makes the option demand a value. Words add `-f` to keep file names out, paths add
      // `-F` to force them in, and other kinds leave file completion at its default.
      if (a->kind == ValueKind::Words)
        line += " -r -f -a " + fish_quoted(fish_words_of(a->words));
      else if (a->kind == ValueKind::Path)
        line += " -r -F";
      else if (a->takes_value())
        line += " -r";
      out += line + "\n";
    }
    out += fmt::format("complete -c {} {} -s h -l help -d 'Print help'\n", prog, guard);
    if (n.command->version) out += fmt::format("complete -c {} {} -s V -l version -d 'Print version'\n", prog, guard);
    // Positional words have no option to hang on, so they are offered as plain arguments, again
    // without file names.
    for (const ArgDef* a : n.positionals)
      if (a->kind == ValueKind::Words)
        out += fmt::format("complete -c {} {} -f -a {}\n", prog, guard, fish_quoted(fish_words_of(a->words)));
    for (const auto& s : n.command->subcommands)
      if (!s.hidden)
        out +=
            fmt::format("complete -c {} {} -f -a {} -d {}\n", prog, guard, fish_quoted(s.name), fish_quoted(s.about));
    if (!n.command->subcommands.empty())
      out += fmt::format(
          "complete -c {} {} -f -a help -d 'Print this message or the help of the given subcommand(s)'\n", prog, guard);
  }
  return out;
}

}  // namespace plaxon::client::completion
