// The simulator side's whole-file reader and staged writer: a read says why
// it found nothing, and a write that fails leaves the old file whole and no
// temporary beside it.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "QZControlCore/io/Files.hpp"

namespace fs = std::filesystem;

namespace {

// Checks whole-file reading with a size bound and atomic replacement, using real files in a fresh
// directory for each test. Failures are provoked with the operating system's own limits and
// obstacles, and counting directory entries afterwards shows whether a write left anything beside
// its target.
class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array and not a string literal, because mkdtemp overwrites the X characters in
    // place.
    char pattern[] = "/tmp/files-test.XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
  }

  fs::path dir_;
};

// Writes past `bytes` fail with EFBIG while it lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // By default SIGXFSZ ends the process. Ignoring it lets the oversized write return an error
    // that the code under test can report.
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit = saved_;
    // Lowers the soft limit alone. The hard limit keeps its value, so the destructor can raise the
    // soft limit again without privileges.
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
};

TEST_F(FilesTest, ReadsWholeFilesAndSaysWhyNot) {
  const auto file = (dir_ / "f").string();
  std::ofstream(file) << std::string(100000, 'x');
  std::error_code error;
  // The bound is inclusive: a file of 100000 bytes passes with a bound of 100000 and fails with
  // 99999.
  EXPECT_EQ(QZControlCore::readWholeFile(file, 100000, &error)->size(), 100000u);
  EXPECT_FALSE(error);
  EXPECT_FALSE(QZControlCore::readWholeFile(file, 99999, &error));
  EXPECT_EQ(error, std::errc::file_too_large);
  EXPECT_FALSE(QZControlCore::readWholeFile((dir_ / "missing").string(), 10, &error));
  EXPECT_EQ(error, std::errc::no_such_file_or_directory);
  EXPECT_FALSE(QZControlCore::readWholeFile(dir_.string(), 10, &error));
  EXPECT_EQ(error, std::errc::is_a_directory);
  // A file that stat calls empty still reads whole, within the bound.
  EXPECT_NE(QZControlCore::readWholeFile("/proc/self/cmdline")->find('\0'), std::string::npos);
  EXPECT_FALSE(QZControlCore::readWholeFile("/proc/self/cmdline", 1, &error));
  EXPECT_EQ(error, std::errc::file_too_large);
}

TEST_F(FilesTest, AStagedWriteReplacesTheFileOrLeavesItWhole) {
  const auto file = (dir_ / "settings.json").string();
  QZControlCore::writeAtomically(file, "first");
  QZControlCore::writeAtomically(file, "second", {.mode = 0640});
  EXPECT_EQ(*QZControlCore::readWholeFile(file), "second");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // umask can be read only by setting it, so the old value is put straight back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The requested mode is subject to the umask: with a mask of 077, 0640 becomes 0600.
  EXPECT_EQ(info.st_mode & 0777, 0640u & ~mask);
  EXPECT_EQ(entries(), 1u);

  {
    // Limited to this block so that the normal limit is back before the later writes.
    FileSizeLimit limit(4);
    EXPECT_THROW(QZControlCore::writeAtomically(file, "third, longer than the limit"), std::system_error);
  }
  EXPECT_EQ(*QZControlCore::readWholeFile(file), "second");
  EXPECT_EQ(entries(), 1u) << "no temporary is left behind";

  fs::create_directory(dir_ / "taken");
  EXPECT_THROW(QZControlCore::writeAtomically((dir_ / "taken").string(), "x"), std::system_error);
  EXPECT_THROW(QZControlCore::writeAtomically((dir_ / "no" / "such").string(), "x"), std::system_error);
  // The two entries are settings.json and taken, so neither failed write left a temporary in the
  // directory.
  EXPECT_EQ(entries(), 2u);
}

}  // namespace
