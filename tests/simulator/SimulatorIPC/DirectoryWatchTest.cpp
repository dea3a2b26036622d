// IPCDirectoryWatch: a change of the directory ends a wait; a directory not
// there yet is watched through its parent; nothing to watch only sleeps.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "SimulatorIPC/DirectoryWatch.hpp"

namespace SimulatorIPC {
namespace {

namespace fs = std::filesystem;

class DirectoryWatchTest : public ::testing::Test {
 protected:
  fs::path directory = fs::temp_directory_path() / ("ipc-watch-" + std::to_string(::getpid()));
  void SetUp() override { fs::create_directories(directory); }
  void TearDown() override { fs::remove_all(directory); }
};

TEST_F(DirectoryWatchTest, AnEntryAddedEndsTheWait) {
  IPCDirectoryWatch watch(directory.string());
  ASSERT_TRUE(watch.registered());
  EXPECT_FALSE(watch.wait(20));
  std::ofstream(directory / "guest.sock") << "x";
  EXPECT_TRUE(watch.wait(10000));
  EXPECT_FALSE(watch.wait(20));  // the change was consumed
}

TEST_F(DirectoryWatchTest, AMissingDirectoryIsWatchedThroughItsParent) {
  IPCDirectoryWatch watch((directory / "later").string());
  ASSERT_TRUE(watch.registered());
  fs::create_directory(directory / "later");
  EXPECT_TRUE(watch.wait(10000));

  IPCDirectoryWatch nothing((directory / "none" / "deeper").string());
  EXPECT_FALSE(nothing.registered());
  EXPECT_FALSE(nothing.wait(10));
}

}  // namespace
}  // namespace SimulatorIPC
