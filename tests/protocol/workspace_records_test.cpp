/*
 * Checks the JSON form of the workspace records: directory listings, search matches, git status
 * and history, agents and install results. Values are written and read back with
 * expect_round_trip, variant spellings go through reread, and refused input through read_error.
 * The git status gets the most attention, since it is written as a bare string or as an object
 * with one key, depending on whether the state carries data.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/workspace_records.hpp"
#include "records_support.hpp"

namespace plaxon::protocol {
namespace {

using testing::expect_round_trip;
using testing::read_error;
using testing::reread;

TEST(WorkspaceRecords, WriteExactKeysAndReadBack) {
  // The symlink members are unset and left out of the text, but `ignored` is written even when
  // false.
  DirEntry plain{"a.txt", EntryKind::file, 12, 0};
  expect_round_trip(plain, R"({"name":"a.txt","kind":"file","size":12,"mtime":0,"ignored":false})");
  // An entry that is a link keeps two kinds: its own, and in `target_kind` that of what it points
  // to.
  DirEntry link{"l", EntryKind::symlink, 1, 2, "../x", EntryKind::unloaded_dir, true};
  expect_round_trip(link, R"({"name":"l","kind":"symlink","size":1,"mtime":2,)"
                          R"("symlink_target":"../x","target_kind":"unloaded_dir","ignored":true})");
  expect_round_trip(PathListing{"src", {plain}, "a.txt", std::nullopt},
                    R"({"path":"src","entries":[{"name":"a.txt","kind":"file","size":12,)"
                    R"("mtime":0,"ignored":false}],"next_after":"a.txt"})");
  // A listing that failed still has its path and an empty `entries` list beside the error.
  expect_round_trip(PathListing{"x", {}, std::nullopt, "denied"}, R"({"path":"x","entries":[],"error":"denied"})");

  expect_round_trip(SearchMatch{"f", 3, "hit"}, R"({"path":"f","line":3,"text":"hit"})");
  // A span is written as an array of two numbers, not as an object. 4294967295 is the largest u32;
  // one more is refused below. The offset and the three lists are left out when they have their
  // defaults, as the match above shows.
  expect_round_trip(SearchMatch{"f", 3, "hit", 4096, {{0, 3}, {1, 4294967295u}}, {"b"}, {"a1", "a2"}},
                    R"({"path":"f","line":3,"text":"hit","text_offset":4096,)"
                    R"("spans":[[0,3],[1,4294967295]],"before":["b"],"after":["a1","a2"]})");

  // A state without data is written as a bare string, and the zero counts and the false `binary`
  // are left out.
  expect_round_trip(GitStatusEntry{"n", GitUntracked{}}, R"({"path":"n","status":"untracked"})");
  expect_round_trip(GitStatusEntry{"i", GitIgnored{}, std::nullopt, 0, 0, true},
                    R"({"path":"i","status":"ignored","binary":true})");
  // Tracked and unmerged states carry two values, so they become an object whose single key names
  // the state.
  expect_round_trip(GitStatusEntry{"m", GitTracked{GitChange::modified, GitChange::unmodified}, "old", 5, 2},
                    R"({"path":"m","status":{"tracked":{"index_status":"modified","worktree_status":"unmodified"}},)"
                    R"("original_path":"old","additions":5,"deletions":2})");
  expect_round_trip(GitStatusEntry{"c", GitUnmerged{GitUnmergedSide::added, GitUnmergedSide::added}},
                    R"({"path":"c","status":{"unmerged":{"first_head":"added","second_head":"added"}}})");

  // The timestamp is signed, so a negative one must survive. The empty tag list is left out,
  // whereas `unpushed` is written even when false.
  expect_round_trip(GitCommitEntry{"abc", "a", "fix", "Ann", "a@x", "2 days ago", -86400},
                    R"({"sha":"abc","short_sha":"a","subject":"fix","author":"Ann",)"
                    R"("author_email":"a@x","relative_date":"2 days ago","timestamp":-86400,)"
                    R"("unpushed":false})");
  expect_round_trip(GitCommitEntry{"abc", "a", "s", "A", "e", "now", 1, {"v1"}, true},
                    R"({"sha":"abc","short_sha":"a","subject":"s","author":"A","author_email":"e",)"
                    R"("relative_date":"now","timestamp":1,"tags":["v1"],"unpushed":true})");
  // Unlike a GitStatusEntry, a commit's file writes its counts and `binary` even when they are
  // zero and false.
  expect_round_trip(GitCommitFile{"p", std::nullopt, GitChange::type_changed},
                    R"({"path":"p","status":"type_changed","additions":0,"deletions":0,)"
                    R"("binary":false})");
  expect_round_trip(GitBranchEntry{"main"}, R"({"name":"main","remote":false})");
  // An unset command is left out and not written as null; `present` is written in both cases and
  // is required on reading.
  expect_round_trip(AgentPresence{"claude", std::nullopt, false}, R"({"id":"claude","present":false})");
  expect_round_trip(AgentPresence{"codex", "codex --x", true},
                    R"({"id":"codex","command":"codex --x","present":true})");
  expect_round_trip(InstallResult{"claude", "Claude", "hooks", "/h", InstallStatus::skipped},
                    R"({"id":"claude","name":"Claude","kind":"hooks","path":"/h","status":"skipped"})");
}

TEST(WorkspaceRecords, StatusReadsItsAlternativeForms) {
  // A state without data may also come as an object holding null. It reads the same and is written
  // back as the bare string.
  EXPECT_EQ(reread<GitStatusEntry>(R"({"path":"x","status":{"untracked":null}})"),
            R"({"path":"x","status":"untracked"})");
  // The two values may come as an array in member order, index first and worktree second. Swapping
  // the members of GitTracked would silently swap their meaning here.
  EXPECT_EQ(reread<GitStatusEntry>(R"({"status":{"tracked":["added","deleted"]},"path":"x"})"),
            R"({"path":"x","status":{"tracked":{"index_status":"added","worktree_status":"deleted"}}})");
  // The counts and the flag may be missing on reading, although the writer puts them in.
  EXPECT_EQ(reread<GitCommitFile>(R"({"path":"p","status":"added"})"),
            R"({"path":"p","status":"added","additions":0,"deletions":0,"binary":false})");
  EXPECT_EQ(reread<GitBranchEntry>(R"({"name":"b"})"), R"({"name":"b","remote":false})");
}

// Several numbers lie just outside their range: 4294967296 is one above the largest u32 and
// 9223372036854775808 one above the largest i64. A state without data accepts null as its content
// but not a number, and the status itself may not be null.
TEST(WorkspaceRecords, RefusalsNameTheFault) {
  struct Case {
    // Holds read_error for one record type, so that a single table can cover them all.
    std::function<std::string(std::string_view)> read;
    std::string json;
    std::string error;
  } cases[] = {
      {read_error<SearchMatch>, R"({"path":"f","line":1,"text":"t","spans":[[1,2,3]]})",
       "invalid length 3, expected an array of length 2"},
      {read_error<SearchMatch>, R"({"path":"f","line":1,"text":"t","spans":[[1]]})",
       "invalid length 1, expected an array of length 2"},
      {read_error<SearchMatch>, R"({"path":"f","line":1,"text":"t","spans":[[0,4294967296]]})",
       "invalid value: integer `4294967296`, expected u32"},
      {read_error<SearchMatch>, R"({"path":"f","line":-1,"text":"t"})", "invalid value: integer `-1`, expected u64"},
      {read_error<DirEntry>, R"({"name":"a","kind":"folder","size":1,"mtime":1})",
       "unknown variant `folder`, expected one of `file`, `dir`, `symlink`, `unloaded_dir`"},
      {read_error<DirEntry>, R"({"name":"a","kind":"dir","size":1})", "missing field `mtime`"},
      {read_error<DirEntry>, R"("a")", "invalid type: string \"a\", expected struct DirEntry"},
      {read_error<PathListing>, R"({"path":"a","path":"b"})", "duplicate field `path`"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":"staged"})",
       "unknown variant `staged`, expected one of `untracked`, `ignored`, `tracked`, `unmerged`"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":{"tracked":{"index_status":"added"}}})",
       "missing field `worktree_status`"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":{"unmerged":"added"}})",
       "invalid type: string \"added\", expected struct GitUnmerged"},
      {read_error<GitStatusEntry>,
       R"({"path":"x","status":{"unmerged":{"first_head":"renamed","second_head":"added"}}})",
       "unknown variant `renamed`, expected one of `updated`, `added`, `deleted`"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":{"ignored":1}})",
       "invalid type: integer `1`, expected unit variant"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":{}})",
       "invalid length 0, expected a map with a single key for enum GitFileStatus"},
      {read_error<GitStatusEntry>, R"({"path":"x","status":null})", "invalid type: null, expected enum GitFileStatus"},
      {read_error<GitCommitEntry>,
       R"({"sha":"a","short_sha":"a","subject":"s","author":"a","author_email":"e",)"
       R"("relative_date":"r","timestamp":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {read_error<AgentPresence>, R"({"id":"a"})", "missing field `present`"},
      {read_error<InstallResult>, R"({"id":"a","name":"n","kind":"k","path":"p","status":"done"})",
       "unknown variant `done`, expected one of `installed`, `failed`, `skipped`"},
  };
  // Accepted input gives an empty string and so fails against the expected text; the input is
  // printed to tell which case it was.
  for (const auto& c : cases) EXPECT_EQ(c.read(c.json), c.error) << c.json;
}

}  // namespace
}  // namespace plaxon::protocol
