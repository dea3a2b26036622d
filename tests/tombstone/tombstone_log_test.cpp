// Tombstone log: exact file bytes, the 100-entry cap, burying at start-up and
// at shutdown, and the temporary-file writer.
#include "tombstone/tombstone_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "log/log.hpp"

namespace plaxon::tombstone {
namespace {

namespace fs = std::filesystem;
using protocol::EndReason;
using protocol::RosterEntry;
using protocol::Tombstone;

// Scratch directory for one test, removed with everything in it when the object goes out of scope.
// Declare it before the log that uses it: locals are destroyed in reverse order, so the log goes
// first and the directory after it.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/tombstone-test-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Returns the whole file unchanged, in binary mode so that byte comparisons hold. A missing file
// reads as "", which differs from the "[]" written for an empty list.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The name is derived from the id and the optional fields stay null, so two calls with the same
// arguments compare equal. The tests rely on this when they compare a roster read back from disk
// with freshly built entries.
RosterEntry entry(std::string id, std::uint64_t created) {
  return RosterEntry{id, "name-" + id, "/w", "bash", created, std::nullopt, std::nullopt, "idle"};
}

// Sets only what the tests order or compare by and leaves the rest at its defaults, which encode
// as reason "exited" and a null exit status. The end is one second after the start: created 5
// gives ended 6.
Tombstone tombstone(std::string id, std::uint64_t created) {
  Tombstone t;
  t.id = std::move(id);
  t.created_unix = created;
  t.ended_unix = created + 1;
  t.status = "done";
  return t;
}

TEST(TombstoneFiles, PrettyBytesAreExact) {
  EXPECT_EQ(encode_roster({}), "[]");
  EXPECT_EQ(encode_tombstones({}), "[]");
  // The quote in the name forces an escape, and one optional is set while the other is empty, so
  // both the string and the null form are covered.
  RosterEntry r{"0000abcd", "n\"q", "/c", "echo hi", 7, std::string("claude"), std::nullopt, "idle"};
  EXPECT_EQ(encode_roster({r}),
            "[\n  {\n    \"id\": \"0000abcd\",\n    \"name\": \"n\\\"q\",\n    \"cwd\": \"/c\",\n"
            "    \"command\": \"echo hi\",\n    \"created_unix\": 7,\n    \"agent_id\": \"claude\",\n"
            "    \"title\": null,\n    \"status\": \"idle\"\n  }\n]");
  Tombstone t = tombstone("a", 5);
  t.reason = EndReason::killed;
  t.exit_status = 137;
  // The second tombstone keeps the default reason and exit status, and having two elements pins
  // the separator between them as well.
  EXPECT_EQ(encode_tombstones({t, tombstone("b", 1)}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"\",\n    \"cwd\": \"\",\n    \"command\": \"\",\n"
            "    \"reason\": \"killed\",\n    \"exit_status\": 137,\n    \"created_unix\": 5,\n"
            "    \"ended_unix\": 6,\n    \"agent_id\": null,\n    \"title\": null,\n"
            "    \"status\": \"done\",\n    \"child_executable_replaced\": false\n  },\n"
            "  {\n    \"id\": \"b\",\n    \"name\": \"\",\n    \"cwd\": \"\",\n    \"command\": \"\",\n"
            "    \"reason\": \"exited\",\n    \"exit_status\": null,\n    \"created_unix\": 1,\n"
            "    \"ended_unix\": 2,\n    \"agent_id\": null,\n    \"title\": null,\n"
            "    \"status\": \"done\",\n    \"child_executable_replaced\": false\n  }\n]");
}

// Burying 101 sessions puts the list one over its cap. The newest stands in front, so s0 falls off
// the back and s100 down to s1 remain, exactly 100. The burial that pushes s0 out still returns
// true.
TEST(TombstoneLog, CapsAtHundredAndForgetsDroppedPairs) {
  TombstoneLog log;
  for (std::uint64_t i = 0; i < 101; ++i) ASSERT_TRUE(log.bury(tombstone("s" + std::to_string(i), i)));
  auto list = log.list_tombstones();
  ASSERT_EQ(list.size(), kMaxTombstones);
  EXPECT_EQ(list.front().id, "s100");
  EXPECT_EQ(list.back().id, "s1");
  EXPECT_FALSE(log.bury(tombstone("s50", 50)));  // still kept: buried once only
  EXPECT_TRUE(log.bury(tombstone("s0", 0)));     // dropped: may be buried again
  EXPECT_TRUE(log.write_roster());               // inert log: no files, success
}

TEST(TombstoneLog, BuryRemovesRosterEntryAndRefusesBuriedSession) {
  TempDir dir;
  TombstoneLog log(dir.path());
  // The younger session is added first on purpose: the file must come out ordered by creation
  // time, not by order of insertion.
  ASSERT_TRUE(log.add_roster_entry(entry("b", 20)));
  ASSERT_TRUE(log.add_roster_entry(entry("a", 10)));
  ASSERT_TRUE(log.write_roster());
  EXPECT_EQ(json::from_text<std::vector<RosterEntry>>(read_file(log.roster_path())).value(),
            (std::vector<RosterEntry>{entry("a", 10), entry("b", 20)}));  // oldest first
  ASSERT_TRUE(log.bury(tombstone("a", 10)));
  EXPECT_FALSE(log.add_roster_entry(entry("a", 10)));  // ended before it was recorded
  EXPECT_EQ(log.roster_entries(), std::vector<RosterEntry>{entry("b", 20)});
  ASSERT_TRUE(log.write_roster());
  ASSERT_TRUE(log.write_tombstones());
  struct stat st {};
  ASSERT_EQ(::stat(log.tombstones_path().c_str(), &st), 0);
  // The mask keeps only the permission bits. The file must be readable and writable by its owner
  // and by nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / "tombstones.tmp"));
}

// The roster is added out of order (30, 10, 20) and y is buried beforehand. bury_roster then puts
// the remaining two in front of y, newest first: x (30), z (20), y.
TEST(TombstoneLog, BuryRosterOrdersNewestFirstAndSkipsBuried) {
  TempDir dir;
  TombstoneLog log(dir.path());
  log.add_roster_entry(entry("x", 30));
  log.add_roster_entry(entry("y", 10));
  log.add_roster_entry(entry("z", 20));
  ASSERT_TRUE(log.bury(tombstone("y", 10)));
  log.add_roster_entry(entry("y", 10));  // refused: already buried
  // No write is called for here, yet the roster file is checked below: bury_roster stores the
  // emptied roster itself.
  ASSERT_TRUE(log.bury_roster(EndReason::daemon_stopped));
  auto list = log.list_tombstones();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "x");
  EXPECT_EQ(list[1].id, "z");
  EXPECT_EQ(list[2].id, "y");
  EXPECT_EQ(list[0].reason, EndReason::daemon_stopped);
  EXPECT_EQ(read_file(log.roster_path()), "[]");
}

TEST(TombstoneLog, LoadBuriesLostSessionsFirstAndKeepsCarriedOnes) {
  TempDir dir;
  std::vector<Tombstone> old;
  // Creation times fall from 1000 to 902, so the file is newest first like a real one. With the
  // two lost sessions added, 99 entries become 101 and just one has to go.
  for (std::uint64_t i = 0; i < 99; ++i) old.push_back(tombstone("old" + std::to_string(i), 1000 - i));
  {
    // Each stream is a temporary that closes at the end of its own statement, so both files are
    // complete before the load reads them.
    std::ofstream(dir.path() / "tombstones.json") << encode_tombstones(old);
    std::ofstream(dir.path() / "roster.json") << encode_roster({entry("r1", 1), entry("r2", 2), entry("r3", 3)});
  }
  // The second argument names sessions carried over from before. r2 is in it, so it stays on the
  // roster; r1 and r3 are not and get buried.
  auto log = load_tombstone_log(dir.path(), {"r2"});
  ASSERT_TRUE(log) << log.error().to_string();
  auto list = (*log)->list_tombstones();
  ASSERT_EQ(list.size(), 100u);
  // Lost sessions keep their roster order, oldest first, unlike bury_roster, which puts the newest
  // in front.
  EXPECT_EQ(list[0].id, "r1");
  EXPECT_EQ(list[1].id, "r3");
  EXPECT_EQ(list[0].reason, EndReason::daemon_lost);
  // Nobody saw the process end, so there is no exit status to report.
  EXPECT_FALSE(list[0].exit_status.has_value());
  EXPECT_EQ(list[2].id, "old0");
  EXPECT_EQ(list[99].id, "old97");  // the oldest one dropped
  EXPECT_EQ(json::from_text<std::vector<RosterEntry>>(read_file(dir.path() / "roster.json")).value(),
            std::vector<RosterEntry>{entry("r2", 2)});
  // The load has already stored the merged and capped list; the file matches what is in memory
  // without a further write.
  EXPECT_EQ(read_file(dir.path() / "tombstones.json"), encode_tombstones(list));
}

// A round rewrites only the files whose lists changed: a new session's
// roster entry leaves "tombstones.json" as it was (one write less before
// the creation is answered); an end rewrites both.
TEST(TombstoneLog, ARoundRewritesOnlyTheFilesThatChanged) {
  TempDir dir;
  auto log = load_tombstone_log(dir.path(), {});
  ASSERT_TRUE(log) << log.error().to_string();
  // Writing replaces a file with a new one, so a changed inode number shows a rewrite even where
  // the bytes are equal. The old file still exists while its successor is made, so one replacement
  // cannot yield the same number. A missing file counts as 0.
  auto inode = [&](const char* name) {
    struct stat st {};
    return ::stat((dir.path() / name).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto roster = inode("roster.json"), tombstones = inode("tombstones.json");
  ASSERT_TRUE((*log)->add_roster_entry(entry("a", 1)));
  (*log)->write_soon("recording");
  (*log)->flush_writes();
  // Compared only after flush_writes, by which time the requested round must have reached the
  // disk.
  EXPECT_NE(inode("roster.json"), roster);
  EXPECT_EQ(inode("tombstones.json"), tombstones);
  EXPECT_EQ(json::from_text<std::vector<RosterEntry>>(read_file(dir.path() / "roster.json")).value(),
            std::vector<RosterEntry>{entry("a", 1)});

  // The roster needs a new baseline because the first round replaced it. The one for the
  // tombstones still holds, as the check above showed.
  const auto roster_after = inode("roster.json");
  ASSERT_TRUE((*log)->bury(tombstone("a", 1)));
  (*log)->write_soon("burying");
  (*log)->flush_writes();
  EXPECT_NE(inode("roster.json"), roster_after);
  EXPECT_NE(inode("tombstones.json"), tombstones);
  EXPECT_EQ(read_file(dir.path() / "roster.json"), "[]");
  EXPECT_EQ(read_file(dir.path() / "tombstones.json"), encode_tombstones({tombstone("a", 1)}));
}

// Covers two kinds of damage: text that is not JSON at all, and valid JSON whose elements are
// numbers instead of objects. Neither makes the load fail, and the roster is rewritten as an empty
// list.
TEST(TombstoneLog, LoadTreatsMalformedFilesAsEmpty) {
  TempDir dir;
  std::ofstream(dir.path() / "roster.json") << "{not json";
  std::ofstream(dir.path() / "tombstones.json") << "[1,2]";
  auto log = load_tombstone_log(dir.path(), {});
  ASSERT_TRUE(log);
  EXPECT_TRUE((*log)->list_tombstones().empty());
  EXPECT_EQ(read_file(dir.path() / "roster.json"), "[]");
}

// A file cut short (as by a full disk or a crash of another writer) is set
// aside with a line in the log, and every whole entry in it is kept: the
// roster's sessions are still buried, the earlier tombstones still listed.
TEST(TombstoneLog, LoadSetsACutFileAsideAndKeepsTheEntriesItStillHolds) {
  TempDir dir;
  const std::string roster = encode_roster({entry("r1", 1), entry("r2", 2), entry("r3", 3)});
  const std::string tombstones = encode_tombstones({tombstone("t1", 10), tombstone("t2", 9)});
  // Cuts inside r3, just before its last key. r3 has its id by then but no closing brace, so it
  // does not count as a whole entry.
  std::ofstream(dir.path() / "roster.json") << roster.substr(0, roster.rfind("\"status\""));
  // The last three bytes are the closing brace of t2, a newline and the bracket. Without them t2
  // is incomplete and only t1 survives.
  std::ofstream(dir.path() / "tombstones.json") << tombstones.substr(0, tombstones.size() - 3);
  // Left by writes that were cut short, and a file that only looks alike.
  for (const char* name :
       {".roster.json.tmp.123.0", ".view.json.tmp.9.4", ".tombstones.json.tmp.77.1", ".roster.json.tmp."})
    std::ofstream(dir.path() / name) << "x";
  std::vector<std::string> logged;
  auto previous = log::set_sink([&](std::string_view line) { logged.emplace_back(line); });
  auto log = load_tombstone_log(dir.path(), {});
  // Restored before the assertion, which would leave the test on failure. The sink refers to a
  // local vector and must not outlive it.
  log::set_sink(std::move(previous));
  ASSERT_TRUE(log) << log.error().to_string();

  std::vector<std::string> ids;
  for (const auto& t : (*log)->list_tombstones()) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "t1"}));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  // Directory iteration has no defined order. Once sorted, the dot file comes first, and each file
  // comes before its longer "unreadable" name.
  std::sort(names.begin(), names.end());
  // The three leftovers with numbers after ".tmp." are gone, including the one for view.json. The
  // name with nothing behind the prefix is not taken for a leftover and stays.
  ASSERT_EQ(names.size(), 5u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], ".roster.json.tmp.");
  EXPECT_EQ(names[1], "roster.json");
  EXPECT_TRUE(names[2].starts_with("roster.json.unreadable-")) << names[2];
  EXPECT_EQ(names[3], "tombstones.json");
  EXPECT_TRUE(names[4].starts_with("tombstones.json.unreadable-")) << names[4];
  // The file set aside holds the damaged bytes unchanged, while roster.json itself has been
  // written anew.
  EXPECT_EQ(read_file(dir.path() / names[2]), roster.substr(0, roster.rfind("\"status\"")));
  // One line for each damaged file, the tombstones before the roster.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("the tombstone log at " + (dir.path() / "tombstones.json").string() + " did not parse"),
            std::string::npos)
      << logged[0];
  EXPECT_NE(logged[0].find("keeping the 1 entries"), std::string::npos) << logged[0];
  EXPECT_NE(logged[1].find("the roster at " + (dir.path() / "roster.json").string() + " did not parse"),
            std::string::npos)
      << logged[1];
  EXPECT_NE(logged[1].find("moved to " + (dir.path() / names[2]).string()), std::string::npos) << logged[1];
}

// A roster cut anywhere keeps every entry that ended before the cut: each
// of them is buried as lost, and none after it. The texts hold what the
// element scanner must see through: braces and brackets in strings, escaped
// quotes and backslashes, and multi-byte characters.
TEST(TombstoneLog, ARosterCutAnywhereBuriesEveryEntryThatEndedBeforeTheCut) {
  std::vector<RosterEntry> entries{entry("r1", 1), entry("r2", 2), entry("r3", 3)};
  entries[0].name = "a {[\"quoted\"]} \\";
  entries[1].title = std::string("t}\\\"]");
  entries[1].command = "sh -c 'echo }'";
  entries[2].name = "\xc3\xa9t\xc3\xa9 \xe6\xbc\xa2";
  const std::string roster = encode_roster(entries);
  // Where each entry's text ends: after its closing brace.
  std::vector<std::size_t> ends;
  for (std::size_t k = 1; k <= entries.size(); ++k) {
    // Encodes the first k entries alone. Dropping the closing newline and bracket leaves the
    // offset just past the k-th closing brace.
    const std::string prefix = encode_roster({entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k)});
    ends.push_back(prefix.size() - 2);  // less the final "\n]"
    // The offsets are valid for the full text only if the shorter encoding is a true prefix of it.
    ASSERT_EQ(roster.substr(0, ends.back()), prefix.substr(0, ends.back()));
  }
  // The first "at" bytes of the roster are kept, and "buried" lists the ids that must come out of
  // them.
  struct Cut {
    const char* where;
    std::size_t at;
    std::vector<std::string> buried;
  };
  // The search for the escaped quote starts at ends[0] because the first entry's name contains the
  // same three characters. Adding 1 keeps the backslash and drops the quote, so the text stops in
  // the middle of an escape.
  const Cut cuts[] = {
      {"inside the first entry's brackets in a string", roster.find("{[") + 1, {}},
      {"one byte before the first entry ends", ends[0] - 1, {}},
      {"right after the first entry", ends[0], {"r1"}},
      {"after the comma behind it", ends[0] + 1, {"r1"}},
      {"inside the second entry's escaped quote", roster.find("\\\"]", ends[0]) + 1, {"r1"}},
      {"after the brace in the second entry's command", roster.find("echo }") + 6, {"r1"}},
      {"right after the second entry", ends[1], {"r1", "r2"}},
      {"inside a multi-byte character of the third", roster.find("\xe6\xbc") + 1, {"r1", "r2"}},
      {"before the closing bracket", ends[2], {"r1", "r2", "r3"}},
  };
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.where);
    // Each cut needs its own directory, since a load rewrites the roster and leaves the damaged
    // file beside it.
    TempDir dir;
    std::ofstream(dir.path() / "roster.json") << roster.substr(0, cut.at);
    std::vector<std::string> logged;
    auto previous = log::set_sink([&](std::string_view line) { logged.emplace_back(line); });
    auto log = load_tombstone_log(dir.path(), {});
    log::set_sink(std::move(previous));
    ASSERT_TRUE(log) << log.error().to_string();
    const auto tombstones = (*log)->list_tombstones();
    std::vector<std::string> ids;
    for (const auto& t : tombstones) ids.push_back(t.id);
    EXPECT_EQ(ids, cut.buried);
    // Entries are recovered from the front and buried in roster order, so index i means the same
    // session in both lists. Comparing name and title shows that the awkward strings were decoded
    // and not just skipped over.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& t = tombstones[i];
      EXPECT_EQ(t.reason, EndReason::daemon_lost);
      EXPECT_EQ(t.name, entries[i].name);
      EXPECT_EQ(t.title, entries[i].title);
    }
    // Only the roster is reported. There is no tombstones.json here, and a missing file is no
    // reason for a log line.
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find(fmt::format("keeping the {} entries", cut.buried.size())), std::string::npos) << logged[0];
    EXPECT_EQ(read_file(dir.path() / "roster.json"), "[]");
  }
}

TEST(TombstoneFiles, WritesNeverFollowALinkBesideThemAndNameTheFileOnFailure) {
  TempDir dir;
  const fs::path victim = dir.path() / "victim";
  std::ofstream(victim) << "keep";
  // A writer that opened this fixed name would follow the link and overwrite the victim.
  fs::create_symlink(victim, dir.path() / "roster.tmp");  // the temporary name of older builds
  TombstoneLog log(dir.path());
  ASSERT_TRUE(log.write_roster());
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_EQ(read_file(dir.path() / "roster.json"), "[]");
  const auto missing = dir.path() / "missing";
  // The directory does not exist and must not be created by the attempt. The error names the final
  // file, not the temporary one.
  auto failed = TombstoneLog(missing).write_tombstones();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "writing " + (missing / "tombstones.json").string());
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace plaxon::tombstone
