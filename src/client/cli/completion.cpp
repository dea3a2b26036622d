/*
 * Flattens the command tree into two lists the shell generators share: nodes() tells what each
 * command offers, steps() how a typed word leads from one command to the next. Both walks skip
 * hidden sub-verbs with everything below them and spell paths with main names, so the paths of the
 * two lists agree. Nodes hold pointers into the tree, so `root` must outlive them.
 */
#include "client/cli/completion.hpp"

#include <cctype>

namespace plaxon::client {
namespace completion {
namespace {

void walk(const CommandDef& c, std::vector<std::string> path, std::vector<const ArgDef*> inherited,
          std::vector<Node>& out) {
  Node node{&c, path, inherited, {}};
  for (const auto& a : c.args) {
    if (a.hidden) continue;
    if (a.positional())
      node.positionals.push_back(&a);
    else
      node.options.push_back(&a);
  }
  // Runs after the node copied `inherited`, so a command's own global options count as inherited
  // only further down.
  for (const auto& a : c.args)
    if (a.global && !a.hidden && !a.positional()) inherited.push_back(&a);
  // Parents are stored before their children, so the root is the first node.
  out.push_back(std::move(node));
  for (const auto& s : c.subcommands) {
    if (s.hidden) continue;
    auto sub_path = path;
    sub_path.push_back(s.name);
    walk(s, std::move(sub_path), inherited, out);
  }
}

void walk_steps(const CommandDef& c, const std::vector<std::string>& path, std::vector<Step>& out) {
  for (const auto& s : c.subcommands) {
    if (s.hidden) continue;
    auto to = path;
    to.push_back(s.name);
    out.push_back({path, s.name, to});
    // An alias leads to the main name's path: `ls` for `list` steps from {} to {"list"}.
    for (const auto& al : s.aliases) out.push_back({path, al.name, to});
    walk_steps(s, to, out);
  }
}

}  // namespace

std::vector<Node> nodes(const CommandDef& root) {
  std::vector<Node> out;
  walk(root, {}, {}, out);
  return out;
}

std::vector<Step> steps(const CommandDef& root) {
  std::vector<Step> out;
  walk_steps(root, {}, out);
  return out;
}

std::string identifier(std::string_view program) {
  std::string out;
  // The cast matters because std::isalnum is undefined for negative char values; "my-app" becomes
  // "my_app".
  for (char c : program) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out.empty() ? "plaxon" : out;
}

std::string joined(std::string_view head, const std::vector<std::string>& path, std::string_view sep) {
  std::string out(head);
  for (const auto& w : path) {
    out += sep;
    out += w;
  }
  return out;
}

}  // namespace completion

std::string completion_script(Shell shell, const CommandDef& root, std::string_view program) {
  using namespace completion;
  switch (shell) {
    case Shell::Bash:
      return bash_script(root, program);
    case Shell::Elvish:
      return elvish_script(root, program);
    case Shell::Fish:
      return fish_script(root, program);
    case Shell::PowerShell:
      return powershell_script(root, program);
    case Shell::Zsh:
      return zsh_script(root, program);
  }
  return {};
}

}  // namespace plaxon::client
