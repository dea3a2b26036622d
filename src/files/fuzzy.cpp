/*
 * Scores a query against one candidate with a dynamic-programming alignment, then ranks an index
 * by that score. match_files holds the index's mutex while it builds and scores root-relative
 * paths, trying the bare name before the whole path; sorting and cutting to the limit happen after
 * the lock is released. fuzzy_score keeps two rows of the alignment table in thread-local buffers,
 * so concurrent calls do not share them.
 */
#include "files/fuzzy.hpp"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/utf8.hpp"

namespace plaxon::files {

namespace {

constexpr int kMatch = 12;
constexpr int kGapOpen = 5;
constexpr int kGapExtend = 1;
constexpr int kPrefixBonus = 12;
constexpr int kCapitalBonus = 4;
constexpr int kCaseBonus = 4;
constexpr int kExactBonus = 8;
constexpr int kDelimiterBonus = 4;
// Marks "no alignment". Real scores can turn negative through long gaps, so 0 or -1 could not
// serve.
constexpr int kNone = std::numeric_limits<int>::min() / 4;

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool is_delimiter(char c) { return c == '/' || c == '_' || c == '-' || c == '.' || c == ' '; }

bool subsequence(std::string_view q, std::string_view c) {
  std::size_t j = 0;
  for (char qc : q) {
    const char lq = lower(qc);
    while (j < c.size() && lower(c[j]) != lq) ++j;
    if (j == c.size()) return false;
    ++j;
  }
  return true;
}

// At most one position bonus applies, tested in the order start, delimiter, capital; the
// exact-case bonus adds to it. In "fooBar", query 'B' earns 12 + 4 + 4 = 20 at the capital and 'b'
// earns 16.
int bonus_at(std::string_view q, std::size_t i, std::string_view c, std::size_t j) {
  int score = kMatch;
  if (j == 0)
    score += kPrefixBonus;
  else if (is_delimiter(c[j - 1]))
    score += kDelimiterBonus;
  else if (std::isupper(static_cast<unsigned char>(c[j])) && std::islower(static_cast<unsigned char>(c[j - 1])))
    score += kCapitalBonus;
  if (q[i] == c[j]) score += kCaseBonus;
  return score;
}

}  // namespace

std::optional<std::uint16_t> fuzzy_score(std::string_view q, std::string_view c) {
  if (q.empty()) return std::uint16_t{0};
  // This linear test rejects a hopeless candidate before the table, which costs query length times
  // candidate length.
  if (q.size() > c.size() || !subsequence(q, c)) return std::nullopt;
  const std::size_t m = c.size();
  // prev[j]: best alignment of q[0..i-1] ending with q[i-1] on c[j].
  // Reused per thread: scoring runs once per candidate of a whole index.
  thread_local std::vector<int> prev, cur;
  prev.assign(m, kNone);
  cur.assign(m, kNone);
  for (std::size_t j = 0; j < m; ++j)
    if (lower(q[0]) == lower(c[j])) prev[j] = bonus_at(q, 0, c, j);
  // Example: for "fb" on "foo_bar", f gives 12 + 12 + 4 = 28, skipping "oo_" costs 5 + 1 + 1 = 7,
  // and b after the delimiter adds 12 + 4 + 4 = 20, so 41.
  for (std::size_t i = 1; i < q.size(); ++i) {
    int gap = kNone;  // best prev[k] less the gap cost for a jump to j
    const char lq = lower(q[i]);
    for (std::size_t j = 0; j < m; ++j) {
      int best = kNone;
      if (j > 0) {
        // Continuing from c[j - 1] costs nothing; gap covers alignments that end at c[j - 2] or
        // earlier.
        best = prev[j - 1];
        if (gap != kNone) best = std::max(best, gap);
      }
      cur[j] = (best != kNone && lower(c[j]) == lq) ? best + bonus_at(q, i, c, j) : kNone;
      // Update the gap for j + 1: skipping c[j] after an alignment at k < j.
      if (j > 0) {
        int open = prev[j - 1] == kNone ? kNone : prev[j - 1] - kGapOpen;
        int extend = gap == kNone ? kNone : gap - kGapExtend;
        gap = std::max(open, extend);
      }
    }
    std::swap(prev, cur);
  }
  int best = *std::max_element(prev.begin(), prev.end());
  if (best == kNone) return std::nullopt;
  if (q.size() == c.size()) {
    bool exact = true;
    for (std::size_t k = 0; k < q.size(); ++k) exact = exact && lower(q[k]) == lower(c[k]);
    if (exact) best += kExactBonus;
  }
  // Gap costs can push the total below 0, which would wrap in the unsigned result.
  return static_cast<std::uint16_t>(std::clamp(best, 0, 65535));
}

MatchResult match_files(std::string_view query, std::uint64_t limit, FileIndex& index) {
  MatchResult out;
  struct Scored {
    std::int64_t key;
    std::string path;
  };
  std::vector<Scored> scored;
  std::vector<std::string> all;
  {
    std::lock_guard lock(index.mutex);
    // Read with the paths: a walk that ends after them must not raise it.
    out.coverage = fs_coverage_locked(index);
    const std::string& root = index.root.native();
    for (const auto& [dir, names] : index.dirs) {
      std::string rel;
      // Only a '/' right after the root counts as inside it: with root "/srv/a", "/srv/a/x"
      // becomes "x" while "/srv/ab" stays whole. Root "/" has its own case because it already ends
      // in the separator.
      if (dir == root)
        rel.clear();
      else if (root == "/" && dir.size() > 1)
        rel = dir.substr(1);
      else if (dir.size() > root.size() && dir.compare(0, root.size(), root) == 0 && dir[root.size()] == '/')
        rel = dir.substr(root.size() + 1);
      else
        rel = dir;
      rel = utf8::lossy(rel);
      std::string path;  // reused; copied only for a scored candidate
      for (const auto& name : names) {
        path.assign(rel);
        if (!rel.empty()) path += '/';
        path += name;
        if (query.empty()) {
          all.push_back(path);
          continue;
        }
        std::optional<std::int64_t> score;
        // A score is at most 65535, so the added 1'000'000 keeps name matches ahead of path
        // matches unless the path lengths, subtracted below, differ by over 934,000.
        if (auto s = fuzzy_score(query, name))
          score = std::int64_t{*s} + 1'000'000;
        else if (auto s2 = fuzzy_score(query, path))
          score = *s2;
        if (score) scored.push_back({*score - static_cast<std::int64_t>(path.size()), path});
      }
    }
  }
  if (query.empty()) {
    std::sort(all.begin(), all.end(), [](const std::string& a, const std::string& b) {
      return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    if (all.size() > limit) all.resize(static_cast<std::size_t>(limit));
    out.paths = std::move(all);
  } else {
    std::sort(scored.begin(), scored.end(),
              [](const Scored& a, const Scored& b) { return a.key != b.key ? a.key > b.key : a.path < b.path; });
    const std::size_t n =
        std::min<std::size_t>(scored.size(), static_cast<std::size_t>(std::min<std::uint64_t>(limit, scored.size())));
    for (std::size_t i = 0; i < n; ++i) out.paths.push_back(std::move(scored[i].path));
  }
  return out;
}

}  // namespace plaxon::files
