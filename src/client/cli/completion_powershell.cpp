// The PowerShell completion script: an argument completer that follows the
// sub-verb words before the cursor and offers the command's candidates.
#include <fmt/core.h>

#include "client/cli/completion.hpp"

namespace plaxon::client::completion {
namespace {

// PowerShell writes a quote inside single quotes twice: it's becomes 'it''s'.
std::string ps_quoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c == '\n' ? ' ' : c;
  }
  return out + "'";
}

// The text serves as both the inserted and the listed text. The last argument is the tooltip,
// which CompletionResult refuses when empty, hence the fallback to the text.
std::string result(std::string_view text, std::string_view kind, std::string_view desc) {
  return fmt::format("            [CompletionResult]::new({0}, {0}, [CompletionResultType]::{1}, {2})\n",
                     ps_quoted(text), kind, ps_quoted(desc.empty() ? text : desc));
}

}  // namespace

std::string powershell_script(const CommandDef& root, std::string_view program) {
  const std::string id = identifier(program);
  // PowerShell accepts `using` statements only ahead of other statements, so they have to open the
  // script. `-Native` makes the block receive the three parameters declared here.
  std::string out = fmt::format(
      "using namespace System.Management.Automation\n"
      "using namespace System.Management.Automation.Language\n"
      "\n"
      "Register-ArgumentCompleter -Native -CommandName {} -ScriptBlock {{\n"
      "    param($wordToComplete, $commandAst, $cursorPosition)\n"
      "\n"
      "    $steps = @{{\n",
      ps_quoted(program));
  // With identifier `app`, the alias `ls` of `list` gives 'app;ls' = 'app;list'. A hash literal
  // rejects duplicate keys, so siblings must not share a name or alias.
  for (const auto& s : steps(root))
    out += fmt::format("        {} = {}\n", ps_quoted(joined(id, s.from, ";") + ";" + s.word),
                       ps_quoted(joined(id, s.to, ";")));
  // The loop starts after the program name and stops at elements that begin at or after the
  // cursor. The last element is also left out when the cursor still touches it, because it is the
  // word being completed. Quoted strings, variables and parameters are not bare words and cannot
  // select a sub-verb.
  out += fmt::format(
      "    }}\n"
      "    $commandElements = $commandAst.CommandElements\n"
      "    $command = {}\n"
      "    for ($i = 1; $i -lt $commandElements.Count; $i++) {{\n"
      "        $element = $commandElements[$i]\n"
      "        if ($element.Extent.StartOffset -ge $cursorPosition) {{ break }}\n"
      "        if ($i -eq $commandElements.Count - 1 -and $element.Extent.EndOffset -ge $cursorPosition) {{ break }}\n"
      "        if ($element -isnot [StringConstantExpressionAst] -or\n"
      "            $element.StringConstantType -ne [StringConstantType]::BareWord) {{ continue }}\n"
      "        $key = $command + ';' + $element.Value\n"
      "        if ($steps.ContainsKey($key)) {{ $command = $steps[$key] }}\n"
      "    }}\n"
      "\n"
      "    $completions = @(switch ($command) {{\n",
      ps_quoted(id));
  // One `switch` arm per command, its label joined like the step targets. The surrounding @( )
  // keeps the result an array even when it holds one candidate or none.
  for (const auto& n : nodes(root)) {
    out += fmt::format("        {} {{\n", ps_quoted(joined(id, n.path, ";")));
    for (const ArgDef* a : n.options) {
      if (a->short_name) out += result(fmt::format("-{}", a->short_name), "ParameterName", a->help);
      out += result("--" + a->long_name, "ParameterName", a->help);
    }
    out += result("-h", "ParameterName", "Print help") + result("--help", "ParameterName", "Print help");
    if (n.command->version)
      out += result("-V", "ParameterName", "Print version") + result("--version", "ParameterName", "Print version");
    // Words of a positional value carry no help, so the value's name becomes their tooltip.
    for (const ArgDef* a : n.positionals)
      if (a->kind == ValueKind::Words)
        for (const auto& w : a->words) out += result(w, "ParameterValue", a->value_name);
    for (const auto& s : n.command->subcommands)
      if (!s.hidden) out += result(s.name, "ParameterValue", s.about);
    if (!n.command->subcommands.empty())
      out += result("help", "ParameterValue", "Print this message or the help of the given subcommand(s)");
    // `break` ends the `switch` once the arm for the current path has run.
    out += "            break\n        }\n";
  }
  // The arms list every candidate of the command; the prefix filter for the typed word comes only
  // here, followed by sorting on the listed text.
  out +=
      "    })\n"
      "\n"
      "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n"
      "        Sort-Object -Property ListItemText\n"
      "}\n";
  return out;
}

}  // namespace plaxon::client::completion
