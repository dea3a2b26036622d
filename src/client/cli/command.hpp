// The client's command line as data: command definitions with their
// options, positional values, sub-verbs, aliases and help texts. The parser
// (parser.hpp), the help renderer (help.hpp) and the completion generators
// (completion.hpp) all walk the same tree; the tree itself is built in the
// tree_*.cpp files.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace plaxon::client {

/// How a value is checked while the line is parsed.
enum class ValueKind {
  Flag,    // no value
  Text,    // valid UTF-8
  Path,    // any bytes
  Words,   // one of `words`, case-sensitive
  UInt64,  // digits, optional leading '+'
  UInt32,
  Number,  // 64-bit float: digits, fraction, exponent, inf, nan
  Millis,  // digits only, fits u64
  Ratio,   // "0." followed by digits
};

struct ArgDef {
  std::string id;         // field identifier of the record
  std::string long_name;  // without "--"; empty for a positional value
  char short_name = 0;
  std::string value_name;  // shown as <VALUE>
  ValueKind kind = ValueKind::Flag;
  std::vector<std::string> words;  // accepted words of ValueKind::Words
  std::string help;                // one-line help (-h)
  std::string long_help;           // --help; empty: the one-line help
  std::optional<std::string> default_value;
  std::vector<std::string> requires_ids;
  std::vector<std::string> conflicts_ids;
  bool required = false;
  bool repeatable = false;    // an option that may be given more than once
  bool many = false;          // a positional value taking every remaining word
  bool last = false;          // a positional value taken only after "--"
  bool hyphen_value = false;  // the option's value may begin with '-'
  bool global = false;        // also accepted among the words of sub-verbs
  bool hidden = false;        // in no help at all
  bool hide_short = false;    // only in the long help

  bool positional() const { return long_name.empty() && short_name == 0; }
  bool takes_value() const { return kind != ValueKind::Flag; }

  ArgDef& with_short(char c) {
    short_name = c;
    return *this;
  }
  ArgDef& with_words(std::vector<std::string> w) {
    kind = ValueKind::Words;
    words = std::move(w);
    return *this;
  }
  ArgDef& with_long_help(std::string text) {
    long_help = std::move(text);
    return *this;
  }
  ArgDef& with_default(std::string value) {
    default_value = std::move(value);
    return *this;
  }
  ArgDef& requires_arg(std::string other) {
    requires_ids.push_back(std::move(other));
    return *this;
  }
  ArgDef& conflicts_with(std::string other) {
    conflicts_ids.push_back(std::move(other));
    return *this;
  }
  ArgDef& make_required() {
    required = true;
    return *this;
  }
  ArgDef& make_repeatable() {
    repeatable = true;
    return *this;
  }
  ArgDef& make_many() {
    many = true;
    return *this;
  }
  ArgDef& make_last() {
    last = true;
    many = true;
    return *this;
  }
  ArgDef& allow_hyphen_value() {
    hyphen_value = true;
    return *this;
  }
  ArgDef& make_global() {
    global = true;
    return *this;
  }
  ArgDef& make_hidden() {
    hidden = true;
    return *this;
  }
  ArgDef& hide_from_short_help() {
    hide_short = true;
    return *this;
  }
};

/// A flag `--long_name`.
ArgDef flag(std::string id, std::string long_name, std::string help);
/// An option `--long_name <VALUE>` of the given kind.
ArgDef option(std::string id, std::string long_name, std::string value_name, ValueKind kind, std::string help);
/// A positional value.
ArgDef positional(std::string id, std::string value_name, ValueKind kind, std::string help = {});

struct Alias {
  std::string name;
  bool visible = false;
};

/// One row of the root's hand-made help layout.
struct HelpRow {
  std::string entry;
  std::string text;
};
struct HelpGroup {
  std::string title;
  std::size_t column = 12;
  std::vector<HelpRow> rows;
};

struct CommandDef {
  std::string name;
  std::string about;
  std::string long_about;  // empty: the about line
  std::string after_help;
  std::vector<ArgDef> args;
  std::vector<CommandDef> subcommands;
  std::vector<Alias> aliases;
  std::optional<std::string> version;  // root only: makes -V/--version exist
  std::vector<HelpGroup> help_groups;  // non-empty: the root's template
  bool hidden = false;
  bool subcommand_required = false;
  bool help_when_empty = false;
  bool external = false;  // a first word naming no sub-verb is kept as text

  CommandDef() = default;
  explicit CommandDef(std::string word) : name(std::move(word)) {}

  CommandDef& set_about(std::string text) {
    about = std::move(text);
    return *this;
  }
  CommandDef& set_long_about(std::string text) {
    long_about = std::move(text);
    return *this;
  }
  CommandDef& set_after_help(std::string text) {
    after_help = std::move(text);
    return *this;
  }
  CommandDef& arg(ArgDef a) {
    args.push_back(std::move(a));
    return *this;
  }
  CommandDef& sub(CommandDef c) {
    subcommands.push_back(std::move(c));
    return *this;
  }
  CommandDef& alias(std::string word, bool visible) {
    aliases.push_back({std::move(word), visible});
    return *this;
  }
  CommandDef& make_hidden() {
    hidden = true;
    return *this;
  }
  /// A sub-verb is required, and the command alone prints its help.
  CommandDef& require_subcommand() {
    subcommand_required = help_when_empty = true;
    return *this;
  }

  const ArgDef* find_arg(std::string_view id) const;
  /// The sub-verb named by `word` or one of its aliases.
  const CommandDef* find_subcommand(std::string_view word) const;
  bool has_visible_subcommands() const;
};

/// "Examples:" followed by each line indented by two spaces.
std::string examples(std::initializer_list<std::string_view> lines);

}  // namespace plaxon::client
