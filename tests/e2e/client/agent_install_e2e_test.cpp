// `plaxon agent …` and `plaxon skill …` against the real daemon, with small
// stand-in agent programs on the login shell's PATH and a temporary HOME.
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace plaxon::e2e_client {
namespace {

// Keeps the permission bits and drops the file type. A path that cannot be read gives 0, which
// fails a comparison with 0755.
mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Modification time in nanoseconds, or -1 when stat fails: 2 s and 5 ns give 2000000005. The fine
// unit lets a rewrite within the same second show.
std::int64_t mtime_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec : -1;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AgentInstallE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path agents = sandbox.dir() / "agents";
    fs::create_directories(agents);
    for (const char* name : {"claude", "kimi", "cline"}) {
      std::ofstream(agents / name) << "#!/bin/sh\nexit 0\n";
      ::chmod((agents / name).c_str(), 0755);
    }
    // The daemon learns the agents' directory only from the login shell.
    for (const char* profile : {".profile", ".bash_profile", ".zprofile"})
      std::ofstream(home / profile) << "export PATH=\"" << agents.string() << ":$PATH\"\n";
  }

  // Must stay declared before home, whose initializer calls sandbox.dir(): members are initialized
  // in declaration order.
  Sandbox sandbox;
  fs::path home = sandbox.dir() / "home";
  std::string cli = (bin_dir() / "plaxon").string();
};

TEST_F(AgentInstallE2e, InstallWiresTheAgentsFoundAndUninstallTakesItBackOut) {
  const auto installed = sandbox.plaxon({"agent", "install"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  const fs::path settings = home / ".claude/settings.json";
  const fs::path toml = home / ".kimi-code/config.toml";
  const fs::path script = home / ".cline/hooks/TaskStart";
  for (const auto& line :
       {"ok       Claude Code    hooks  " + settings.string(), "ok       Kimi           hooks  " + toml.string(),
        "ok       Cline          hooks  " + (home / ".cline/hooks").string(),
        "ok       Claude Code    skill  " + (home / ".claude/skills/plaxon/SKILL.md").string()})
    EXPECT_TRUE(contains(installed.out, line + "\n")) << line << "\n" << installed.out;
  // Agents the login shell's PATH does not hold are left alone.
  EXPECT_FALSE(contains(installed.out, "Cursor")) << installed.out;
  EXPECT_FALSE(fs::exists(home / ".cursor"));

  // The program path is quoted for the shell, error output is discarded, and `|| true` turns a
  // failed report into success. The shell takes the text from # on as a comment, so it marks the
  // entry without changing the command.
  const std::string hook =
      "'" + cli + "' agent report working --transcript --tool-from tool_name 2>/dev/null || true # plaxon-hooks v1";
  EXPECT_TRUE(contains(read_file(settings), "\"command\" : \"" + hook + "\"")) << read_file(settings);
  // A TOML literal in triple single quotes can hold the command's own single quotes without
  // escaping.
  EXPECT_TRUE(contains(read_file(toml), "command = '''" + ("'" + cli + "' agent report done")));
  EXPECT_EQ(mode_of(script), 0755);
  EXPECT_EQ(read_file(home / ".claude/skills/plaxon/SKILL.md"), sandbox.plaxon({"skill", "show"}).out);

  // A hook outside a tab reports nothing and never fails its agent.
  const auto hook_run = sandbox.program({script.string()});
  EXPECT_EQ(hook_run.status, 0);
  EXPECT_EQ(hook_run.out, "");

  // The second install finds its hooks already in place. An unchanged time shows that the settings
  // file was not written again, which comparing the contents could not tell.
  const auto before = mtime_of(settings);
  const auto again = sandbox.plaxon({"agent", "install", "--agent", "claudeCode", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(contains(again.out, "\"id\": \"claudeCode\"")) << again.out;
  EXPECT_TRUE(contains(again.out, "\"status\": \"installed\"")) << again.out;
  EXPECT_EQ(mtime_of(settings), before);

  const auto removed = sandbox.plaxon({"agent", "uninstall"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "removed every agent integration plaxon installed\n");
  // The agents' own configuration files are checked for what they contain, while the hook script
  // and the skill directory must be gone altogether.
  EXPECT_FALSE(contains(read_file(settings), "agent report"));
  EXPECT_FALSE(contains(read_file(toml), "plaxon"));
  EXPECT_FALSE(fs::exists(script));
  EXPECT_FALSE(fs::exists(home / ".claude/skills/plaxon"));
}

TEST_F(AgentInstallE2e, SkillVerbsTouchOnlyTheSkill) {
  // These are the exact byte sizes of the two texts, so an edit to either skill text has to update
  // its number here.
  EXPECT_EQ(sandbox.plaxon({"skill", "show"}).out.size(), 3236u);
  EXPECT_EQ(sandbox.plaxon({"skill", "show", "--this-mac"}).out.size(), 8254u);
  const auto installed = sandbox.plaxon({"skill", "install", "--agent", "kimi", "--this-mac"});
  ASSERT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            "ok       Kimi           skill  " + (home / ".kimi-code/skills/plaxon/SKILL.md").string() + "\n");
  EXPECT_EQ(read_file(home / ".kimi-code/skills/plaxon/SKILL.md"), sandbox.plaxon({"skill", "show", "--this-mac"}).out);
  // Installing the skill must not wire hooks as a side effect, so the agent's configuration file
  // is still absent.
  EXPECT_FALSE(fs::exists(home / ".kimi-code/config.toml"));

  const auto removed = sandbox.plaxon({"skill", "uninstall", "--json"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "[]\n");
  EXPECT_FALSE(fs::exists(home / ".kimi-code/skills/plaxon"));
}

TEST_F(AgentInstallE2e, AnUnparseableSettingsFileFailsTheInstallAndStaysAsItWas) {
  fs::create_directories(home / ".claude");
  // The comma before the closing brace makes this invalid JSON. The last check compares the whole
  // text, so even a reformatted file would fail.
  std::ofstream(home / ".claude/settings.json") << "{ \"theme\": \"dark\", }";
  const auto installed = sandbox.plaxon({"agent", "install", "--agent", "claudeCode", "--no-skills"});
  EXPECT_EQ(installed.status, 1);
  const std::string path = (home / ".claude/settings.json").string();
  // The path is expected twice, once as the target of the hooks and once inside the reason. With
  // --no-skills no skill line follows it.
  EXPECT_EQ(installed.out,
            "failed   Claude Code    hooks  " + path + " — refusing to modify unparseable " + path + "\n");
  EXPECT_TRUE(contains(installed.err, "could not install the agent integration for 1 agent(s)")) << installed.err;
  EXPECT_EQ(read_file(home / ".claude/settings.json"), "{ \"theme\": \"dark\", }");
}

}  // namespace
}  // namespace plaxon::e2e_client
