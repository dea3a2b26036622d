/*
 * Turns the home-relative paths of agent entries into paths for this machine. An agent's own
 * directory variable is tried first, then the XDG overrides, then the home directory. Variables
 * are read through LoginShell::env, so resolving a path may start the login shell and wait for it.
 */
#include "agent/machine/paths.hpp"

#include <fmt/core.h>

#include "agent/manifest/home.hpp"
#include "agent/manifest/text.hpp"

namespace plaxon::agent {
namespace {

struct Relocatable {
  std::string_view dir;
  std::string_view variable;
};
constexpr Relocatable kRelocatable[] = {{".config", "XDG_CONFIG_HOME"}, {".local/share", "XDG_DATA_HOME"}};

std::string join(const std::filesystem::path& base, std::string_view tail) {
  // Appending an empty path would leave a trailing slash on the base.
  if (tail.empty()) return base.string();
  return (base / std::filesystem::path(tail)).string();
}

}  // namespace

std::string expand_home_path(std::string_view path, const std::optional<std::filesystem::path>& home,
                             LoginShell& shell) {
  if (!home) return std::string(path);
  if (path == "~") return home->string();
  if (!path.starts_with("~/")) return std::string(path);
  std::string_view rest = path.substr(2);
  // A row matches only whole components: ".config/foo" leaves the tail "foo", which becomes /x/foo
  // when XDG_CONFIG_HOME is /x, while ".configs" matches nothing.
  for (const Relocatable& row : kRelocatable) {
    std::string_view tail;
    if (rest == row.dir)
      tail = {};
    else if (rest.starts_with(row.dir) && rest.size() > row.dir.size() && rest[row.dir.size()] == '/')
      tail = rest.substr(row.dir.size() + 1);
    else
      continue;
    if (auto value = shell.env(row.variable)) return join(*value, tail);
    return join(*home, rest);
  }
  return join(*home, rest);
}

std::expected<std::string, std::string> resolve_config_path(const AgentEntry& entry, std::string_view path,
                                                            LoginShell& shell) {
  auto home = home_dir();
  if (entry.config_home) {
    auto value = shell.env(entry.config_home->env);
    // A value of blanks only counts as unset.
    std::string_view dir = value ? trim_ascii(*value) : std::string_view();
    if (!dir.empty()) {
      if (value->find(',') != std::string::npos)
        return std::unexpected(
            fmt::format("{} names more than one directory ({}); set it to a single directory to install here",
                        entry.config_home->env, *value));
      if (path.starts_with(entry.config_home->path)) {
        // Leading slashes must go, because joining an absolute path would discard the directory in
        // front of it.
        std::string_view rest = path.substr(entry.config_home->path.size());
        while (rest.starts_with('/')) rest.remove_prefix(1);
        return join(expand_home_path(dir, home, shell), rest);
      }
    }
  }
  // Reached too when the variable is set but the path lies outside the directory it relocates.
  return expand_home_path(path, home, shell);
}

}  // namespace plaxon::agent
