// The bash completion script: a function that follows the sub-verb words
// typed so far to a command, then offers that command's options, sub-verbs
// and accepted words, or the accepted words of the option before the cursor.
#include <fmt/core.h>

#include "client/cli/completion.hpp"

namespace plaxon::client::completion {
namespace {

// The single spaces are what `compgen -W` splits on, so a word must not contain white space
// itself.
std::string words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

// Everything offered for a command when the word before the cursor is not an option awaiting a
// value. The help and version switches are added by hand because they are not taken from the
// node's options.
std::string option_words(const Node& n) {
  std::vector<std::string> words;
  for (const ArgDef* a : n.options) {
    if (a->short_name) words.push_back(fmt::format("-{}", a->short_name));
    words.push_back("--" + a->long_name);
  }
  words.push_back("-h");
  words.push_back("--help");
  if (n.command->version) {
    words.push_back("-V");
    words.push_back("--version");
  }
  for (const ArgDef* a : n.positionals)
    if (a->kind == ValueKind::Words) words.insert(words.end(), a->words.begin(), a->words.end());
  for (const auto& s : n.command->subcommands)
    if (!s.hidden) words.push_back(s.name);
  if (!n.command->subcommands.empty()) words.push_back("help");
  return words_of(words);
}

// One `case` arm per option that takes a value, matched against the word before the cursor. An
// option `output` with short name `o` gets the pattern `--output|-o`.
std::string value_cases(const Node& n) {
  std::string out;
  for (const ArgDef* a : n.options) {
    if (!a->takes_value()) continue;
    std::string pattern = "--" + a->long_name;
    if (a->short_name) pattern += fmt::format("|-{}", a->short_name);
    std::string reply;
    // Only the first reply passes through fmt, hence its doubled braces. Kinds other than words
    // and paths clear COMPREPLY, so no option names are offered where a value belongs.
    if (a->kind == ValueKind::Words)
      reply = fmt::format("COMPREPLY=($(compgen -W \"{}\" -- \"${{cur}}\"))", words_of(a->words));
    else if (a->kind == ValueKind::Path)
      reply = "COMPREPLY=($(compgen -f -- \"${cur}\"))";
    else
      reply = "COMPREPLY=()";
    // The `return 0` keeps the general word list that follows these arms from overwriting the
    // reply.
    out += fmt::format(
        "                {})\n                    {}\n                    return 0\n                    ;;\n", pattern,
        reply);
  }
  return out;
}

// A quote closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string single_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::string bash_script(const CommandDef& root, std::string_view program) {
  const std::string id = identifier(program);
  // The loop slice stops before COMP_CWORD, so the word being typed never changes `cmd`. The first
  // word is the program itself and sets `cmd` to the identifier, however it was typed.
  std::string out = fmt::format(
      "_{0}() {{\n"
      "    local i cur prev opts cmd\n"
      "    COMPREPLY=()\n"
      "    cur=\"${{COMP_WORDS[COMP_CWORD]}}\"\n"
      "    prev=\"\"\n"
      "    if [[ ${{COMP_CWORD}} -gt 0 ]]; then\n"
      "        prev=\"${{COMP_WORDS[COMP_CWORD-1]}}\"\n"
      "    fi\n"
      "    cmd=\"\"\n"
      "    opts=\"\"\n"
      "\n"
      "    for i in \"${{COMP_WORDS[@]:0:COMP_CWORD}}\"; do\n"
      "        if [[ -z \"${{cmd}}\" ]]; then\n"
      "            cmd=\"{0}\"\n"
      "            continue\n"
      "        fi\n"
      "        case \"${{cmd}},${{i}}\" in\n",
      id);
  // With identifier `app`, the alias `ls` of `list` gives the arm "app,ls", which sets cmd to
  // "app__list".
  for (const auto& s : steps(root))
    out += fmt::format("            \"{},{}\")\n                cmd=\"{}\"\n                ;;\n",
                       joined(id, s.from, "__"), s.word, joined(id, s.to, "__"));
  // Words that are no step, such as options and their values, leave `cmd` as it is.
  out +=
      "            *)\n"
      "                ;;\n"
      "        esac\n"
      "    done\n"
      "\n"
      "    case \"${cmd}\" in\n";
  // The labels must be joined exactly like the `cmd` values set by the steps above, or no arm
  // would match.
  for (const auto& n : nodes(root)) {
    out += fmt::format("        \"{}\")\n            opts=\"{}\"\n", joined(id, n.path, "__"), option_words(n));
    std::string cases = value_cases(n);
    if (!cases.empty()) out += "            case \"${prev}\" in\n" + cases + "            esac\n";
    out +=
        "            COMPREPLY=($(compgen -W \"${opts}\" -- \"${cur}\"))\n"
        "            return 0\n"
        "            ;;\n";
  }
  // `nosort` is requested from bash 4.4 on, keeping the order of option_words(). Function names
  // use the identifier, while the registration needs the real program name, quoted.
  out += fmt::format(
      "    esac\n"
      "}}\n"
      "\n"
      "if [[ \"${{BASH_VERSINFO[0]}}\" -eq 4 && \"${{BASH_VERSINFO[1]}}\" -ge 4 || \"${{BASH_VERSINFO[0]}}\" -gt 4 ]]; "
      "then\n"
      "    complete -F _{0} -o nosort -o bashdefault -o default {1}\n"
      "else\n"
      "    complete -F _{0} -o bashdefault -o default {1}\n"
      "fi\n",
      id, single_quoted(program));
  return out;
}

}  // namespace plaxon::client::completion
