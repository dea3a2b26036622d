// Help rendering. No wrapping: texts keep the line breaks they were
// declared with, so the output is the same on every terminal.
#include "client/cli/help.hpp"

#include <fmt/core.h>
#include <algorithm>

namespace plaxon::client {
namespace {

constexpr std::string_view kHelpSubcommandText = "Print this message or the help of the given subcommand(s)";
// Indent of texts that stand below their option rather than beside it.
constexpr std::size_t kNextLineIndent = 10;

struct Row {
  std::string spec;
  std::string text;
};

bool shown(const ArgDef& a, bool long_help) { return !a.hidden && (long_help || !a.hide_short); }

// Ignores `hide_short`, so the usage line is the same in the short and the long help.
bool has_visible_options(const CommandDef& c) {
  return std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) { return !a.positional() && !a.hidden; });
}

// Decides whether the help row points to the other form. Hidden arguments don't count, since
// neither form would show a difference.
bool has_long_variant(const CommandDef& c) {
  if (!c.long_about.empty()) return true;
  return std::any_of(c.args.begin(), c.args.end(),
                     [](const ArgDef& a) { return !a.hidden && (!a.long_help.empty() || a.hide_short); });
}

// Both notes can appear together: "[default: a] [possible values: a, b]".
std::string value_suffix(const ArgDef& a) {
  std::string out;
  // An empty default means "not given"; showing it only confuses.
  if (a.default_value && !a.default_value->empty()) out += fmt::format("[default: {}]", *a.default_value);
  if (a.kind == ValueKind::Words) {
    std::string words;
    for (const auto& w : a.words) words += (words.empty() ? "" : ", ") + w;
    if (!out.empty()) out += ' ';
    out += fmt::format("[possible values: {}]", words);
  }
  return out;
}

// The long form falls back to the one-line help where no long text is declared; the suffix follows
// on the text's last line.
std::string arg_text(const ArgDef& a, bool long_help) {
  std::string text = long_help && !a.long_help.empty() ? a.long_help : a.help;
  std::string suffix = value_suffix(a);
  if (!suffix.empty()) text += (text.empty() ? "" : " ") + suffix;
  return text;
}

std::string positional_spec(const ArgDef& a) {
  std::string spec = a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  if (a.many) spec += "...";
  return spec;
}

// The four spaces are as wide as "-x, ", which keeps the long names aligned when some options lack
// a short name.
std::string option_spec(const ArgDef& a) {
  std::string spec = a.short_name ? fmt::format("-{}, ", a.short_name) : std::string("    ");
  spec += "--" + a.long_name;
  if (a.takes_value()) spec += fmt::format(" <{}>", a.value_name);
  return spec;
}

// Empty lines get no indent, so no trailing blanks appear.
void append_indented(std::string& out, std::string_view text, std::size_t indent) {
  std::size_t start = 0;
  // `<=` lets an empty last segment through: "a\n" with indent 2 yields "  a" and then a blank
  // line, and an empty text yields one line break.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty()) out += std::string(indent, ' ') + std::string(line);
    out += '\n';
    start = end + 1;
  }
}

// Rows as "  spec  text", the text column after the longest spec; further
// lines of a text continue under that column.
std::string column_rows(const std::vector<Row>& rows) {
  // Measured in bytes, so the columns line up for specs in ASCII.
  std::size_t width = 0;
  for (const auto& r : rows) width = std::max(width, r.spec.size());
  std::string out;
  for (const auto& r : rows) {
    out += "  " + r.spec;
    if (r.text.empty()) {
      out += '\n';
      continue;
    }
    // With a longest spec of 10, a spec of 4 gets 8 spaces and its text starts at column 14, the
    // same width + 4 used for continuation lines.
    out += std::string(width - r.spec.size() + 2, ' ');
    // Without a line break `nl` is npos, and substr then takes the whole text.
    std::size_t nl = r.text.find('\n');
    out += r.text.substr(0, nl) + '\n';
    if (nl != std::string::npos) append_indented(out, std::string_view(r.text).substr(nl + 1), width + 4);
  }
  return out;
}

// Rows with the option on its own line and the text below it, indented.
std::string next_line_rows(const std::vector<Row>& rows) {
  std::string out;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Blank lines go between rows only; the spacing after the last one is left to the caller.
    if (i) out += '\n';
    out += "  " + rows[i].spec + '\n';
    if (!rows[i].text.empty()) append_indented(out, rows[i].text, kNextLineIndent);
  }
  return out;
}

// The help row is always added, so the options section is never empty.
std::vector<Row> option_rows(const CommandDef& c, bool long_help) {
  std::vector<Row> rows;
  for (const auto& a : c.args)
    if (!a.positional() && shown(a, long_help)) rows.push_back({option_spec(a), arg_text(a, long_help)});
  std::string help_text = "Print help";
  if (has_long_variant(c)) help_text += long_help ? " (see a summary with '-h')" : " (see more with '--help')";
  rows.push_back({"-h, --help", help_text});
  if (c.version) rows.push_back({"-V, --version", "Print version"});
  return rows;
}

std::vector<Row> positional_rows(const CommandDef& c, bool long_help) {
  std::vector<Row> rows;
  for (const auto& a : c.args)
    if (a.positional() && shown(a, long_help)) rows.push_back({positional_spec(a), arg_text(a, long_help)});
  return rows;
}

std::vector<Row> command_rows(const CommandDef& c) {
  std::vector<Row> rows;
  for (const auto& s : c.subcommands) {
    if (s.hidden) continue;
    std::string text = s.about;
    std::string aliases;
    // Only visible aliases are shown, although the parser's lookup and the completion scripts know
    // the others as well.
    for (const auto& al : s.aliases)
      if (al.visible) aliases += (aliases.empty() ? "" : ", ") + al.name;
    if (!aliases.empty()) text += fmt::format(" [aliases: {}]", aliases);
    rows.push_back({s.name, text});
  }
  // Added for each caller, so this must run only for commands that have sub-verbs.
  rows.push_back({"help", std::string(kHelpSubcommandText)});
  return rows;
}

// One argument with a long text switches the whole long help to the layout with texts below. An
// argument that is merely left out of the short help does not.
bool uses_next_line(const CommandDef& c, bool long_help) {
  if (!long_help) return false;
  return std::any_of(c.args.begin(), c.args.end(), [](const ArgDef& a) { return !a.hidden && !a.long_help.empty(); });
}

std::string arg_section(const std::vector<Row>& rows, bool next_line) {
  return next_line ? next_line_rows(rows) : column_rows(rows);
}

// Used when the command declares help groups: these replace the generated command and argument
// lists, while the options are still rendered from the definitions.
std::string root_help(const CommandDef& c, std::string_view bin, bool long_help) {
  std::string out = c.about + '\n';
  out += fmt::format("Usage: {}\n\n", render_usage(c, bin));
  for (const auto& group : c.help_groups) {
    out += group.title + '\n';
    for (const auto& row : group.rows) {
      std::string entry = row.entry;
      // Pads to the group's column; the maximum keeps resize() from cutting an entry that is
      // longer.
      entry.resize(std::max(group.column, entry.size()), ' ');
      out += fmt::format("  {}{}\n", entry, row.text);
    }
    out += '\n';
  }
  out += "Options:\n" + arg_section(option_rows(c, long_help), uses_next_line(c, long_help));
  if (!c.after_help.empty()) out += '\n' + c.after_help + '\n';
  return out;
}

}  // namespace

// Names an argument on its own. Positional values get angle brackets even when optional, unlike in
// positional_spec(), which uses square ones for those.
std::string arg_display(const ArgDef& a) {
  if (a.positional()) return fmt::format("<{}>{}", a.value_name, a.many ? "..." : "");
  if (a.takes_value()) return fmt::format("--{} <{}>", a.long_name, a.value_name);
  return "--" + a.long_name;
}

std::string render_usage(const CommandDef& c, std::string_view bin) {
  std::string usage(bin);
  if (has_visible_options(c)) usage += " [OPTIONS]";
  // The value after `--` is held back so that it follows the other positional values wherever it
  // was declared.
  const ArgDef* last = nullptr;
  for (const auto& a : c.args) {
    if (!a.positional() || a.hidden) continue;
    if (a.last) {
      last = &a;
      continue;
    }
    usage += ' ' + positional_spec(a);
  }
  if (last) usage += fmt::format(" [-- <{}>...]", last->value_name);
  // A command that accepts external words shows the placeholder even without declared sub-verbs.
  if (!c.subcommands.empty() || c.external) usage += c.subcommand_required ? " <COMMAND>" : " [COMMAND]";
  return usage;
}

std::string render_help(const CommandDef& c, std::string_view bin, bool long_help) {
  if (!c.help_groups.empty()) return root_help(c, bin, long_help);
  std::vector<std::string> sections;
  const std::string& about = long_help && !c.long_about.empty() ? c.long_about : c.about;
  if (!about.empty()) sections.push_back(about + '\n');
  sections.push_back(fmt::format("Usage: {}\n", render_usage(c, bin)));
  // If all sub-verbs are hidden, the section still appears and lists just `help`.
  if (c.has_visible_subcommands() || !c.subcommands.empty())
    sections.push_back("Commands:\n" + column_rows(command_rows(c)));
  // Decided once for both sections, so arguments and options share a layout even if only one of
  // them has long texts.
  bool next_line = uses_next_line(c, long_help);
  auto positionals = positional_rows(c, long_help);
  if (!positionals.empty()) sections.push_back("Arguments:\n" + arg_section(positionals, next_line));
  sections.push_back("Options:\n" + arg_section(option_rows(c, long_help), next_line));
  if (!c.after_help.empty()) sections.push_back(c.after_help + '\n');
  std::string out;
  // Each section already ends in a line break, so one more between them makes exactly one blank
  // line, with none before the first.
  for (std::size_t i = 0; i < sections.size(); ++i) out += (i ? "\n" : "") + sections[i];
  return out;
}

}  // namespace plaxon::client
