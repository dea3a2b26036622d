/*
 * Checks the order and the rules by which the daemon program is found, using real files in a
 * scratch tree. Each test places scripts or unusable files at candidate places, calls the search
 * with a given program place and environment, and compares the path or the error text. The scratch
 * environment puts HOME and the first PATH entry inside the tree, so a test decides what lies
 * there.
 */
#include "lifecycle/locate.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "fixture.hpp"

namespace plaxon::lifecycle {
namespace {
using testing::Scratch;
using testing::write_script;
namespace fs = std::filesystem;

const std::string kScript = "#!/bin/sh\nexit 0\n";

class LocateTest : public ::testing::Test {
 protected:
  // The running program: root/app/plaxon unless a test says otherwise.
  ProgramPlace place(const char* exe = "app/plaxon") const { return ProgramPlace{std::nullopt, scratch_ / exe}; }
  Result<fs::path> locate(const ProgramPlace& p, std::vector<paths::Environment::Entry> extra = {}) const {
    return locate_daemon_binary(p, scratch_.env(std::move(extra)));
  }
  // Makes a candidate that exists but has mode 0644, so only the missing execute bit can rule it
  // out.
  void plain_file(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "not a program\n";
    fs::permissions(path, fs::perms(0644));
  }
  Scratch scratch_;
};

TEST_F(LocateTest, ExplicitSettingIsTakenUncheckedAndEmptyIsIgnored) {
  // The path does not exist and is still returned, so the setting bypasses the executable check.
  // An empty value acts as if unset, and the search goes on to ~/.local/bin.
  EXPECT_EQ(locate(place(), {{"PLAXOND_BIN", "/nowhere/plaxond"}}), fs::path("/nowhere/plaxond"));
  write_script(scratch_ / "home/.local/bin/plaxond", kScript);
  EXPECT_EQ(locate(place(), {{"PLAXOND_BIN", ""}}), scratch_ / "home/.local/bin/plaxond");
}

TEST_F(LocateTest, TheDaemonItselfAndItsNeighbours) {
  write_script(scratch_ / "app/plaxond", kScript);
  write_script(scratch_ / "other/plaxond", kScript);
  EXPECT_EQ(locate(place("other/plaxond")), scratch_ / "other/plaxond");  // itself, not the one beside
  EXPECT_EQ(locate(place("app/plaxon")), scratch_ / "app/plaxond");

  // Through a symbolic link to the client placed elsewhere: beside the target.
  write_script(scratch_ / "app/plaxon", kScript);
  fs::create_directories(scratch_ / "links");
  fs::create_symlink(scratch_ / "app/plaxon", scratch_ / "links/plaxon");
  // The links directory holds no plaxond, so the match can only come from following the link to
  // its target.
  EXPECT_EQ(locate(place("links/plaxon")), scratch_ / "app/plaxond");

  // Beside an absolute argv[0].
  fs::create_directories(scratch_ / "elsewhere");
  // The second path has no plaxond beside it, so the hit must come from the first, argv[0].
  EXPECT_EQ(locate_daemon_binary(ProgramPlace{scratch_ / "app/plaxon", scratch_ / "elsewhere/x"}, scratch_.env()),
            scratch_ / "app/plaxond");
}

TEST_F(LocateTest, EveryFoundCandidateMustBeAnExecutableFile) {
  // Three unusable candidates come before the good one. Each must be passed over without ending
  // the search, which then reaches bin2, the second PATH entry.
  plain_file(scratch_ / "app/plaxond");                  // beside, not executable
  plain_file(scratch_ / "home/.local/bin/plaxond");      // not executable
  fs::create_directories(scratch_ / "fakebin/plaxond");  // a directory
  write_script(scratch_ / "bin2/plaxond", kScript);
  const std::string path = (scratch_ / "fakebin").string() + ":" + (scratch_ / "bin2").string();
  EXPECT_EQ(locate(place(), {{"PATH", path}}), scratch_ / "bin2/plaxond");
}

TEST_F(LocateTest, EmptyOrRelativePathEntriesNeverMeanTheCurrentDirectory) {
  write_script(scratch_ / "cwd/plaxond", kScript);
  // With cwd as the current directory, "." or an empty entry would find the first script and "sub"
  // the second, so a wrong reading of any of them shows up as a found path.
  write_script(scratch_ / "cwd/sub/plaxond", kScript);
  const auto before = fs::current_path();
  fs::current_path(scratch_ / "cwd");
  const auto found = locate(place(), {{"PATH", ":sub:.:/nonexistent:"}});
  // The current directory belongs to the whole process, and a failed ASSERT leaves the test at
  // once, so it is restored before the checks.
  fs::current_path(before);
  ASSERT_FALSE(found) << found->string();
  EXPECT_EQ(found.error().to_string(),
            "no plaxond beside " + (scratch_ / "app/plaxon").string() + " or in the running app");
}

TEST_F(LocateTest, UnknownRunningProgram) {
  // With neither argv[0] nor a program path there is no place to look beside, and the call fails
  // instead of going on to PATH.
  const auto found = locate_daemon_binary(ProgramPlace{}, scratch_.env());
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().message(), "resolving this executable");
}

TEST(IsExecutable, RegularFilesWithAnExecuteBit) {
  Scratch scratch;
  write_script(scratch / "x", kScript);
  // Mode 0701 has execute bits for the owner and others but none for the group, so not all three
  // are needed.
  fs::permissions(scratch / "x", fs::perms(0701));
  EXPECT_TRUE(is_executable(scratch / "x"));
  fs::permissions(scratch / "x", fs::perms(0600));
  EXPECT_FALSE(is_executable(scratch / "x"));
  // The scratch root has its owner's execute bit set as well, so it is refused for being a
  // directory.
  EXPECT_FALSE(is_executable(scratch.root()));
  EXPECT_FALSE(is_executable(scratch / "missing"));
}

}  // namespace
}  // namespace plaxon::lifecycle
