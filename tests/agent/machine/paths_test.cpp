/*
 * Checks how paths starting with ~ become real ones. expand_home_path puts in the home directory,
 * or the XDG config and data directories where the path lies below their usual places;
 * resolve_config_path also honours the variable that moves an agent's own configuration directory.
 * Fake login shells supply values, and ScopedEnv overrides those of the machine running the test,
 * since the process's own environment is asked before the shell.
 */
#include <gtest/gtest.h>

#include "agent/machine/paths.hpp"
#include "agent/manifest/catalog.hpp"
#include "machine_fixture.hpp"

namespace plaxon::agent {
namespace {

class HomePaths : public MachineFixture {};

TEST_F(HomePaths, ExpandsTildeAndTheXdgDirectories) {
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  LoginShell login = shell_with("/bin", "/x", "");
  const std::optional<std::filesystem::path> home = "/home/u";
  struct Case {
    const char* path;
    const char* expanded;
  };
  // A directory is replaced only as a whole component: ~/.config becomes /x, but ~/.configuration
  // stays under the home directory. ~//abs gives /abs, as when std::filesystem joins an absolute
  // right-hand side, and ~user is left as written.
  const Case cases[] = {
      {"~", "/home/u"},
      {"~/.config/opencode/plugins", "/x/opencode/plugins"},
      {"~/.config", "/x"},
      {"~/.configuration", "/home/u/.configuration"},
      {"~/.local/share/opencode/storage", "/home/u/.local/share/opencode/storage"},
      {"~/.claude/settings.json", "/home/u/.claude/settings.json"},
      {"~//abs", "/abs"},
      {"/etc/x", "/etc/x"},
      {"~user/x", "~user/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_home_path(c.path, home, login), c.expanded) << c.path;
  // With no home directory the path comes back unchanged, even though the shell could supply /x
  // for ~/.config.
  EXPECT_EQ(expand_home_path("~/.config/x", std::nullopt, login), "~/.config/x");
}

TEST_F(HomePaths, WithoutXdgValuesTheHomeDirectoryIsUsed) {
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  LoginShell login = shell_with("/bin", "", "");
  EXPECT_EQ(expand_home_path("~/.config/opencode/plugins", "/h", login), "/h/.config/opencode/plugins");
}

TEST_F(HomePaths, ConfigHomeVariableMovesTheAgentsPaths) {
  AgentCatalog catalog = load_agent_manifests(std::nullopt, [](std::string_view) {});
  const AgentEntry* claude = find_session_agent(catalog, "claudeCode", std::nullopt);
  ASSERT_TRUE(claude);
  // resolve_config_path takes no home argument, so the home directory has to come from the
  // environment.
  ScopedEnv home("HOME", "/home/u");
  LoginShell login = shell_with("/bin", "", "");
  struct Case {
    const char* value;
    std::string expected;
  };
  // The value is trimmed and its own ~ expanded, so " ~/alt " leads to /home/u/alt. A blank value
  // counts as unset, and a comma makes the result an error that quotes the value.
  const Case cases[] = {
      {"/srv/claude", "/srv/claude/settings.json"},
      {" ~/alt ", "/home/u/alt/settings.json"},
      {"   ", "/home/u/.claude/settings.json"},
      {"a,b", "CLAUDE_CONFIG_DIR names more than one directory (a,b); set it to a single directory to install here"},
  };
  for (const Case& c : cases) {
    ScopedEnv var("CLAUDE_CONFIG_DIR", c.value);
    auto resolved = resolve_config_path(*claude, "~/.claude/settings.json", login);
    EXPECT_EQ(resolved ? *resolved : resolved.error(), c.expected) << c.value;
  }
  ScopedEnv var("CLAUDE_CONFIG_DIR", "/srv/claude");
  // The directory itself maps as well as what lies below it, while a path outside ~/.claude
  // ignores the variable.
  EXPECT_EQ(resolve_config_path(*claude, "~/.claude", login), "/srv/claude");
  EXPECT_EQ(resolve_config_path(*claude, "~/.other/x", login), "/home/u/.other/x");
}

}  // namespace
}  // namespace plaxon::agent
