/*
 * Builds argument definitions and looks up entries of the command tree by id or word; the lookups
 * return pointers into the tree's own vectors, so adding to such a vector later can leave them
 * dangling.
 */
#include "client/cli/command.hpp"

namespace plaxon::client {

ArgDef flag(std::string id, std::string long_name, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.kind = ValueKind::Flag;
  a.help = std::move(help);
  return a;
}

// Starts as a flag and then overwrites `kind`, the field takes_value() goes by.
ArgDef option(std::string id, std::string long_name, std::string value_name, ValueKind kind, std::string help) {
  ArgDef a = flag(std::move(id), std::move(long_name), std::move(help));
  a.value_name = std::move(value_name);
  a.kind = kind;
  return a;
}

// Leaves `long_name` empty and `short_name` zero, which is how positional() recognises it.
ArgDef positional(std::string id, std::string value_name, ValueKind kind, std::string help) {
  ArgDef a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.kind = kind;
  a.help = std::move(help);
  return a;
}

const ArgDef* CommandDef::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

// Hidden sub-verbs and invisible aliases match too; null means no match.
const CommandDef* CommandDef::find_subcommand(std::string_view word) const {
  for (const auto& s : subcommands) {
    if (s.name == word) return &s;
    for (const auto& al : s.aliases)
      if (al.name == word) return &s;
  }
  return nullptr;
}

bool CommandDef::has_visible_subcommands() const {
  for (const auto& s : subcommands)
    if (!s.hidden) return true;
  return false;
}

std::string examples(std::initializer_list<std::string_view> lines) {
  std::string out = "Examples:";
  for (auto line : lines) {
    out += "\n  ";
    out += line;
  }
  return out;
}

}  // namespace plaxon::client
