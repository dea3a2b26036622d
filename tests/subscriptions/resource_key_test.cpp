/*
 * Checks parse_resource_key against a real directory tree: accepted keys come back in one normal
 * form, and the others give an exact error text.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "subscriptions/resource_key.hpp"

namespace plaxon::subscriptions {
namespace {

namespace fs = std::filesystem;

TEST(ResourceKey, NormalisesRootsAndRefusesWhatIsNoResource) {
  // The process id keeps test runs going on at the same time out of each other's directories.
  fs::path base = fs::temp_directory_path() / ("plaxon-key-" + std::to_string(::getpid()));
  // An empty .git directory is enough for the root to pass as a repository.
  fs::create_directories(base / "repo" / ".git");
  fs::create_directories(base / "plain");
  fs::create_directory_symlink(base / "repo", base / "link");
  std::ofstream(base / "file") << "x";
  // The temp directory may itself lie behind a symlink, so expected roots are made canonical, as
  // the parser does with "link". The two errors for "file" and "none" quote the path as given
  // instead.
  const std::string repo = fs::canonical(base / "repo").string();
  const std::string plain = fs::canonical(base / "plain").string();
  struct Case {
    std::string key, want, error;
  } cases[] = {
      {"status:", "status:", ""},
      {"view:host", "view:host", ""},
      {"git:" + (base / "link").string(), "git:" + repo, ""},
      {"head:" + repo, "head:" + repo, ""},
      {"fs:" + (base / "link").string(), "fs:" + repo, ""},
      {plain, "fs:" + plain, ""},
      {"git:" + plain, "", "not a git repository: " + plain},
      {"status:x", "", "watch root must be absolute: status:x"},
      {"fs:relative", "", "watch root must be absolute: relative"},
      {"fs:" + (base / "file").string(), "", "watch root is not a directory: " + (base / "file").string()},
      {"fs:" + (base / "none").string(), "",
       "resolving watch root " + (base / "none").string() + ": No such file or directory"},
  };
  // An empty error marks a case that must parse. A bare absolute path is taken as an fs key.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto got = parse_resource_key(c.key);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().to_string(), c.error);
    }
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace plaxon::subscriptions
