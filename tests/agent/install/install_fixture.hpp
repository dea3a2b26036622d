// Shared pieces of the installer tests: a temporary HOME, a stand-in login
// shell whose PATH holds small stand-in agent programs, the built-in
// catalogue plus the user manifests a test writes, and golden files.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "agent/install/install_task.hpp"
#include "agent/manifest/catalog.hpp"
#include "scoped_env.hpp"

namespace plaxon::agent {

namespace fs = std::filesystem;

inline constexpr std::string_view kCli = "/opt/plaxon/bin/plaxon";

using test::ScopedEnv;

inline std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline fs::path golden_path(const std::string& name) {
  return fs::path(PLAXON_SOURCE_DIR) / "tests/agent/install/golden" / name;
}

/// The file equals the golden file of that name. PLAXON_UPDATE_GOLDEN=1
/// rewrites the golden file instead.
inline void expect_golden(const fs::path& written, const std::string& name) {
  const std::string text = slurp(written);
  if (std::getenv("PLAXON_UPDATE_GOLDEN")) put(golden_path(name), text);
  EXPECT_EQ(text, slurp(golden_path(name))) << written << " differs from golden " << name;
}

class InstallFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The pid keeps apart the same test run at once from other build trees.
    root = fs::path(testing::TempDir()) /
           ("install-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(::getpid()));
    fs::remove_all(root);
    home = root / "home";
    bin = root / "bin";
    fs::create_directories(home);
    home_env.emplace("HOME", home.c_str());
    fs::create_directories(bin);
    for (const char* agent : {"claude", "cursor-agent", "copilot", "droid", "kimi", "opencode", "amp", "cline", "pi",
                              "codex", "qwen", "grok"})
      put_program(agent);
    const std::string login = (root / "login-shell").string();
    put(login, "#!/bin/sh\necho __plaxon_probe__\necho '" + bin.string() + "'\necho\necho\n");
    ::chmod(login.c_str(), 0755);
    shell.emplace(LoginShell::Options{[login] { return login; }, std::chrono::seconds(20),
                                      [this](std::string_view m) { log.emplace_back(m); }});
    context = InstallContext{std::string(kCli), &*shell, [this](std::string_view m) { log.emplace_back(m); }};
  }
  void TearDown() override { fs::remove_all(root); }

  void put_program(const std::string& name) {
    const fs::path path = bin / name;
    put(path, "#!/bin/sh\nexit 0\n");
    ::chmod(path.c_str(), 0755);
  }
  /// A user manifest in the catalogue's directory.
  void put_manifest(const std::string& name, std::string_view text) {
    put(home / ".plaxon/config/agents" / name, text);
  }
  AgentCatalog catalog() {
    return load_agent_manifests(home / ".plaxon/config/agents", [this](std::string_view m) { log.emplace_back(m); });
  }
  InstallOutcome run(std::optional<std::vector<std::string>> agents, protocol::HookAction hooks,
                     protocol::HookAction skills, protocol::Reporter reporter = protocol::Reporter::device) {
    InstallRequest request{std::move(agents), {}, reporter, hooks, skills};
    return install_agents(catalog(), request, context);
  }
  InstallOutcome install(std::vector<std::string> agents) {
    return run(std::move(agents), protocol::HookAction::install, protocol::HookAction::install);
  }
  InstallOutcome uninstall() { return run(std::nullopt, protocol::HookAction::remove, protocol::HookAction::remove); }

  fs::path root, home, bin;
  std::optional<LoginShell> shell;
  InstallContext context;
  std::vector<std::string> log;

 private:
  std::optional<ScopedEnv> home_env;
  // The test process's own variables must not move the agents' homes.
  ScopedEnv xdg_config_{"XDG_CONFIG_HOME", nullptr}, xdg_data_{"XDG_DATA_HOME", nullptr},
      claude_{"CLAUDE_CONFIG_DIR", nullptr}, codex_{"CODEX_HOME", nullptr}, copilot_{"COPILOT_HOME", nullptr},
      grok_{"GROK_HOME", nullptr}, kimi_{"KIMI_CODE_HOME", nullptr}, hermes_{"HERMES_HOME", nullptr},
      channel_{"PLAXON_CHANNEL", nullptr};
};

}  // namespace plaxon::agent
