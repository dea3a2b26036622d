// The zsh completion script: one `_arguments` call per command, nested by
// sub-verb through `->state` branches, and a `_describe` list of the
// sub-verbs of every command that has them.
#include <fmt/core.h>

#include "client/cli/completion.hpp"

namespace plaxon::client::completion {
namespace {

// Text for a single-quoted `_arguments` spec: brackets and colons escaped.
std::string spec_text(std::string_view s) {
  // Backslashes are doubled because _arguments reads the spec again after the shell has removed
  // the quotes.
  std::string out;
  for (char c : s) {
    switch (c) {
      // A quote has to leave the single-quoted string, appear escaped and reopen it.
      case '\'':
        out += "'\\''";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '[':
        out += "\\[";
        break;
      case ']':
        out += "\\]";
        break;
      case ':':
        out += "\\:";
        break;
      case '\n':
        out += ' ';
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The completion part of a spec: a list such as (json text) for fixed words, file names for paths,
// and zsh's default completion for the rest.
std::string action(const ArgDef& a) {
  if (a.kind == ValueKind::Words) {
    std::string words;
    for (const auto& w : a.words) words += (words.empty() ? "" : " ") + spec_text(w);
    return "(" + words + ")";
  }
  return a.kind == ValueKind::Path ? "_files" : "_default";
}

// Each spec ends in a backslash, so the caller must append something that finishes the command
// line. A repeatable path option `output` with short name `o`, value FILE and help Out gives
// '*-o+[Out]:FILE:_files' and '*--output=[Out]:FILE:_files'.
std::string option_specs(const Node& n) {
  std::string out;
  for (const ArgDef* a : n.options) {
    std::string rep = a->repeatable ? "*" : "";
    std::string help = spec_text(a->help);
    std::string value = a->takes_value() ? fmt::format(":{}:{}", spec_text(a->value_name), action(*a)) : "";
    // `+` lets the value follow the short name directly or as the next word; `=` does the same for
    // the long name with an equals sign.
    if (a->short_name)
      out += fmt::format("'{}-{}{}[{}]{}' \\\n", rep, a->short_name, a->takes_value() ? "+" : "", help, value);
    out += fmt::format("'{}--{}{}[{}]{}' \\\n", rep, a->long_name, a->takes_value() ? "=" : "", help, value);
  }
  out += "'-h[Print help]' \\\n'--help[Print help]' \\\n";
  if (n.command->version) out += "'-V[Print version]' \\\n'--version[Print version]' \\\n";
  for (const ArgDef* a : n.positionals) {
    // One colon marks a required value, two an optional one, and `*::` takes all remaining words;
    // `many` is tested first and so wins over `required`.
    std::string colons = a->many ? "*::" : a->required ? ":" : "::";
    std::string help = a->help.empty() ? "" : " -- " + spec_text(a->help);
    out += fmt::format("'{}{}{}:{}' \\\n", colons, a->id, help, action(*a));
  }
  return out;
}

// Both the call in emit_command() and the definition in emit_command_lists() get their name here,
// so they cannot drift apart. Path {"log-in"} under `app` gives _app__log_in_commands.
std::string functions_name(std::string_view id, const std::vector<std::string>& path) {
  std::string name = "_" + joined(id, path, "__") + "_commands";
  for (char& c : name)
    if (c == '-') c = '_';
  return name;
}

// Recursive: writes the command's _arguments call and, inside the branch for its state, the code
// of each direct child. A command without sub-verbs ends after the call.
void emit_command(const Node& n, const std::vector<Node>& all, std::string_view id, std::string& out) {
  const std::string state = joined(id, n.path, "-");
  out += "_arguments \"${_arguments_options[@]}\" : \\\n" + option_specs(n);
  if (n.command->subcommands.empty()) {
    out += "&& ret=0\n";
    return;
  }
  // The first spec completes the sub-verb through the list function; the second hands the
  // remaining words to the state handled below.
  out += fmt::format("\":: :{}\" \\\n\"*::: :->{}\" \\\n&& ret=0\n", functions_name(id, n.path), state);
  // `*:::` has cut `words` down to what follows the sub-verb, so the sub-verb is put back in front
  // and CURRENT moves up by one to keep pointing at the same word.
  out += fmt::format(
      "\n    case $state in\n    ({0})\n"
      "        words=($line[1] \"${{words[@]}}\")\n"
      "        (( CURRENT += 1 ))\n"
      "        curcontext=\"${{curcontext%:*:*}}:{0}-command-$line[1]:\"\n"
      "        case $line[1] in\n",
      state);
  // A direct child has a path exactly one word longer that starts with this command's path; {"a",
  // "b"} belongs to {"a"} but not to {}.
  for (const auto& child : all) {
    if (child.path.size() != n.path.size() + 1 || !std::equal(n.path.begin(), n.path.end(), child.path.begin()))
      continue;
    std::string pattern = child.command->name;
    for (const auto& al : child.command->aliases) pattern += "|" + al.name;
    out += fmt::format("            ({})\n", pattern);
    emit_command(child, all, id, out);
    out += ";;\n";
  }
  out += "        esac\n    ;;\nesac\n";
}

// The `$+functions` test keeps a list function that the user has already defined.
void emit_command_lists(const std::vector<Node>& all, std::string_view id, std::string_view program, std::string& out) {
  for (const auto& n : all) {
    if (n.command->subcommands.empty()) continue;
    std::string fn = functions_name(id, n.path);
    out += fmt::format("(( $+functions[{0}] )) ||\n{0}() {{\n    local commands; commands=(\n", fn);
    for (const auto& s : n.command->subcommands)
      if (!s.hidden) out += fmt::format("'{}:{}' \\\n", spec_text(s.name), spec_text(s.about));
    out += "'help:Print this message or the help of the given subcommand(s)' \\\n";
    out += fmt::format("    )\n    _describe -t commands '{} commands' commands \"$@\"\n}}\n\n",
                       spec_text(joined(program, n.path, " ")));
  }
}

}  // namespace

std::string zsh_script(const CommandDef& root, std::string_view program) {
  const std::string id = identifier(program);
  auto all = nodes(root);
  // `#compdef` must be the first line for compinit to recognise the file. The function opened here
  // is closed only after the nested commands have been written.
  std::string out = fmt::format(
      "#compdef {1}\n"
      "\n"
      "autoload -U is-at-least\n"
      "\n"
      "_{0}() {{\n"
      "    typeset -A opt_args\n"
      "    typeset -a _arguments_options\n"
      "    local ret=1\n"
      "\n"
      "    if is-at-least 5.2; then\n"
      "        _arguments_options=(-s -S -C)\n"
      "    else\n"
      "        _arguments_options=(-s -C)\n"
      "    fi\n"
      "\n"
      "    local context curcontext=\"$curcontext\" state line\n",
      id, program);
  // nodes() puts the root first, so the recursion starts from there and reaches the rest.
  emit_command(all.front(), all, id, out);
  out += "}\n\n";
  emit_command_lists(all, id, program, out);
  // When zsh autoloads the file, the code already runs inside the function of that name and must
  // call it for this first completion; when sourced, it registers the function instead.
  out += fmt::format(
      "if [ \"$funcstack[1]\" = \"_{0}\" ]; then\n"
      "    _{0} \"$@\"\n"
      "else\n"
      "    compdef _{0} {1}\n"
      "fi\n",
      id, program);
  return out;
}

}  // namespace plaxon::client::completion
