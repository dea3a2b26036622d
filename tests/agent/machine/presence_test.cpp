/*
 * Checks how an agent's program is judged to be installed. first_shell_word cuts the program out
 * of a command line, and agent_is_present looks for it by path or on the PATH that the login shell
 * reports. The fixture fills a bin directory with an executable, a plain file and a directory, and
 * fake login shells point to it. Where there is nothing to look up, or the shell gives no answer,
 * the agent counts as present.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent/machine/presence.hpp"
#include "machine_fixture.hpp"

namespace plaxon::agent {
namespace {

TEST(FirstShellWord, ReadsTheWordLikeAPosixShell) {
  struct Case {
    const char* line;
    const char* word;
  };
  // Assignments are not skipped, so "FOO=1 agent" gives FOO=1. In double quotes a backslash
  // escapes a quote or $ but stays before d; in single quotes it is an ordinary character.
  // Adjacent pieces join, so 'a\b'c is one word. A backslash and newline vanish together, and a
  // lone backslash at the end is dropped. A blank line and '' both give an empty word.
  const Case cases[] = {
      {"  codex --yolo", "codex"},
      {"'/opt/my agent/bin/run' --flag", "/opt/my agent/bin/run"},
      {"FOO=1 agent", "FOO=1"},
      {R"("a\"b\$c\d" e)", R"(a"b$c\d)"},
      {R"('a\b'c)", R"(a\bc)"},
      {R"(a\ b c)", "a b"},
      {"a\\\nb c", "ab"},
      {"ab\\", "ab"},
      {R"("it's" x)", "it's"},
      {R"('say "hi"')", R"(say "hi")"},
      {"   ", ""},
      {"''", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(first_shell_word(c.line), c.word) << c.line;
}

class AgentPresence : public MachineFixture {
 protected:
  void SetUp() override {
    // The base class empties and recreates dir, so it has to run before the scripts are written.
    MachineFixture::SetUp();
    script("bin/plaxon-fake-agent", "exit 0\n");
    script("bin/plaxon-fake-plain", "exit 0\n", false);
    // A directory normally carries execute permission too, so testing that permission alone would
    // take this one for a program.
    std::filesystem::create_directories(dir / "bin/plaxon-fake-dir");
  }
  AgentEntry entry(std::optional<std::string> command) {
    AgentEntry e;
    e.id = "fake";
    e.command = std::move(command);
    return e;
  }
};

TEST_F(AgentPresence, LooksUpBareNamesOnTheLoginShellsPath) {
  // The first entry does not exist; the search has to go on to the second.
  LoginShell login = shell_with("/nonexistent:" + (dir / "bin").string(), "", "");
  struct Case {
    std::optional<std::string> command;
    bool present;
  };
  const Case cases[] = {
      {"plaxon-fake-agent --flag", true},
      {"plaxon-fake-missing", false},
      {"plaxon-fake-plain", false},
      {"plaxon-fake-dir", false},
      {std::nullopt, true},
      {"  ", true},
      {(dir / "bin/plaxon-fake-agent").string(), true},
      {(dir / "bin/plaxon-fake-plain").string(), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(agent_is_present(entry(c.command), {}, login), c.present) << c.command.value_or("(none)");
  EXPECT_TRUE(log_.empty());
}

// The map leads from agent id to command. A blank command falls back to the entry's own, and one
// for the id "other" leaves "fake" alone.
TEST_F(AgentPresence, RequestCommandsReplaceTheEntrysCommandUnlessBlank) {
  LoginShell login = shell_with((dir / "bin").string(), "", "");
  EXPECT_TRUE(agent_is_present(entry("plaxon-fake-missing"), {{"fake", "plaxon-fake-agent"}}, login));
  EXPECT_FALSE(agent_is_present(entry("plaxon-fake-agent"), {{"fake", "plaxon-fake-missing"}}, login));
  EXPECT_TRUE(agent_is_present(entry("plaxon-fake-agent"), {{"fake", " \t"}}, login));
  EXPECT_TRUE(agent_is_present(entry("plaxon-fake-agent"), {{"other", "plaxon-fake-missing"}}, login));
}

TEST_F(AgentPresence, TildePathsAreExpanded) {
  // With HOME at the test directory, ~/bin is the fixture's bin, and the shell's PATH of /bin
  // plays no part.
  ScopedEnv home("HOME", dir.c_str());
  LoginShell login = shell_with("/bin", "", "");
  EXPECT_TRUE(agent_is_present(entry("~/bin/plaxon-fake-agent"), {}, login));
  EXPECT_FALSE(agent_is_present(entry("~/bin/plaxon-fake-plain"), {}, login));
}

TEST_F(AgentPresence, SilentLoginShellCountsEveryAgentPresent) {
  // This shell exits without the marker, so there is no PATH to search, and a command that is
  // absent in the lookup test above counts as present here.
  std::string shell = script("mute-shell", "exit 0\n");
  LoginShell login({[shell] { return shell; }, std::chrono::seconds(20), sink()});
  EXPECT_TRUE(agent_is_present(entry("plaxon-fake-missing"), {}, login));
}

}  // namespace
}  // namespace plaxon::agent
