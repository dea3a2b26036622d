// The one whole-file reader: "missing" as a value, every other outcome of
// one fixture directory (a file, a directory, a FIFO, a link, a file over
// the limit) in one table.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/read_file.hpp"

namespace plaxon {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory holding one entry of each kind, removed again afterwards.
class ReadFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/plaxon-read-file-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // 100,000 bytes plus the 3 of "end" make 100,003, the exact size that the limits in the table
    // are set around.
    std::ofstream(dir_ / "file", std::ios::binary) << std::string(100'000, 'x') << "end";
    fs::create_directory(dir_ / "dir");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "file", dir_ / "link");
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(ReadFile, GivenEachKindOfEntryThenContentNoneOrTheError) {
  const std::string whole = std::string(100'000, 'x') + "end";
  // A row with neither content nor error expects success holding nullopt, which is how a missing
  // file is told apart from a failed read.
  struct Case {
    const char* name;
    ReadFileOptions options;
    std::optional<std::string> content;  // when it reads
    std::string error;                   // else
  } cases[] = {
      {"file", {}, whole, ""},
      {"missing", {}, std::nullopt, ""},
      {"link", {}, whole, ""},
      {"link", {.follow_link = false}, std::nullopt, "Too many levels of symbolic links"},
      {"dir", {}, std::nullopt, "Is a directory"},
      {"fifo", {}, std::nullopt, "not a regular file"},
      {"file", {.max_bytes = 100'003}, whole, ""},
      {"file", {.max_bytes = 100'002}, std::nullopt, "larger than 100002 bytes: File too large"},
  };
  for (const Case& c : cases) {
    auto got = read_file(dir_ / c.name, c.options);
    // An error text in the row means the read must fail with exactly that message; the continue
    // keeps the content check from touching a result without a value.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ(*got, c.content) << c.name;
  }
}

// Files under /proc report a size of 0 yet have content, so a reader that trusted the reported
// size would return an empty string.
TEST(ReadFileProc, ReadsAProcFileThatReportsNoSize) {
  auto got = read_file("/proc/self/status");
  // Two checks in one: the read succeeded, and the file was there.
  ASSERT_TRUE(got && *got);
  EXPECT_NE((*got)->find("Pid:"), std::string::npos);
}

}  // namespace
}  // namespace plaxon
