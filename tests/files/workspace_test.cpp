/*
 * Exercises workspace path resolution and file uploads against real files in temporary
 * directories. The path tests compare resolved paths or exact error texts, so rewording an error
 * breaks them. The upload tests drive an UploadTable in the order open, chunk, commit: open
 * declares the size and hash and returns the id that the later calls name, and commit puts the
 * bytes at the destination. The declared hashes come from sha_hex, and committed_mode runs the
 * whole sequence for the tests of permission bits.
 */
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
  // "proj2" starts with the same characters as "proj", so a check by plain string prefix would
  // wrongly count it as inside the root.
  t.write("proj2/x", "");
  std::filesystem::create_symlink(t.root() / "proj", t.root() / "alias");
  // Spelled inside the root but leading out of it: "out" must be refused below for where it
  // points.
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

  // The empty path is accepted just like "." and a real subdirectory.
  for (const char* p : {"", ".", "src"}) EXPECT_TRUE(resolve_in_root(proj, p)) << p;
  EXPECT_EQ(resolve_in_root(proj, proj.string()), proj);
  // "src/../src" would end up inside the root and is still refused. An absolute path is judged by
  // where it lies: the root itself passes above, "/etc" and proj2 do not.
  for (const std::string& p :
       std::vector<std::string>{"src/../src", "..", "/etc", "out", (t.root() / "proj2").string()})
    EXPECT_EQ(resolve_in_root(proj, p).error().to_string(), "path escapes the workspace root: " + p) << p;
  EXPECT_FALSE(is_vcs_dir_name(".jj"));
  EXPECT_FALSE(is_vcs_dir_name(".GIT"));
  EXPECT_TRUE(is_vcs_dir_name(".svn"));
}

// Two lowercase digits for each byte, 64 in all. The zero padding matters: byte 0x0a must give
// "0a", as a bare "a" would shorten the text and no longer match.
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
  // chunk returns the total received so far, not the offset: 3 here, and 3 again after the restart
  // rather than 6.
  EXPECT_EQ(table.chunk("u_1", 0, "xyz"), 3u);
  EXPECT_EQ(table.chunk("u_1", 0, "abc"), 3u);  // a restart
  // A refused chunk must leave the upload as it was. Offset 5 does not continue from 3, and "defg"
  // would make 3 + 4 = 7 of 6 bytes; after both, "def" at offset 3 still completes the upload with
  // 6.
  EXPECT_EQ(table.chunk("u_1", 5, "x").error().to_string(), "upload u_1 expected offset 3, got 5");
  EXPECT_EQ(table.chunk("u_1", 3, "defg").error().to_string(), "upload u_1 overruns its declared size of 6 bytes");
  EXPECT_EQ(table.chunk("u_9", 0, "x").error().to_string(), "no such upload: u_9");
  EXPECT_EQ(table.chunk("u_1", 3, "def"), 6u);
  EXPECT_EQ(table.open(dest, 7, sha_hex("abcdefg"), std::nullopt, false).error().to_string(),
            "another upload is already open for " + dest.string() + " with different content");

  struct stat st {};
  ::stat(dest.c_str(), &st);
  // The expected modification time is 100 seconds later than the file's real one, so the commit
  // must report a conflict and leave "old" in place, although all 6 bytes have arrived.
  auto stale = table.commit("u_1", static_cast<std::uint64_t>(st.st_mtim.tv_sec) + 100);
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().conflict);
  std::ifstream in(dest);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");

  // The id is taken from the result, and sending from offset 0 works whether or not any bytes were
  // already held.
  auto again = table.open(dest, 6, sha_hex("abcdef"), std::nullopt, false);
  table.chunk(again->upload_id, 0, "abcdef");
  auto done = table.commit(again->upload_id, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
  ASSERT_TRUE(done);
  ::stat(dest.c_str(), &st);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // a replaced file keeps its mode
  for (const auto& e : std::filesystem::directory_iterator(t.root()))
    EXPECT_FALSE(e.path().filename().string().ends_with(".part"));

  // Size and byte count agree, so only the hash can stop this commit, and it must do so before "g"
  // appears.
  auto wrong = table.open(t.root() / "g", 1, sha_hex("a"), std::nullopt, false);
  table.chunk(wrong->upload_id, 0, "b");
  EXPECT_TRUE(table.commit(wrong->upload_id, std::nullopt).error().error.to_string().starts_with("sha256 mismatch"));
  EXPECT_FALSE(std::filesystem::exists(t.root() / "g"));
  EXPECT_EQ(check_temp_name("..").error().to_string(), "invalid temp: file name: ..");
  EXPECT_EQ(check_temp_name("a/b").error().to_string(), "invalid temp: file name: a/b");
  EXPECT_TRUE(check_temp_name("ok.png"));
}

// Commits one upload of "new" to `dest` and returns the new file's bits.
mode_t committed_mode(UploadTable& table, const std::filesystem::path& dest, const std::filesystem::path& root) {
  auto opened = table.open(dest, 3, sha_hex("new"), std::nullopt, false, root);
  EXPECT_TRUE(opened) << opened.error().to_string();
  // EXPECT_TRUE does not stop the function, so this return keeps a failed open from being
  // dereferenced. No caller expects a mode of 0, so the comparison fails there too.
  if (!opened) return 0;
  table.chunk(opened->upload_id, 0, "new");
  auto done = table.commit(opened->upload_id, std::nullopt);
  EXPECT_TRUE(done) << done.error().error.to_string();
  struct stat st {};
  // lstat does not follow links: if the commit had left a link at `dest`, the check for a regular
  // file would catch it.
  EXPECT_EQ(::lstat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << dest;
  return st.st_mode & 07777;
}

// A symbolic link's own bits (0777) never become the new file's: it takes
// those of the file the link names when that lies inside the root.
TEST(UploadTable, AnUploadOntoALinkTakesTheBitsOfTheFileItNamesInsideTheRoot) {
  // A second tree gives a link target beyond the root. Its mode 0604 differs from the 0644
  // expected for that case, so bits taken from it would show.
  TempTree t, outside;
  const auto root = t.root() / "proj";
  t.write("proj/inside.txt", "a");
  ::chmod((root / "inside.txt").c_str(), 0640);
  outside.write("secret", "s");
  ::chmod((outside.root() / "secret").c_str(), 0604);
  struct Case {
    const char* name;
    std::filesystem::path link_to;  // empty: a plain file of 0640
    mode_t mode;
  } cases[] = {
      {"to-inside", root / "inside.txt", 0640},
      {"dangling", root / "missing", 0644},
      {"to-outside", outside.root() / "secret", 0644},
      {"plain", {}, 0640},
  };
  UploadTable table;
  for (const auto& c : cases) {
    const auto dest = root / c.name;
    if (c.link_to.empty()) {
      t.write(std::string("proj/") + c.name, "old");
      ::chmod(dest.c_str(), 0640);
    } else {
      std::filesystem::create_symlink(c.link_to, dest);
    }
    EXPECT_EQ(committed_mode(table, dest, root), c.mode) << c.name;
  }
  // Nothing exists at this name, which gives the mode of a plain new file; the dangling and
  // outside links must end up with the same 0644.
  EXPECT_EQ(committed_mode(table, root / "fresh", root), 0644u);
}

// The directory an upload writes into is replaced before the commit: the
// commit fails and takes its dot file with it, wherever that now is.
TEST(UploadTable, ACommitIntoAReplacedDirectoryFailsAndLeavesNoDotFile) {
  TempTree t;
  t.write("dir/keep", "");
  UploadTable table;
  auto opened = table.open(t.root() / "dir/f.txt", 3, sha_hex("abc"), std::nullopt, false, t.root());
  ASSERT_TRUE(opened);
  table.chunk(opened->upload_id, 0, "abc");
  std::filesystem::rename(t.root() / "dir", t.root() / "moved");
  // The path "dir" exists again but is a different directory, so merely checking that it exists
  // would not notice the swap.
  std::filesystem::create_directory(t.root() / "dir");
  auto done = table.commit(opened->upload_id, std::nullopt);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().error.to_string(),
            "the directory of " + (t.root() / "dir/f.txt").string() + " was replaced during the upload");
  // Searches the whole tree, since the dot file could be in "moved" as well as in the new "dir".
  for (const auto& e : std::filesystem::recursive_directory_iterator(t.root()))
    EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();
  EXPECT_FALSE(std::filesystem::exists(t.root() / "dir/f.txt"));
  EXPECT_FALSE(std::filesystem::exists(t.root() / "moved/f.txt"));
}

// The system would cut a name at a zero byte and serve another file.
TEST(WorkspaceRoot, APathWithAZeroByteIsRefused) {
  TempTree t;
  t.write("proj/a.txt", "a");
  t.write("proj/sub/b", "b");
  const auto root = t.root() / "proj";
  using namespace std::string_literals;
  // The `s` suffix keeps the characters after the zero byte. Cut there, the name would be "a.txt",
  // which exists and would resolve. The error shows the byte as a backslash and a 0.
  EXPECT_EQ(resolve_in_root(root, "a.txt\0.png"s).error().to_string(), "path has a zero byte: a.txt\\0.png");
  EXPECT_EQ(resolve_in_root(root, "sub\0"s).error().to_string(), "path has a zero byte: sub\\0");
  // Cut at the zero byte, this would be the valid root itself.
  EXPECT_EQ(validate_workspace_root(root.string() + "\0/x"s).error().to_string(),
            "path has a zero byte: " + root.string() + "\\0/x");
  EXPECT_EQ(project_upload_dest(root.string(), "nul\0.txt"s).error().to_string(), "path has a zero byte: nul\\0.txt");
  EXPECT_FALSE(canonical_path(root / "a.txt\0"s));
  // The same name without the zero byte resolves, so the refusals above come from that byte alone.
  EXPECT_TRUE(resolve_in_root(root, "a.txt"));
}

}  // namespace
}  // namespace plaxon::files
