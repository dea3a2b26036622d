// Installing, reinstalling and uninstalling every hook kind for stand-in
// agents under a temporary HOME.
#include <sys/stat.h>

#include <map>

#include "agent/skill_text/skill_texts.hpp"
#include "install_fixture.hpp"

namespace plaxon::agent {
namespace {

using protocol::HookAction;
using protocol::InstallStatus;

const std::vector<std::string> kAgents = {"claudeCode", "cursor", "copilot", "kimi", "opencode", "amp", "cline"};

mode_t mode_of(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Seen {
  std::string bytes;
  std::int64_t mtime_ns;
  bool operator==(const Seen&) const = default;
};

std::map<std::string, Seen> snapshot(const fs::path& dir) {
  std::map<std::string, Seen> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    struct stat st;
    ::stat(e.path().c_str(), &st);
    out[e.path().string()] = {slurp(e.path()), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
  }
  return out;
}

TEST_F(InstallFixture, InstallWritesEachAgentsHooksAndSkillExactly) {
  const auto outcome = install(kAgents);
  for (const auto& r : outcome.results)
    EXPECT_EQ(r.status, InstallStatus::installed) << r.id << ": " << r.detail.value_or("");
  ASSERT_EQ(outcome.results.size(), 2 * kAgents.size());
  EXPECT_EQ(outcome.results[0].path, (home / ".claude/settings.json").string());
  EXPECT_EQ(outcome.results[0].kind, "hooks");
  EXPECT_EQ(outcome.results.back().kind, "skill");

  const std::pair<fs::path, std::string> goldens[] = {
      {home / ".claude/settings.json", "claude-settings.json"},
      {home / ".cursor/hooks.json", "cursor-hooks.json"},
      {home / ".copilot/hooks/plaxon.json", "copilot-plaxon.json"},
      {home / ".kimi-code/config.toml", "kimi-config.toml"},
      {home / ".config/opencode/plugins/plaxon.js", "opencode-plaxon.js"},
      {home / ".config/amp/plugins/plaxon.ts", "amp-plaxon.ts"},
      {home / ".cline/hooks/TaskStart", "cline-TaskStart"},
      {home / ".cline/hooks/TaskComplete", "cline-TaskComplete"},
  };
  for (const auto& [path, name] : goldens) {
    expect_golden(path, name);
    EXPECT_EQ(mode_of(path), path.parent_path().filename() == "hooks" && path.extension().empty() ? 0755 : 0644)
        << path;
  }
  EXPECT_EQ(fs::directory_iterator(home / ".cline/hooks") == fs::directory_iterator(), false);
  EXPECT_EQ(std::distance(fs::directory_iterator(home / ".cline/hooks"), fs::directory_iterator()), 7);

  const fs::path skill = home / ".claude/skills/plaxon/SKILL.md";
  EXPECT_EQ(slurp(skill), device_skill_text());
  EXPECT_EQ(mode_of(skill), 0644);
  // Amp's skills directory lies under ~/.config too.
  EXPECT_EQ(slurp(home / ".config/agents/skills/plaxon/SKILL.md"), device_skill_text());
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json.plaxon-tmp"));
  EXPECT_EQ(outcome.present.front(), "amp");
}

TEST_F(InstallFixture, SecondInstallChangesNoFile) {
  install(kAgents);
  // Old mtimes make any rewrite visible, however coarse the clock.
  for (const auto& e : fs::recursive_directory_iterator(home))
    if (e.is_regular_file()) fs::last_write_time(e.path(), fs::file_time_type(std::chrono::seconds(1000)));
  const auto before = snapshot(home);
  const auto again = install(kAgents);
  for (const auto& r : again.results) EXPECT_EQ(r.status, InstallStatus::installed) << r.id;
  EXPECT_EQ(snapshot(home), before);
}

TEST_F(InstallFixture, SwitchingTheReporterRewritesTheSkill) {
  install({"claudeCode"});
  run(std::vector<std::string>{"claudeCode"}, HookAction::leave, HookAction::install, protocol::Reporter::this_mac);
  EXPECT_EQ(slurp(home / ".claude/skills/plaxon/SKILL.md"), mac_skill_text());
}

TEST_F(InstallFixture, UninstallRemovesExactlyWhatInstallWroteAndKeepsTheUsers) {
  const std::string user_settings = R"({"theme": "dark", "ratio": 0.5, "hooks": {"PreToolUse": [
    {"matcher": "Bash", "hooks": [{"type": "command", "command": "echo mine"}]}], "Custom": "keep"}})";
  put(home / ".claude/settings.json", user_settings);
  put(home / ".kimi-code/config.toml", "# my comment\nmodel = \"k2\"\n");
  put(home / ".cline/hooks/MyHook", "#!/bin/sh\necho mine\n");
  put(home / ".config/opencode/plugins/other.js", "export default {};\n");
  put(home / ".cline/skills/plaxon/notes.md", "my notes\n");

  install(kAgents);
  const std::string installed = slurp(home / ".claude/settings.json");
  EXPECT_NE(installed.find("echo mine"), std::string::npos);
  EXPECT_LT(installed.find("echo mine"), installed.find("agent report"));  // appended after the user's
  EXPECT_EQ(slurp(home / ".kimi-code/config.toml").rfind("# my comment\nmodel = \"k2\"\n\n# >>> plaxon", 0), 0u);

  const auto removed = uninstall();
  EXPECT_TRUE(removed.results.empty());
  EXPECT_EQ(slurp(home / ".claude/settings.json"),
            "{\n  \"hooks\" : {\n    \"Custom\" : \"keep\",\n    \"PreToolUse\" : [\n      {\n        \"hooks\" : [\n"
            "          {\n            \"command\" : \"echo mine\",\n            \"type\" : \"command\"\n"
            "          }\n        ],\n        \"matcher\" : \"Bash\"\n      }\n    ]\n  },\n"
            "  \"ratio\" : 0.5,\n  \"theme\" : \"dark\"\n}");
  EXPECT_EQ(slurp(home / ".kimi-code/config.toml"), "# my comment\nmodel = \"k2\"\n");
  std::vector<std::string> hooks_left;
  for (const auto& e : fs::directory_iterator(home / ".cline/hooks")) hooks_left.push_back(e.path().filename());
  EXPECT_EQ(hooks_left, std::vector<std::string>{"MyHook"});
  EXPECT_TRUE(fs::exists(home / ".config/opencode/plugins/other.js"));
  EXPECT_FALSE(fs::exists(home / ".config/opencode/plugins/plaxon.js"));
  EXPECT_FALSE(fs::exists(home / ".config/amp/plugins/plaxon.ts"));
  EXPECT_EQ(slurp(home / ".copilot/hooks/plaxon.json"), "{\n  \"version\" : 1\n}");
  // The skill: the installer's file goes; a directory the user keeps files
  // in stays, an emptied one goes.
  EXPECT_EQ(slurp(home / ".cline/skills/plaxon/notes.md"), "my notes\n");
  EXPECT_FALSE(fs::exists(home / ".cline/skills/plaxon/SKILL.md"));
  EXPECT_FALSE(fs::exists(home / ".claude/skills/plaxon"));
  EXPECT_TRUE(fs::exists(home / ".claude/skills"));
}

TEST_F(InstallFixture, AbsentAgentsGetNoResultAndCommandsCanPointAtThem) {
  fs::remove(bin / "kimi");
  auto outcome = install({"kimi"});
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_FALSE(fs::exists(home / ".kimi-code"));
  EXPECT_EQ(std::count(outcome.present.begin(), outcome.present.end(), "kimi"), 0);
  EXPECT_TRUE(std::is_sorted(outcome.present.begin(), outcome.present.end()));
  EXPECT_NE(std::find(outcome.present.begin(), outcome.present.end(), "terminal"), outcome.present.end());

  put_program("elsewhere/kimi-cli");
  InstallRequest request{std::vector<std::string>{"kimi"},
                         {{"kimi", (bin / "elsewhere/kimi-cli").string()}},
                         protocol::Reporter::device,
                         HookAction::install,
                         HookAction::leave};
  outcome = install_agents(catalog(), request, context);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_TRUE(fs::exists(home / ".kimi-code/config.toml"));
}

TEST_F(InstallFixture, AUserManifestThatChangesHooksRemovesTheBuiltInOnes) {
  install({"claudeCode"});
  put_manifest("claude.json", R"({"id": "claudeCode", "name": "My Claude", "command": "claude",
    "hooks": {"type": "json", "file": "~/.claude/settings.json", "events": [{"on": "Stop", "state": "done"}]}})");
  install({"claudeCode"});
  const std::string text = slurp(home / ".claude/settings.json");
  EXPECT_EQ(text.find("PreToolUse"), std::string::npos) << text;
  EXPECT_NE(text.find("\"Stop\""), std::string::npos) << text;
}

TEST_F(InstallFixture, ProbeListsTheSelectedAgentsInCatalogueOrder) {
  const auto cat = catalog();
  EXPECT_TRUE(probe_agents(cat, {std::vector<std::string>{}, {}}, *shell).empty());
  const auto all = probe_agents(cat, {std::nullopt, {}}, *shell);
  ASSERT_EQ(all.size(), cat.entries.size());
  EXPECT_EQ(all.front().id, "terminal");
  EXPECT_TRUE(all.front().present);
  const auto two = probe_agents(cat, {std::vector<std::string>{"kimi", "antigravity", "nope"}, {}}, *shell);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].id, "kimi");
  EXPECT_TRUE(two[0].present);
  EXPECT_EQ(two[1].id, "antigravity");
  EXPECT_FALSE(two[1].present);
}

}  // namespace
}  // namespace plaxon::agent

namespace plaxon::agent {
namespace {

constexpr std::string_view kOtherTool =
    R"({"hooks": [{"type": "command", "command": "talven-hook --agent $TALVEN_AGENT_ID"}]})";

TEST_F(InstallFixture, JsonHooksKeepTheUsersVersionAndDropTheOtherToolsOnlyOnInstall) {
  put(home / ".cursor/hooks.json", R"({"version": 2, "hooks": {"stop": [{"command": "echo mine"}]}})");
  put(home / ".claude/settings.json", std::string(R"({"hooks": {"Stop": [)") + std::string(kOtherTool) + "]}}");
  uninstall();
  EXPECT_NE(slurp(home / ".claude/settings.json").find("TALVEN_AGENT_ID"), std::string::npos);

  run(std::vector<std::string>{"cursor", "claudeCode"}, protocol::HookAction::install, protocol::HookAction::leave);
  const std::string cursor = slurp(home / ".cursor/hooks.json");
  EXPECT_NE(cursor.find("\"version\" : 2"), std::string::npos) << cursor;
  EXPECT_LT(cursor.find("echo mine"), cursor.find("agent report done")) << cursor;
  const std::string claude = slurp(home / ".claude/settings.json");
  EXPECT_EQ(claude.find("TALVEN"), std::string::npos) << claude;
  EXPECT_EQ(claude.find("\"Stop\""), std::string::npos) << claude;  // emptied, so removed
}

TEST_F(InstallFixture, ALegacyDedicatedFileIsDeletedWhenOnlyHooksWereInIt) {
  const fs::path legacy = home / ".copilot/hooks/plaxon-status.json";
  put(legacy, R"({"hooks": {"Stop": [{"type": "command", "command": "plaxon agent report done"}]}})");
  run(std::vector<std::string>{"copilot"}, protocol::HookAction::install, protocol::HookAction::leave);
  EXPECT_FALSE(fs::exists(legacy));
  put(legacy, R"({"version": 1, "mine": true, "hooks": {"Stop": [{"command": "plaxon agent report done"}]}})");
  uninstall();
  EXPECT_EQ(slurp(legacy), "{\n  \"mine\" : true,\n  \"version\" : 1\n}");
  EXPECT_EQ(slurp(home / ".copilot/hooks/plaxon.json"), "{\n  \"version\" : 1\n}");
}

}  // namespace
}  // namespace plaxon::agent

namespace plaxon::agent {
namespace {

TEST_F(InstallFixture, HooksRunTheClientBesideADaemonOrThisExecutable) {
  const fs::path dir = root / "app";
  fs::create_directories(dir);
  const auto program = [&](const char* name, mode_t mode) {
    put(dir / name, "#!/bin/sh\n");
    ::chmod((dir / name).c_str(), mode);
  };
  program("plaxond-next", 0755);
  // A daemon beside a "plaxon" without an execute bit and a working
  // "plaxon-dev": hooks run the one that can run.
  program("plaxon", 0644);
  program("plaxon-dev", 0755);
  EXPECT_EQ(hook_client_command(dir / "plaxond-next"), (dir / "plaxon-dev").string());
  program("plaxon", 0755);
  EXPECT_EQ(hook_client_command(dir / "plaxond-next"), (dir / "plaxon").string());
  // A client runs itself; a daemon with nothing beside it falls back to home.
  EXPECT_EQ(hook_client_command(dir / "plaxon-dev"), (dir / "plaxon-dev").string());
  EXPECT_EQ(hook_client_command(root / "plaxond"), (home / ".local/bin/plaxon").string());
  EXPECT_EQ(hook_client_command(std::nullopt), (home / ".local/bin/plaxon").string());
}

}  // namespace
}  // namespace plaxon::agent
