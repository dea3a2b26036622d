// What the installer refuses to do: rewrite a settings file it cannot
// parse, write a hook script outside its directory, let manifest texts
// break out of TOML strings, write through a planted temporary, overwrite
// a plugin it did not write, or delete the user's files with the skill.
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <functional>
#include <thread>

#include "agent/install/owned_files.hpp"
#include "install_fixture.hpp"

namespace plaxon::agent {
namespace {

using protocol::InstallStatus;

TEST_F(InstallFixture, SettingsThatAreNotOneJsonObjectAreNeverRewritten) {
  const std::string texts[] = {
      "\n", "[]", "{\"a\": 1, \"a\": 2}", "{ // mine\n}", "{\"hooks\": {}} x", std::string("{\"a\": \"\xff\"}")};
  const fs::path path = home / ".claude/settings.json";
  for (const auto& text : texts) {
    put(path, text);
    const auto outcome =
        run(std::vector<std::string>{"claudeCode"}, protocol::HookAction::install, protocol::HookAction::leave);
    ASSERT_EQ(outcome.results.size(), 1u);
    EXPECT_EQ(outcome.results[0].status, InstallStatus::failed) << text;
    EXPECT_EQ(outcome.results[0].detail, "refusing to modify unparseable " + path.string());
    EXPECT_EQ(slurp(path), text);
    uninstall();
    EXPECT_EQ(slurp(path), text);
  }
}

// Validation already drops such manifests; the installer refuses them too,
// whatever hands it the entry.
TEST_F(InstallFixture, ScriptNamesThatLeaveTheHookDirectoryAreRefused) {
  for (const std::string name : {"../escape", ".", "..", "a/b", ""}) {
    AgentEntry entry;
    entry.id = "mine";
    entry.name = "Mine";
    entry.hooks = AgentHooks{{{"Start", "working", std::nullopt}, {name, "done", std::nullopt}},
                             std::nullopt,
                             "~/.mine/hooks",
                             std::nullopt,
                             std::nullopt,
                             std::nullopt,
                             false,
                             HookKind::scripts,
                             HookDialect::cline};
    const auto result = install_agent_hooks(entry, {"mine"}, context);
    ASSERT_TRUE(result) << name;
    EXPECT_EQ(result->status, InstallStatus::failed) << name;
    EXPECT_EQ(result->detail, "refusing hook script name '" + name + "': it must be a plain file name");
    EXPECT_FALSE(fs::exists(home / ".mine/escape"));
    EXPECT_FALSE(fs::exists(home / ".mine/hooks/Start"));
  }
}

TEST_F(InstallFixture, TomlEventAndMatcherTextsAreEscaped) {
  put_manifest("kimi.json", R"({"id": "kimi", "name": "Kimi", "command": "kimi",
    "hooks": {"type": "toml", "file": "~/.kimi-code/config.toml", "events": [
      {"on": "Stop\"\n[evil]\nx = \"1", "state": "done", "matcher": "a\\b\u0007"}]}})");
  const auto outcome =
      run(std::vector<std::string>{"kimi"}, protocol::HookAction::install, protocol::HookAction::leave);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::installed);
  const std::string text = slurp(home / ".kimi-code/config.toml");
  EXPECT_NE(text.find("\nevent = \"Stop\\\"\\n[evil]\\nx = \\\"1\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nmatcher = \"a\\\\b\\u0007\"\n"), std::string::npos) << text;
  EXPECT_EQ(text.find("\n[evil]"), std::string::npos);
}

TEST_F(InstallFixture, TomlBlockIsReplacedAndStaysAtTheEnd) {
  const fs::path path = home / ".kimi-code/config.toml";
  put(path,
      "a = 1\n# >>> plaxon agent-status hooks (managed — do not edit) >>>\nold\n"
      "# <<< plaxon agent-status hooks <<<\nb = 2\n");
  run(std::vector<std::string>{"kimi"}, protocol::HookAction::install, protocol::HookAction::leave);
  const std::string text = slurp(path);
  EXPECT_EQ(text.rfind("a = 1\n\nb = 2\n\n# >>> plaxon", 0), 0u) << text;
  EXPECT_EQ(text.find("old"), std::string::npos);
  EXPECT_TRUE(text.ends_with("# <<< plaxon agent-status hooks <<<\n"));
  uninstall();
  EXPECT_EQ(slurp(path), "a = 1\n\nb = 2\n");
}

// A begin marker without its end is the user's text: what follows it is kept
// however often the hooks are installed; duplicated blocks become one.
TEST_F(InstallFixture, TomlTextAfterALoneBeginMarkerSurvivesReinstalls) {
  const fs::path path = home / ".kimi-code/config.toml";
  const std::string begin = "# >>> plaxon agent-status hooks (managed — do not edit) >>>\n";
  const std::string end = "# <<< plaxon agent-status hooks <<<\n";
  struct Case {
    const char* name;
    std::string file;
    std::string kept;
  };
  const Case cases[] = {
      {"lone begin marker", "a = 1\n" + begin + "b = 2\n", "a = 1\n" + begin + "b = 2\n\n"},
      {"two blocks", "a = 1\n" + begin + "x\n" + end + "b = 2\n" + begin + "y\n" + end, "a = 1\n\nb = 2\n\n"},
  };
  for (const auto& c : cases) {
    put(path, c.file);
    run(std::vector<std::string>{"kimi"}, protocol::HookAction::install, protocol::HookAction::leave);
    const std::string once = slurp(path);
    run(std::vector<std::string>{"kimi"}, protocol::HookAction::install, protocol::HookAction::leave);
    EXPECT_EQ(slurp(path), once) << c.name;
    EXPECT_EQ(once.rfind(c.kept, 0), 0u) << c.name << ": " << once;
    EXPECT_EQ(once.find(begin, c.kept.size() + 1), std::string::npos) << c.name << ": " << once;
  }
}

TEST_F(InstallFixture, APlantedTemporaryIsNeverWrittenThrough) {
  const fs::path victim = root / "victim";
  put(victim, "precious\n");
  fs::create_directories(home / ".claude");
  fs::create_symlink(victim, home / ".claude/settings.json.plaxon-tmp");
  const auto outcome =
      run(std::vector<std::string>{"claudeCode"}, protocol::HookAction::install, protocol::HookAction::leave);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::installed);
  EXPECT_EQ(slurp(victim), "precious\n");
  EXPECT_NE(slurp(home / ".claude/settings.json").find("agent report"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".claude/settings.json.plaxon-tmp")));
}

// Two writers of one file at once, many rounds: each is told the truth.
// Plain writes both land, one after the other; of two guarded writes of a
// file neither saw, one lands and the other is told it did not.
TEST_F(InstallFixture, TwoWritersOfOneFileAreEachToldWhatHappened) {
  const fs::path path = home / ".claude/settings.json";
  const std::string texts[2] = {std::string(20000, 'a'), std::string(20000, 'b')};
  for (int round = 0; round < 300; ++round) {
    const bool guarded = round % 2 == 1;
    fs::remove(path);
    WriteOutcome outcomes[2];
    std::atomic<int> ready{0};
    std::vector<std::thread> writers;
    for (int w = 0; w < 2; ++w)
      writers.emplace_back([&, w] {
        ++ready;
        while (ready.load() < 2) {}
        outcomes[w] =
            guarded ? write_if_unchanged(path, texts[w], std::nullopt) : write_file_atomic(path, texts[w], false);
      });
    for (auto& writer : writers) writer.join();
    const std::string held = slurp(path);
    ASSERT_TRUE(held == texts[0] || held == texts[1]) << "round " << round;
    const int holder = held == texts[0] ? 0 : 1;
    ASSERT_TRUE(outcomes[holder]) << "round " << round << ": " << outcomes[holder].error();
    if (guarded) {
      ASSERT_FALSE(outcomes[1 - holder]) << "round " << round << ": both were told they wrote";
      EXPECT_EQ(outcomes[1 - holder].error(), path.string() + " changed underneath the merge — not writing");
    } else {
      ASSERT_TRUE(outcomes[1 - holder]) << "round " << round << ": " << outcomes[1 - holder].error();
    }
  }
  for (const auto& e : fs::directory_iterator(path.parent_path()))
    EXPECT_EQ(e.path().filename(), "settings.json") << e.path();
}

// Runs `write` in a child whose fchmod fails with EPERM (a seccomp filter),
// and gives back what it reported.
std::string outcome_without_fchmod(const std::function<WriteOutcome()>& write) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fchmod, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program {};
    program.len = sizeof filter / sizeof filter[0];
    program.filter = filter;
    std::string said = "no filter";
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
      auto outcome = write();
      said = outcome ? "written" : outcome.error();
    }
    (void)!::write(out[1], said.data(), said.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string said;
  char buffer[512];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  return said;
}

// A write that cannot be finished names the step and the target, and leaves
// no temporary behind.
TEST_F(InstallFixture, AFailedWriteNamesTheStepThatFailed) {
  const fs::path dir = home / ".cline/hooks";
  fs::create_directories(dir);
  const fs::path script = dir / "TaskStart";
  EXPECT_EQ(outcome_without_fchmod([&] { return write_file_atomic(script, "#!/bin/sh\n", true); }),
            "could not set the mode on " + script.string() + ": " + std::strerror(EPERM));
  EXPECT_FALSE(fs::exists(script));

  const fs::path taken = dir / "TaskComplete";  // a directory where the file goes: the rename fails
  fs::create_directories(taken / "inside");
  const auto outcome = write_file_atomic(taken, "#!/bin/sh\n", true);
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("could not write " + taken.string() + ": ")) << outcome.error();
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path(), taken) << "left behind";
}

TEST_F(InstallFixture, ASettingsLinkIsReplacedNotWrittenThrough) {
  const fs::path target = root / "shared-settings.json";
  put(target, "{}");
  fs::create_directories(home / ".claude");
  fs::create_symlink(target, home / ".claude/settings.json");
  run(std::vector<std::string>{"claudeCode"}, protocol::HookAction::install, protocol::HookAction::leave);
  EXPECT_EQ(slurp(target), "{}");
  EXPECT_FALSE(fs::is_symlink(home / ".claude/settings.json"));
}

TEST_F(InstallFixture, PluginsTheUserWroteAreRefusedAndOlderOwnFilesGo) {
  const fs::path dir = home / ".config/opencode/plugins";
  put(dir / "plaxon.js", "// my plugin\n");
  auto outcome = run(std::vector<std::string>{"opencode"}, protocol::HookAction::install, protocol::HookAction::leave);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].detail, "refusing to overwrite non-plaxon plugin " + (dir / "plaxon.js").string());
  EXPECT_EQ(slurp(dir / "plaxon.js"), "// my plugin\n");

  fs::remove(dir / "plaxon.js");
  put(dir / "plaxon-status.js", "// Socket marker: agent-status.sock\n");
  put(home / ".config/opencode/plugin/plaxon-status.js", "// the user's own\n");
  outcome = run(std::vector<std::string>{"opencode"}, protocol::HookAction::install, protocol::HookAction::leave);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::installed);
  EXPECT_FALSE(fs::exists(dir / "plaxon-status.js"));
  EXPECT_TRUE(fs::exists(home / ".config/opencode/plugin/plaxon-status.js"));
}

TEST_F(InstallFixture, APluginLinkToAnOlderFileBecomesAFileOfItsOwn) {
  const fs::path dir = home / ".config/opencode/plugins";
  put(dir / "plaxon-status.js", "// Socket marker: agent-status.sock\n");
  fs::create_symlink("plaxon-status.js", dir / "plaxon.js");
  const auto outcome =
      run(std::vector<std::string>{"opencode"}, protocol::HookAction::install, protocol::HookAction::leave);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::installed);
  EXPECT_FALSE(fs::is_symlink(dir / "plaxon.js"));
  EXPECT_FALSE(fs::exists(dir / "plaxon-status.js"));
  EXPECT_NE(slurp(dir / "plaxon.js").find("plaxon-status"), std::string::npos);
}

TEST_F(InstallFixture, AForeignHookScriptIsReportedAndKeptWhileTheOthersInstall) {
  put(home / ".cline/hooks/TaskStart", "#!/bin/sh\necho mine\n");
  const auto outcome =
      run(std::vector<std::string>{"cline"}, protocol::HookAction::install, protocol::HookAction::leave);
  ASSERT_EQ(outcome.results.size(), 1u);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::failed);
  EXPECT_EQ(outcome.results[0].detail, "refusing to overwrite non-plaxon hooks, or could not write: " +
                                           (home / ".cline/hooks/TaskStart").string());
  EXPECT_EQ(slurp(home / ".cline/hooks/TaskStart"), "#!/bin/sh\necho mine\n");
  EXPECT_TRUE(fs::exists(home / ".cline/hooks/TaskComplete"));
}

TEST_F(InstallFixture, SkillUninstallKeepsTheUsersFilesAndALinkedDirectorysContents) {
  run(std::vector<std::string>{"claudeCode", "kimi"}, protocol::HookAction::leave, protocol::HookAction::install);
  put(home / ".claude/skills/plaxon/mine.md", "mine\n");
  const fs::path elsewhere = root / "elsewhere";
  put(elsewhere / "SKILL.md", "linked\n");
  fs::remove_all(home / ".kimi-code/skills/plaxon");
  fs::create_symlink(elsewhere, home / ".kimi-code/skills/plaxon");
  const auto outcome = run(std::nullopt, protocol::HookAction::leave, protocol::HookAction::remove);
  EXPECT_TRUE(outcome.results.empty());
  EXPECT_EQ(slurp(home / ".claude/skills/plaxon/mine.md"), "mine\n");
  EXPECT_FALSE(fs::exists(home / ".claude/skills/plaxon/SKILL.md"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".kimi-code/skills/plaxon")));
  EXPECT_EQ(slurp(elsewhere / "SKILL.md"), "linked\n");
}

}  // namespace
}  // namespace plaxon::agent

namespace plaxon::agent {
namespace {

// Files the installer cannot read as text are the user's: they are neither
// merged into nor replaced.
TEST_F(InstallFixture, FilesThatAreNotTextAreNeverReplaced) {
  const std::string binary("\xff\xfe binary \x80\n", 13);
  put(home / ".kimi-code/config.toml", binary);
  put(home / ".cline/hooks/TaskStart", binary);
  const auto outcome =
      run(std::vector<std::string>{"kimi", "cline"}, protocol::HookAction::install, protocol::HookAction::leave);
  ASSERT_EQ(outcome.results.size(), 2u);
  EXPECT_EQ(outcome.results[0].status, InstallStatus::failed);
  EXPECT_EQ(outcome.results[0].detail, "refusing to modify unreadable " + (home / ".kimi-code/config.toml").string());
  EXPECT_EQ(outcome.results[1].status, InstallStatus::failed);
  EXPECT_EQ(slurp(home / ".kimi-code/config.toml"), binary);
  EXPECT_EQ(slurp(home / ".cline/hooks/TaskStart"), binary);
  EXPECT_TRUE(fs::exists(home / ".cline/hooks/TaskComplete"));
}

}  // namespace
}  // namespace plaxon::agent
