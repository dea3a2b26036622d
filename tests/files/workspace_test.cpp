#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/core.h>
#include <openssl/sha.h>

#include <fstream>

#include "files/upload.hpp"
#include "files/workspace.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

using test::TempTree;

TEST(WorkspaceRoot, ValidatesAndResolvesInsideTheRoot) {
  TempTree t;
  t.write("proj/src/a.txt", "");
  t.write("proj2/x", "");
  std::filesystem::create_symlink(t.root() / "proj", t.root() / "alias");
  std::filesystem::create_symlink("/tmp", t.root() / "proj/out");
  const auto proj = t.root() / "proj";
  for (const auto& spelling : {proj.string() + "/", proj.string() + "/.", (t.root() / "alias").string()})
    EXPECT_EQ(validate_workspace_root(spelling), proj) << spelling;
  EXPECT_EQ(validate_workspace_root("proj").error().to_string(), "workspace root must be absolute: proj");
  EXPECT_EQ(validate_workspace_root("").error().to_string(), "workspace root must be absolute: ");
  EXPECT_EQ(validate_workspace_root((proj / "src/a.txt").string()).error().to_string(),
            "workspace root is not a directory: " + (proj / "src/a.txt").string());
  EXPECT_EQ(validate_workspace_root((t.root() / "none").string()).error().to_string(),
            "resolving workspace root " + (t.root() / "none").string() + ": No such file or directory (os error 2)");

  for (const char* p : {"", ".", "src"}) EXPECT_TRUE(resolve_in_root(proj, p)) << p;
  EXPECT_EQ(resolve_in_root(proj, proj.string()), proj);
  for (const std::string& p :
       std::vector<std::string>{"src/../src", "..", "/etc", "out", (t.root() / "proj2").string()})
    EXPECT_EQ(resolve_in_root(proj, p).error().to_string(), "path escapes the workspace root: " + p) << p;
  EXPECT_FALSE(is_vcs_dir_name(".jj"));
  EXPECT_FALSE(is_vcs_dir_name(".GIT"));
  EXPECT_TRUE(is_vcs_dir_name(".svn"));
}

std::string sha_hex(std::string_view data) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out);
  std::string hex;
  for (unsigned char c : out) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST(UploadTable, RewindsOnOffsetZeroAndChecksBeforeRenaming) {
  TempTree t;
  UploadTable table;
  const auto dest = t.root() / "f.txt";
  t.write("f.txt", "old");
  ::chmod(dest.c_str(), 0640);
  auto opened = table.open(dest, 6, sha_hex("abcdef"), std::nullopt, false);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->upload_id, "u_1");
  EXPECT_EQ(table.chunk("u_1", 0, "xyz"), 3u);
  EXPECT_EQ(table.chunk("u_1", 0, "abc"), 3u);  // a restart
  EXPECT_EQ(table.chunk("u_1", 5, "x").error().to_string(), "upload u_1 expected offset 3, got 5");
  EXPECT_EQ(table.chunk("u_1", 3, "defg").error().to_string(), "upload u_1 overruns its declared size of 6 bytes");
  EXPECT_EQ(table.chunk("u_9", 0, "x").error().to_string(), "no such upload: u_9");
  EXPECT_EQ(table.chunk("u_1", 3, "def"), 6u);
  EXPECT_EQ(table.open(dest, 7, sha_hex("abcdefg"), std::nullopt, false).error().to_string(),
            "another upload is already open for " + dest.string() + " with different content");

  struct stat st {};
  ::stat(dest.c_str(), &st);
  auto stale = table.commit("u_1", static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 100);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().conflict);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");

  auto again = table.open(dest, 6, sha_hex("abcdef"), std::nullopt, false);
  table.chunk(again->upload_id, 0, "abcdef");
  auto done = table.commit(again->upload_id, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  ASSERT_TRUE(done);
  ::stat(dest.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // a replaced file keeps its mode
  for (const auto& e : std::filesystem::directory_iterator(t.root()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part"));

  auto wrong = table.open(t.root() / "g", 1, sha_hex("a"), std::nullopt, false);
  table.chunk(wrong->upload_id, 0, "b");
  EXPECT_TRUE(table.commit(wrong->upload_id, std::nullopt).error().error.to_string().starts_with("sha256 mismatch"));
  EXPECT_FALSE(std::filesystem::exists(t.root() / "g"));
  EXPECT_EQ(check_temp_name("..").error().to_string(), "invalid temp: file name: ..");
  EXPECT_EQ(check_temp_name("a/b").error().to_string(), "invalid temp: file name: a/b");
  EXPECT_TRUE(check_temp_name("ok.png"));
}

}  // namespace
}  // namespace plaxon::files
