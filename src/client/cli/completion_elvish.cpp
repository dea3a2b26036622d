// The elvish completion script: a map of sub-verb steps to follow the words
// typed so far, and a map from each command path to its candidates.
#include <fmt/core.h>

#include "client/cli/completion.hpp"

namespace plaxon::client::completion {
namespace {

// Elvish writes a quote inside single quotes twice, so it's becomes 'it''s'. Line breaks turn into
// spaces to keep each candidate on one line.
std::string elvish_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// Without a description the text is shown in its place.
std::string cand(std::string_view text, std::string_view desc) {
  return fmt::format("            cand {} {}\n", elvish_quoted(text), elvish_quoted(desc.empty() ? text : desc));
}

}  // namespace

std::string elvish_script(const CommandDef& root, std::string_view program) {
  const std::string id = identifier(program);
  // Doubled braces are fmt escapes and reach the script as single ones. The completer is
  // registered under the real program name; the command paths below start with the identifier
  // instead.
  std::string out = fmt::format(
      "use builtin;\n"
      "use str;\n"
      "\n"
      "set edit:completion:arg-completer[{}] = {{|@words|\n"
      "    fn cand {{|text desc|\n"
      "        edit:complex-candidate $text &display=$text' '$desc\n"
      "    }}\n"
      "    var steps = [\n",
      elvish_quoted(program));
  // With identifier `app`, the alias `ls` of `list` becomes &'app;ls'='app;list'.
  for (const auto& s : steps(root))
    out += fmt::format("        &{}={}\n", elvish_quoted(joined(id, s.from, ";") + ";" + s.word),
                       elvish_quoted(joined(id, s.to, ";")));
  // The slice 1..-1 leaves out the program and the last word, which is still being typed. A word
  // without a matching step, such as an option, leaves `$command` unchanged.
  out += fmt::format(
      "    ]\n"
      "    var command = {}\n"
      "    for word $words[1..-1] {{\n"
      "        var key = $command';'$word\n"
      "        if (has-key $steps $key) {{\n"
      "            set command = $steps[$key]\n"
      "        }}\n"
      "    }}\n"
      "    var completions = [\n",
      elvish_quoted(id));
  // Each map value is a code block, so building the map emits nothing; only the block picked at
  // the end runs. Its key must be joined with the same separator as the step targets.
  for (const auto& n : nodes(root)) {
    out += fmt::format("        &{}= {{\n", elvish_quoted(joined(id, n.path, ";")));
    for (const ArgDef* a : n.options) {
      if (a->short_name) out += cand(fmt::format("-{}", a->short_name), a->help);
      out += cand("--" + a->long_name, a->help);
    }
    out += cand("-h", "Print help") + cand("--help", "Print help");
    if (n.command->version) out += cand("-V", "Print version") + cand("--version", "Print version");
    // Accepted words have no help of their own, so the name of the value describes them.
    for (const ArgDef* a : n.positionals)
      if (a->kind == ValueKind::Words)
        for (const auto& w : a->words) out += cand(w, a->value_name);
    for (const auto& s : n.command->subcommands)
      if (!s.hidden) out += cand(s.name, s.about);
    if (!n.command->subcommands.empty())
      out += cand("help", "Print this message or the help of the given subcommand(s)");
    out += "        }\n";
  }
  out +=
      "    ]\n"
      "    $completions[$command]\n"
      "}\n";
  return out;
}

}  // namespace plaxon::client::completion
