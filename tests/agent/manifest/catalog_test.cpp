/*
 * Checks how the agent catalog is put together from the manifests built into the program and the
 * JSON files in a user's directory. load_agent_manifests returns two lists: built_in keeps the
 * shipped entries, while in entries a user manifest takes the place of a built-in one with the
 * same id. A file that cannot be used is reported to the log sink and skipped, leaving the others
 * in effect. The remaining tests cover the steps around loading: picking an agent by id or program
 * name, naming the directory after the release channel, and finding the home directory.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "agent/manifest/builtin.hpp"
#include "agent/manifest/catalog.hpp"
#include "agent/manifest/home.hpp"

namespace plaxon::agent {
namespace {

namespace fs = std::filesystem;

// The ids in sorted order, which several tests compare in full; adding, removing or reordering a
// built-in manifest means changing this list and the counts of 17 and 18 below.
const std::vector<std::string> kBuiltinOrder = {"terminal",    "claudeCode", "codex",  "opencode", "pi",   "omp",
                                                "amp",         "droid",      "cursor", "copilot",  "kimi", "qwen",
                                                "antigravity", "crush",      "cline",  "hermes",   "grok"};

std::vector<std::string> ids(const std::vector<AgentEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

// The result points into entries, so that vector has to outlive it; an unknown id gives nullptr.
const AgentEntry* find(const std::vector<AgentEntry>& entries, std::string_view id) {
  for (const auto& e : entries)
    if (e.id == id) return &e;
  return nullptr;
}

class Catalog : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("agents-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    // Leftovers of a run that ended before TearDown would otherwise be loaded as user manifests.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // load() reads it.
  void write(const std::string& name, std::string_view text) { std::ofstream(dir_ / name) << text; }
  AgentCatalog load() {
    return load_agent_manifests(dir_, [this](std::string_view m) { log_.emplace_back(m); });
  }

  fs::path dir_;
  std::vector<std::string> log_;
};

TEST_F(Catalog, WithoutUserManifestsHoldsTheSeventeenBuiltinsSorted) {
  ASSERT_EQ(builtin_manifests().size(), 17u);
  AgentCatalog c = load_agent_manifests(std::nullopt, [this](std::string_view m) { log_.emplace_back(m); });
  // front() is evaluated only when the expectation fails, which is when the log holds a line.
  EXPECT_TRUE(log_.empty()) << log_.front();
  EXPECT_EQ(ids(c.built_in), kBuiltinOrder);
  EXPECT_EQ(c.entries, c.built_in);
  for (const auto& e : c.built_in) {
    // These three comparisons fix the exceptions among the built-ins: claudeCode alone has a wire
    // name unlike its id, crush alone has status patterns, and terminal alone has no install
    // address.
    EXPECT_EQ(e.wire, e.id == "claudeCode" ? "claude" : e.id) << e.id;
    EXPECT_EQ(e.status.has_value(), e.id == "crush") << e.id;
    EXPECT_EQ(e.install_url.has_value(), e.id != "terminal") << e.id;
  }
  const AgentEntry* claude = find(c.entries, "claudeCode");
  EXPECT_EQ(claude->tint, "#D97757");
  EXPECT_EQ(claude->resume->store->pattern, "{id}.jsonl");
  EXPECT_EQ(find(c.entries, "grok")->resume->store->transcript_name, "chat_history.jsonl");
  EXPECT_TRUE(find(c.entries, "crush")->progress_status);
  EXPECT_FALSE(find(c.entries, "terminal")->resume);
}

TEST_F(Catalog, MissingDirectoryGivesBuiltinsSilently) {
  fs::remove_all(dir_);
  AgentCatalog c = load();
  EXPECT_EQ(ids(c.entries), kBuiltinOrder);
  EXPECT_TRUE(log_.empty());
}

TEST_F(Catalog, UserManifestReplacesBuiltinInEntriesOnly) {
  // Order 5 moves codex ahead of claudeCode, which it follows in kBuiltinOrder. zed gives no order
  // and lands at the end, making 18 entries, and its file name shows that the suffix is matched in
  // either case.
  write("codex.json", R"({"id": "codex", "name": "My Codex", "order": 5, "command": "mycodex"})");
  write("new.JSON", R"({"id": "zed", "name": "Zed"})");
  AgentCatalog c = load();
  EXPECT_TRUE(log_.empty());
  ASSERT_GE(c.entries.size(), 3u);
  EXPECT_EQ(c.entries[0].id, "terminal");
  EXPECT_EQ(c.entries[1].name, "My Codex");
  EXPECT_EQ(c.entries[2].id, "claudeCode");
  EXPECT_EQ(c.entries.back().id, "zed");
  EXPECT_EQ(c.entries.size(), 18u);
  EXPECT_EQ(find(c.built_in, "codex")->name, "Codex");
  EXPECT_EQ(ids(c.built_in), kBuiltinOrder);
}

TEST_F(Catalog, BadUserManifestsAreLoggedAndSkipped) {
  // Four kinds of failure: a broken rule, broken syntax, a directory with a .json name, and a byte
  // that is not UTF-8. The log lines come in the order of the paths, which is why they can be
  // checked by index.
  write("a.json", R"({"id": "codex", "name": ""})");
  write("b.json", "{not json");
  fs::create_directory(dir_ / "c.json");
  write("d.json", "{\"id\": \"x\xff\", \"name\": \"X\"}");
  AgentCatalog c = load();
  EXPECT_EQ(ids(c.entries), kBuiltinOrder);
  // The rejected codex manifest must not take the built-in one with it.
  EXPECT_EQ(find(c.entries, "codex")->name, "Codex");
  ASSERT_EQ(log_.size(), 4u);
  EXPECT_EQ(log_[0], "ignoring unparseable " + (dir_ / "a.json").string() + ": codex: name is empty");
  EXPECT_TRUE(log_[1].starts_with("ignoring unparseable " + (dir_ / "b.json").string() + ": ")) << log_[1];
  EXPECT_EQ(log_[2], "could not read " + (dir_ / "c.json").string() + ": Is a directory");
  EXPECT_TRUE(log_[3].starts_with("could not read " + (dir_ / "d.json").string() + ": ")) << log_[3];
}

TEST_F(Catalog, OnlyJsonFilesDirectlyInTheDirectoryCount) {
  const char* manifest = R"({"id": "extra", "name": "Extra"})";
  // To std::filesystem the name ".json" is all stem and has no extension, and "x.json.bak" ends in
  // .bak. The file in sub has a proper name but lies one level too deep.
  write(".json", manifest);
  write("x.json.bak", manifest);
  fs::create_directory(dir_ / "sub");
  write("sub/y.json", manifest);
  AgentCatalog c = load();
  EXPECT_FALSE(find(c.entries, "extra"));
  EXPECT_TRUE(log_.empty());
}

TEST_F(Catalog, LaterPathWinsBetweenUserManifestsWithOneId) {
  // b.json is written first, so the order of creation cannot explain why it wins over a.json.
  write("b.json", R"({"id": "extra", "name": "From b"})");
  write("a.json", R"({"id": "extra", "name": "From a"})");
  EXPECT_EQ(find(load().entries, "extra")->name, "From b");
}

TEST_F(Catalog, FifoNamedJsonDoesNotBlockLoading) {
  // A plain open of a FIFO for reading waits until a writer appears, so a loader that did this
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.json").c_str(), 0600), 0);
  AgentCatalog c = load();
  EXPECT_EQ(c.entries.size(), 17u);
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "could not read " + (dir_ / "pipe.json").string() + ": not a regular file");
}

TEST_F(Catalog, OversizedManifestIsSkipped) {
  // One byte over the limit. Blanks alone would not parse either, so the text "larger than" shows
  // that the size was what stopped the file.
  write("big.json", std::string(kMaxManifestBytes + 1, ' '));
  load();
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_NE(log_[0].find("larger than"), std::string::npos);
}

TEST_F(Catalog, UserDirectoryFollowsHomeAndReleaseChannel) {
  fs::create_directories(dir_ / ".plaxon-beta/config/agents");
  std::ofstream(dir_ / ".plaxon-beta/config/agents/x.json") << R"({"id": "extra", "name": "Extra"})";
  // The value is copied before setenv, which may invalidate the pointer that getenv returned.
  std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", dir_.c_str(), 1);
  ::setenv("PLAXON_CHANNEL", "beta", 1);
  // The channel "beta" leads to .plaxon-beta, where the manifest lies; with no channel the suffix
  // is empty and the same home directory yields nothing.
  AgentCatalog beta = load_agent_manifests();
  ::unsetenv("PLAXON_CHANNEL");
  AgentCatalog release = load_agent_manifests();
  ::setenv("HOME", old_home.c_str(), 1);
  EXPECT_TRUE(find(beta.entries, "extra"));
  EXPECT_FALSE(find(release.entries, "extra"));
}

TEST(FindSessionAgent, ByIdElseByForegroundProgramName) {
  AgentCatalog c = load_agent_manifests(std::nullopt, [](std::string_view) {});
  // A known id wins over the running program, and an unknown or absent one falls back to the last
  // part of the program's path. "cursor-agent" finds cursor, so the program name need not equal
  // the id. Ids are case-sensitive, and "/" has no last part to match.
  EXPECT_EQ(find_session_agent(c, "codex", "/usr/bin/claude")->id, "codex");
  EXPECT_EQ(find_session_agent(c, "nope", "/opt/x/bin/codex")->id, "codex");
  EXPECT_EQ(find_session_agent(c, std::nullopt, "cursor-agent")->id, "cursor");
  EXPECT_EQ(find_session_agent(c, "Codex", std::nullopt), nullptr);
  EXPECT_EQ(find_session_agent(c, std::nullopt, "/bin/bash"), nullptr);
  EXPECT_EQ(find_session_agent(c, std::nullopt, "/"), nullptr);
}

TEST(ReleaseChannel, SuffixRules) {
  struct Case {
    const char* value;
    const char* suffix;
  };
  // The value is trimmed, and blank or exactly "release" gives no suffix; "Release" differs in
  // case and gives one. A dot or underscore rejects the whole value, while letters, digits and
  // hyphens pass, including the non-ASCII é.
  const Case cases[] = {{"", ""},
                        {"  ", ""},
                        {"release", ""},
                        {" beta ", "-beta"},
                        {"Beta", "-Beta"},
                        {"Release", "-Release"},
                        {"beta.1", ""},
                        {"my_channel", ""},
                        {"nightly-2", "-nightly-2"},
                        {"béta", "-béta"}};
  for (const Case& c : cases) {
    ::setenv("PLAXON_CHANNEL", c.value, 1);
    EXPECT_EQ(release_channel(), c.suffix) << c.value;
  }
  ::unsetenv("PLAXON_CHANNEL");
  EXPECT_EQ(release_channel(), "");
  EXPECT_EQ(manifest_dir("/h", "-beta"), fs::path("/h/.plaxon-beta/config/agents"));
}

TEST(HomeDir, EmptyHomeFallsBackToPasswordDatabase) {
  const char* saved = std::getenv("HOME");
  std::string keep = saved ? saved : "";
  ::setenv("HOME", "/somewhere", 1);
  EXPECT_EQ(home_dir(), fs::path("/somewhere"));
  ::setenv("HOME", "", 1);
  // The answer depends on the machine, as the account may have no password entry. No result is
  // therefore accepted, but an empty path is not.
  auto fallback = home_dir();
  if (saved)
    ::setenv("HOME", keep.c_str(), 1);
  else
    ::unsetenv("HOME");
  if (fallback) {
    EXPECT_FALSE(fallback->empty());
  }
}

}  // namespace
}  // namespace plaxon::agent
