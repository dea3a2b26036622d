// The install line of a remote deploy, run by a real sh in a scratch
// directory: swaps, ".prev" files, the marker, and the undo when a later
// swap fails.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/deploy_stage.hpp"
#include "client/text.hpp"

namespace plaxon::client {
namespace {

namespace fs = std::filesystem;

// Runs the generated install line in a real shell, so that its quoting and its undo steps are
// tested and not just its text. A test puts old files and their .new replacements in a scratch
// directory, builds a StagedSet of the programs to swap, runs the line and reads the files back.
// Short contents such as d1 and d2 tell the old daemon from the new one. What the line prints is
// checked as well, because the caller learns from it whether a client was replaced.
class InstallLine : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("plaxon-stage-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The line is pasted together from these words, so each path must already be quoted for the
  // shell.
  std::string path(const char* name) const { return shell_quote((dir_ / name).string()); }
  void put(const char* name, const char* content) const { std::ofstream(dir_ / name) << content; }
  // A missing file reads as an empty string, so in the joined comparisons below it shows up as a
  // gap.
  std::string read(const char* name) const {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Runs the line; returns its exit status and fills `out`.
  int run(const std::string& line, std::string& out) const {
    // popen hands its text to a shell of its own, so the line is quoted once more to reach the
    // inner sh as a single argument. Standard error is dropped and only the marker output is
    // collected.
    FILE* pipe = ::popen(("sh -c " + shell_quote(line) + " 2>/dev/null").c_str(), "r");
    char buffer[512];
    while (auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // pclose returns a wait status, in which an exit code of 1 reads as 256, so the tests only
    // compare it with 0.
    return ::pclose(pipe);
  }
  StagedSet all() const { return {path("plaxond"), path("plaxon"), path("plaxon-tailnet")}; }

  fs::path dir_;
};

TEST(StagedName, IsTheInstalledBaseNameWithNew) {
  // Only the part after the last slash is used, so an unexpanded $HOME does not matter.
  EXPECT_EQ(staged_name("$HOME/.local/bin/plaxond"), "plaxond.new");
  EXPECT_EQ(staged_name("/opt/bin/plaxond-dev"), "plaxond-dev.new");
  EXPECT_EQ(staged_name("plaxon"), "plaxon.new");
}

TEST_F(InstallLine, FirstInstallSwapsEverythingAndReportsNoClientReplaced) {
  put("plaxond.new", "d2");
  put("plaxon.new", "c2");
  put("plaxon-tailnet.new", "t2");
  std::string out;
  ASSERT_EQ(run(install_line(all()), out), 0) << install_line(all());
  EXPECT_EQ(read("plaxond") + read("plaxon") + read("plaxon-tailnet"), "d2c2t2");
  // There was no daemon to keep, so no .prev file may appear.
  EXPECT_FALSE(fs::exists(dir_ / "plaxond.prev"));
  EXPECT_NE(out.find("plaxond-stage: client_replaced=0"), std::string::npos) << out;
  EXPECT_FALSE(stage_marker_says_replaced(out));
  // put() creates a plain file without an execute bit, so the line itself has to make the daemon
  // executable.
  EXPECT_NE(fs::status(dir_ / "plaxond").permissions() & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(InstallLine, UpdateKeepsPreviousFilesAndSaysTheClientWasReplaced) {
  put("plaxond", "d1");
  put("plaxon", "c1");
  put("plaxond.new", "d2");
  put("plaxon.new", "c2");
  std::string out;
  // Leaving out the helper takes its swap out of the line; asked for without its .new file, it
  // would make the line fail, as the next test shows.
  StagedSet staged{path("plaxond"), path("plaxon"), std::nullopt};
  ASSERT_EQ(run(install_line(staged), out), 0);
  EXPECT_EQ(read("plaxond") + read("plaxon"), "d2c2");
  EXPECT_EQ(read("plaxond.prev") + read("plaxon.prev"), "d1c1");
  EXPECT_TRUE(stage_marker_says_replaced(out)) << out;
}

TEST_F(InstallLine, AFailingHelperPutsDaemonAndClientBack) {
  put("plaxond", "d1");
  put("plaxond.new", "d2");
  put("plaxon.new", "c2");  // no client before: its undo removes it
  std::string out;          // no plaxon-tailnet.new: the helper swap fails
  // The set names three programs but only two are staged. The daemon and client swaps come first
  // and succeed, and then have to be undone when the helper fails.
  EXPECT_NE(run(install_line(all()), out), 0);
  EXPECT_EQ(read("plaxond"), "d1");
  EXPECT_EQ(read("plaxond.prev"), "d1") << "the .prev stays for a later rollback";
  EXPECT_FALSE(fs::exists(dir_ / "plaxon"));
  // The marker is absent after a failure, so a caller cannot take an undone install for a finished
  // one.
  EXPECT_EQ(out, "");
}

TEST_F(InstallLine, ClientOnlyLineAndNothingStaged) {
  put("plaxon", "c1");
  put("plaxon.new", "c2");
  std::string out;
  StagedSet staged{std::nullopt, path("plaxon"), std::nullopt};
  // Without a daemon in the set, the line carries none of the daemon's bookkeeping.
  EXPECT_EQ(install_line(staged).find("plaxond_replaced"), std::string::npos);
  ASSERT_EQ(run(install_line(staged), out), 0);
  EXPECT_EQ(read("plaxon"), "c2");
  EXPECT_TRUE(stage_marker_says_replaced(out));
  // An empty set gives an empty line, so there is nothing to run.
  EXPECT_EQ(install_line({}), "");
}

}  // namespace
}  // namespace plaxon::client
