// Completion scripts: generated from the tree, syntactically valid for the
// shells at hand, and completing the tree's words when bash runs them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "client/cli/completion.hpp"
#include "client/cli/tree.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

struct ShellRun {
  // Stays -1 when the command could not be started, so a failed start never looks like success.
  int status = -1;
  std::string out;
};

ShellRun run(const std::string& command) {
  ShellRun r;
  // The redirection is appended last, so the shell's error messages land in the same output and
  // can be shown when a check fails.
  std::FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  // The output has been read to its end by now; closing earlier could cut off a command that is
  // still writing. pclose waits for the command and returns a wait status, which has to be
  // decoded.
  int status = ::pclose(p);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The shell applies redirections from left to right, so the 2>&1 that run adds sends errors to
// /dev/null too.
bool have(const char* program) { return run(std::string("command -v ") + program + " >/dev/null").status == 0; }

class CompletionScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run at the same time out of each other's
    // directory.
    dir_ = fs::temp_directory_path() / ("plaxon-completion-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path write(Shell shell, std::string_view program = "plaxon") {
    fs::path file = dir_ / ("script." + std::string(word_of(shell)));
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before a shell reads it.
    std::ofstream(file) << completion_script(shell, root_, program);
    return file;
  }

  // The words bash offers for the line, the cursor at its end.
  std::string bash_complete(const fs::path& script, const std::string& line) {
    // Does by hand what bash does on Tab: fills COMP_WORDS, points COMP_CWORD at the last word and
    // calls the completion function. "plaxon tab s" gives three words and index 2. The line sits
    // inside single quotes, so it must not contain one itself.
    std::string cmd =
        "bash -c 'source \"" + script.string() + "\"; COMP_WORDS=(" + line +
        "); COMP_CWORD=$((${#COMP_WORDS[@]}-1)); _plaxon plaxon; for w in \"${COMPREPLY[@]}\"; do echo \"$w\"; done'";
    return run(cmd).out;
  }

  CommandDef root_ = build_root_command("1.4.0 (release)");
  fs::path dir_;
};

TEST_F(CompletionScript, BashScriptIsValidAndCompletesTheTree) {
  if (!have("bash")) GTEST_SKIP() << "bash is not installed";
  fs::path script = write(Shell::Bash);
  // With -n the shell parses the script without running it.
  ShellRun check = run("bash -n " + script.string());
  EXPECT_EQ(check.status, 0) << check.out;

  // The order of the candidates is part of the expectation, and it is not alphabetical.
  EXPECT_EQ(bash_complete(script, "plaxon tab s"), "spawn\nsend\n");
  EXPECT_EQ(bash_complete(script, "plaxon tab ls --"), "--all\n--json\n--help\n");
  // The empty quoted word stands for a cursor after a space, where nothing has been typed yet and
  // both values fit.
  EXPECT_EQ(bash_complete(script, "plaxon tab spawn x --direction \"\""), "right\ndown\n");
  EXPECT_EQ(bash_complete(script, "plaxon completion z"), "zsh\n");
  EXPECT_EQ(bash_complete(script, "plaxon server tailscale o"), "on\noff\n");
  // Hidden verbs are not offered.
  EXPECT_EQ(bash_complete(script, "plaxon st"), "");
  // The server verb also has a hidden "list", which must not show up beside "logs".
  EXPECT_EQ(bash_complete(script, "plaxon server l"), "logs\n");
}

TEST_F(CompletionScript, ZshScriptIsValid) {
  if (!have("zsh")) GTEST_SKIP() << "zsh is not installed";
  fs::path script = write(Shell::Zsh);
  ShellRun check = run("zsh -n " + script.string());
  EXPECT_EQ(check.status, 0) << check.out;
  std::string text = completion_script(Shell::Zsh, root_, "plaxon");
  EXPECT_TRUE(text.starts_with("#compdef plaxon\n"));
  EXPECT_NE(text.find("'--direction=[Where the new pane lands relative to yours]:DIRECTION:(right down)'"),
            std::string::npos);
}

TEST_F(CompletionScript, FishScriptIsValidWhenFishIsInstalled) {
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  fs::path script = write(Shell::Fish);
  ShellRun check = run("fish --no-execute " + script.string());
  EXPECT_EQ(check.status, 0) << check.out;
}

TEST_F(CompletionScript, EveryShellNamesTheProgramAndLeavesHiddenVerbsOut) {
  // The scripts are only searched as text, so Elvish and PowerShell are covered without being
  // installed.
  for (Shell shell : {Shell::Bash, Shell::Elvish, Shell::Fish, Shell::PowerShell, Shell::Zsh}) {
    std::string text = completion_script(shell, root_, "plaxon-beta");
    EXPECT_NE(text.find("plaxon-beta"), std::string::npos) << word_of(shell);
    EXPECT_EQ(text.find("stdio"), std::string::npos) << word_of(shell);
    // An empty script would also lack "stdio"; finding a visible word shows that the tree was
    // really written out.
    EXPECT_NE(text.find("touch2-path"), std::string::npos) << word_of(shell);
  }
}

}  // namespace
}  // namespace plaxon::client
