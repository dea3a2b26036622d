// Finding the client program beside the running program.
#include <fstream>

#include <gtest/gtest.h>

#include "paths/product.hpp"
#include "temp_dir.hpp"

namespace plaxon::paths {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Checks that locate_product_binaries finds plaxon in the directory of the program path it is
// given, and in the running executable's directory when that path is a bare name or empty. The
// first test builds a scratch tree, where plaxond itself need not exist. The second has to work
// beside the test binary, so it creates a file there and removes it again.
TEST(Product, ClientBesideTheRunningProgram) {
  TempDir tmp;
  fs::create_directories(tmp / "bin");
  fs::create_directories(tmp / "real");
  std::ofstream(tmp / "real/plaxon") << "#!/bin/sh\n";
  fs::create_symlink(tmp / "real/plaxon", tmp / "bin/plaxon");
  fs::create_directories(tmp / "bin/plaxon-dir/plaxon");

  // The result keeps the link's own path, not that of its target.
  EXPECT_EQ(locate_product_binaries((tmp / "bin/plaxond").string()), tmp / "bin/plaxon");  // link followed
  EXPECT_EQ(locate_product_binaries((tmp / "real/plaxond").string()), tmp / "real/plaxon");
  EXPECT_EQ(locate_product_binaries((tmp / "bin/plaxon-dir/plaxond").string()), std::nullopt);  // a directory
  EXPECT_EQ(locate_product_binaries((tmp / "empty/plaxond").string()), std::nullopt);
}

TEST(Product, RelativeArgumentFallsBackToTheExecutablePath) {
  // /proc/self/exe links to the running test binary, the same directory the fallback has to arrive
  // at.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "plaxon";
  fs::remove(beside);  // left over from an interrupted run
  EXPECT_EQ(locate_product_binaries("plaxond"), std::nullopt);
  std::ofstream(beside) << "x";
  EXPECT_EQ(locate_product_binaries("plaxond"), beside);
  EXPECT_EQ(locate_product_binaries(""), beside);
  fs::remove(beside);
}

}  // namespace
}  // namespace plaxon::paths
