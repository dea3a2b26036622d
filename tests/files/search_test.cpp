/*
 * Runs the content search over small trees on disk and checks what it reports: lines, context, cut
 * text, spans, batches and the closing summary. Most tests go through one helper that collects the
 * batches in arrival order and keeps their sizes, so both the flat list of matches and its
 * division can be checked. Expected lists are compared in order, because results have to follow
 * the order of the walk. Line numbers start at 1, and span positions are byte offsets into the
 * reported text.
 */
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "files/search.hpp"
#include "temp_tree.hpp"

namespace plaxon::files {
namespace {

using protocol::SearchMatch;
using test::TempTree;

// Everything one search delivered. The sizes in batches add up to the number of matches.
struct Hits {
  std::vector<SearchMatch> matches;
  std::vector<std::size_t> batches;
  SearchSummary summary;
};

// Runs a search to its end with a cancel flag that stays false. The callback captures locals by
// reference, which works because the search has delivered its batches by the time it returns.
Hits search(const std::filesystem::path& root, const std::string& query, std::uint64_t limit = 1000,
            std::chrono::milliseconds batch_wait = kSearchBatchWait) {
  Hits run;
  std::atomic<bool> cancel{false};
  run.summary = search_workspace(
      root, query, limit, cancel,
      [&](std::vector<SearchMatch> batch) {
        run.batches.push_back(batch.size());
        run.matches.insert(run.matches.end(), batch.begin(), batch.end());
      },
      batch_wait);
  return run;
}

// Reduces a result to its line numbers, dropping the paths, so it suits trees where one file holds
// the matches.
std::vector<std::uint64_t> lines(const Hits& run) {
  std::vector<std::uint64_t> out;
  for (const auto& m : run.matches) out.push_back(m.line);
  return out;
}

TEST(ContentSearch, ContextLinesFollowTheReportedLines) {
  TempTree t;
  std::string text;
  for (int i = 1; i <= 22; ++i) text += fmt::format("{}{}\n", (i == 5 || i == 8 || i == 20) ? "hit " : "line ", i);
  t.write("f.txt", text);
  Hits run = search(t.root(), "hit");
  ASSERT_EQ(lines(run), (std::vector<std::uint64_t>{5, 8, 20}));
  EXPECT_EQ(run.matches[0].before, (std::vector<std::string>{"line 3", "line 4"}));
  EXPECT_EQ(run.matches[0].after, (std::vector<std::string>{"line 6", "line 7"}));
  EXPECT_EQ(run.matches[1].before, (std::vector<std::string>{"line 6", "line 7"}));
  EXPECT_EQ(run.matches[2].before, (std::vector<std::string>{"line 18", "line 19"}));
  EXPECT_EQ(run.matches[2].after, (std::vector<std::string>{"line 21", "line 22"}));

  TempTree u;
  u.write("g.txt", "a\nb\nc\nd\nhit 5\nhit 6\ng\n");
  Hits adjacent = search(u.root(), "hit");
  ASSERT_EQ(lines(adjacent), (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(adjacent.matches[0].after.empty());
  EXPECT_TRUE(adjacent.matches[1].before.empty());
  EXPECT_EQ(adjacent.matches[1].after, (std::vector<std::string>{"g"}));
}

TEST(ContentSearch, CaseFollowsTheQuery) {
  TempTree t;
  t.write("a.txt", "MAIN\nMain\nmain\n\xC3\xA9\n\xC3\x89\n");
  EXPECT_EQ(lines(search(t.root(), "main")), (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(lines(search(t.root(), "Main")), (std::vector<std::uint64_t>{2}));
  EXPECT_EQ(lines(search(t.root(), "\xC3\xA9")), (std::vector<std::uint64_t>{4}));
  EXPECT_EQ(lines(search(t.root(), "\xC3\x89")), (std::vector<std::uint64_t>{5}));
}

TEST(ContentSearch, LongLinesAreCutAroundTheFirstOccurrence) {
  TempTree t;
  // Three lines over the 512-byte limit: a hit far from the start, a hit near the start with
  // another far behind it, and a line of 513 bytes, just one too long.
  std::string a(600, 'a');
  a.replace(300, 3, "XYZ");
  std::string b(2000, 'b');
  b.replace(30, 3, "XYZ");
  b.replace(1900, 3, "XYZ");
  std::string c = "XYZ" + std::string(510, 'c');
  t.write("a.txt", a + "\n");
  t.write("b.txt", b + "\n");
  t.write("c.txt", c + "\r\n");
  Hits run = search(t.root(), "XYZ");
  ASSERT_EQ(run.matches.size(), 3u);
  // The cut starts 64 bytes before the hit: 300 - 64 = 236. What remains is 600 - 236 = 364 bytes,
  // under the limit, and the hit sits at 64 to 67 within it.
  EXPECT_EQ(run.matches[0].text_offset, 236u);
  EXPECT_EQ(run.matches[0].text.size(), 364u);
  EXPECT_EQ(run.matches[0].spans, (std::vector<std::array<std::uint32_t, 2>>{{64, 67}}));
  // The hit at 30 has fewer than 64 bytes before it, so the text starts at 0. The second hit at
  // 1900 falls outside the 512 bytes kept and gets no span.
  EXPECT_EQ(run.matches[1].text_offset, 0u);
  EXPECT_EQ(run.matches[1].text.size(), 512u);
  EXPECT_EQ(run.matches[1].spans, (std::vector<std::array<std::uint32_t, 2>>{{30, 33}}));
  EXPECT_EQ(run.matches[2].text, c.substr(0, 512));
}

TEST(ContentSearch, SkipsBinaryIgnoredLinkedAndGitEntries) {
  TempTree t;
  t.write(".git/HEAD", "needle\n");
  t.write(".gitignore", "ignored/\n");
  t.write("ignored/a.txt", "needle\n");
  // The explicit length of 7 keeps the zero byte; without it the string would end before it.
  t.write("binary.bin", std::string("needle\0", 7));
  std::string late(9000, 'x');
  // Together with the 7 bytes of the first line this zero stands at 8507, past the part that is
  // examined, so the file still counts as text.
  late[8500] = '\0';
  t.write("late_zero.txt", "needle\n" + late);
  t.write(".hidden/h.txt", "needle\n");
  t.write("..dots.txt", "needle\n");  // a name, not a way out of the root
  t.write(".hg/x.txt", "needle\n");
  t.write("bom.txt", "\xEF\xBB\xBFneedle first\nneedle second\n");
  t.write("crlf.txt", "needle\r\n\xFF needle\n");
  std::filesystem::create_symlink(t.root() / "bom.txt", t.root() / "link.txt");
  std::string utf16 = "\xFF\xFE";
  for (char ch : std::string("a needle\n")) utf16 += std::string{ch, '\0'};
  t.write("utf16.txt", utf16);  // a zero byte in the first 8000: skipped
  Hits run = search(t.root(), "needle");
  std::vector<std::string> hits;
  for (const auto& m : run.matches) hits.push_back(fmt::format("{}:{}:{}", m.path, m.line, m.text));
  // Hidden directories are searched, with .git as the exception. Byte order marks and carriage
  // returns are gone from the text, and an invalid byte appears as the replacement character.
  EXPECT_EQ(hits, (std::vector<std::string>{"..dots.txt:1:needle", ".hg/x.txt:1:needle", ".hidden/h.txt:1:needle",
                                            "bom.txt:1:needle first", "bom.txt:2:needle second", "crlf.txt:1:needle",
                                            "crlf.txt:2:\xEF\xBF\xBD needle", "late_zero.txt:1:needle"}));
  // Spans count in the text as reported: the invalid byte has become three bytes and a space
  // follows, so the hit starts at 4 and not at 2.
  EXPECT_EQ(run.matches.at(6).spans, (std::vector<std::array<std::uint32_t, 2>>{{4, 10}}));
}

TEST(ContentSearch, BatchesLimitsAndEarlyExits) {
  TempTree t;
  std::string many;
  for (int i = 0; i < 120; ++i) many += "needle\nother\n";
  t.write("many.txt", many);
  Hits run = search(t.root(), "needle");
  // A batch leaves as soon as it holds 50 matches: 120 = 50 + 50 + 20.
  EXPECT_EQ(run.batches, (std::vector<std::size_t>{50, 50, 20}));
  // The fiftieth match leaves before its next line is read, so it has no context after it, while
  // the one before already has its line.
  EXPECT_TRUE(run.matches[49].after.empty());
  EXPECT_EQ(run.matches[48].after, (std::vector<std::string>{"other"}));
  EXPECT_EQ(run.summary, (SearchSummary{120, false, false}));

  Hits limited = search(t.root(), "needle", 3);
  EXPECT_EQ(limited.summary, (SearchSummary{3, true, false}));
  Hits exact = search(t.root(), "needle", 120);
  // Reaching the limit sets the flag even when the file holds exactly that many matches and
  // nothing was left out.
  EXPECT_EQ(exact.summary, (SearchSummary{120, true, false}));

  // A query that is empty or contains a line break cannot match within a line, so it ends at once
  // with an empty summary.
  for (const std::string query : {"", "a\nb", "a\rb"}) EXPECT_EQ(search(t.root(), query).summary, SearchSummary{});
  EXPECT_EQ(search(t.root(), "needle", 0).summary, SearchSummary{});

  std::atomic<bool> cancel{true};
  // With the flag set beforehand no batch may be delivered; the callback fails the test if it is
  // called.
  auto canceled = search_workspace(t.root(), "needle", 10, cancel, [](auto) { FAIL(); });
  EXPECT_EQ(canceled, (SearchSummary{0, false, true}));
}

TEST(ContentSearch, ABatchWhoseTimeHasComeLeavesBetweenFiles) {
  TempTree t;
  t.write("a.txt", "needle 1\nother\nneedle 3\n");
  t.write("b.txt", "needle 1\nneedle 2\n");
  const std::chrono::hours never{1};
  // With an hour to wait and only four matches, neither time nor size splits the batch.
  EXPECT_EQ(search(t.root(), "needle", 1000, never).batches, (std::vector<std::size_t>{4}));
  // Due at once: each file's matches leave together, with their context.
  Hits due = search(t.root(), "needle", 1000, std::chrono::milliseconds(0));
  // Even with no waiting time the two matches of a file stay together, because the time is looked
  // at between files. Sending each match at once would cost the first one its following line.
  EXPECT_EQ(due.batches, (std::vector<std::size_t>{2, 2}));
  EXPECT_EQ(due.matches[0].after, (std::vector<std::string>{"other"}));
  EXPECT_EQ(due.matches[1].before, (std::vector<std::string>{"other"}));
}

TEST(ContentSearch, ManyFilesComeInWalkOrder) {
  TempTree t;
  std::vector<std::string> expected;
  for (int d = 0; d < 4; ++d)
    for (int f = 0; f < 150; ++f) {
      const auto name = fmt::format("d{}/f{:03}.txt", d, f);
      // Numbers the files 0 to 599 and picks every seventh from 3 on, which gives 86 hits spread
      // unevenly over the directories.
      const bool hit = (d * 150 + f) % 7 == 3;
      t.write(name, hit ? "x\nthe NEEDLE\n" : "nothing here\n");
      if (hit) expected.push_back(name);
    }
  // Only occurrence across the scanners' 64 KiB read boundary.
  t.write("e/big.txt", std::string(65536 - 3, 'a') + "needle\n");
  // The word starts three bytes before the boundary, so a scanner that looks at each block alone
  // would miss it. The file sorts last and brings the total to 87, in batches of 50 and 37.
  expected.push_back("e/big.txt");
  Hits run = search(t.root(), "needle", 1000, std::chrono::hours(1));
  std::vector<std::string> paths;
  for (const auto& m : run.matches) paths.push_back(m.path);
  EXPECT_EQ(paths, expected);
  EXPECT_EQ(run.batches, (std::vector<std::size_t>{50, 37}));
  EXPECT_EQ(run.summary, (SearchSummary{87, false, false}));
}

TEST(ContentSearch, ReadsLargeFilesAcrossBufferBoundaries) {
  TempTree t;
  std::string text = "\xEF\xBB\xBFneedle at the start\n";
  for (int i = 2; i < 20000; ++i) text += "filler line of text\n";
  text += std::string(200'000, 'y') + "needle after a long run\n";  // line 20000
  text += "last line\n";
  t.write("big.txt", text);
  Hits run = search(t.root(), "needle");
  ASSERT_EQ(lines(run), (std::vector<std::uint64_t>{1, 20000}));
  EXPECT_EQ(run.matches[0].text, "needle at the start");
  // The long line is cut as a short one would be, 64 bytes before the hit, though the line alone
  // is larger than a read block.
  EXPECT_EQ(run.matches[1].text_offset, 200'000u - 64);
  EXPECT_EQ(run.matches[1].before, (std::vector<std::string>{"filler line of text", "filler line of text"}));
  EXPECT_EQ(run.matches[1].after, (std::vector<std::string>{"last line"}));
}

TEST(ContentSearch, LineTextAndQueryCase) {
  EXPECT_EQ(line_text("a\r\n"), "a");
  // A carriage return is removed only as part of a line end; without a newline it stays in the
  // text.
  EXPECT_EQ(line_text("a\r"), "a\r");
  EXPECT_EQ(line_text("a\xFF\n"), "a\xEF\xBF\xBD");
  EXPECT_TRUE(query_is_lower("r\xC3\xA9sum\xC3\xA9"));
  EXPECT_FALSE(query_is_lower("R\xC3\x89SUM\xC3\x89"));
}

}  // namespace
}  // namespace plaxon::files
