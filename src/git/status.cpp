/*
 * Builds a snapshot of the working tree from git's status output and reports how two snapshots
 * differ. parse_status makes the entries, add_numstat and apply_numstat bring in line counts for
 * tracked files, and apply_untracked_counts does the same for untracked ones. truncate_status cuts
 * a snapshot that is too large and records its former size in `total`. status_changes and
 * whole_status turn snapshots into the same event, through `body`. The entries sit in an unordered
 * map, so whatever is sent is sorted by path first.
 */
#include "git/status.hpp"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/utf8.hpp"
#include "git/parse.hpp"

namespace plaxon::git {

namespace {

// Letters of a conflict's two sides. They are separate from change_from_letter because "U" has a
// meaning here and "M" or "." has none.
std::optional<protocol::GitUnmergedSide> unmerged_letter(char c) {
  using protocol::GitUnmergedSide;
  switch (c) {
    case 'U':
      return GitUnmergedSide::updated;
    case 'A':
      return GitUnmergedSide::added;
    case 'D':
      return GitUnmergedSide::deleted;
    default:
      return std::nullopt;
  }
}

// `body` cut at spaces into `n` parts, the last keeping further spaces;
// none when there are fewer.
std::optional<std::vector<std::string_view>> split_parts(std::string_view body, std::size_t n) {
  // With n = 3, "M. N... my file" gives "M.", "N..." and "my file": two cuts are made, and the
  // path keeps its spaces.
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < n) {
    const std::size_t space = body.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    parts.push_back(body.substr(0, space));
    body.remove_prefix(space + 1);
  }
  parts.push_back(body);
  return parts;
}

// Unlike read_u64_or_zero, text that is not a number or does not fit in 32 bits gives none, so the
// caller can leave a value unset instead of showing a false 0.
std::optional<std::uint32_t> read_u32(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

void read_header(std::string_view header, StatusSnapshot& status) {
  if (header.starts_with("branch.oid ")) {
    const std::string_view id = header.substr(11);
    // "(initial)" stands in place of an id before the first commit, and "(detached)" below in
    // place of a branch name; `head` or `branch` is then left unset.
    if (id != "(initial)") status.head = std::string(id);
  } else if (header.starts_with("branch.head ")) {
    const std::string_view name = header.substr(12);
    if (name != "(detached)") status.branch = std::string(name);
  } else if (header.starts_with("branch.ab ")) {
    std::string_view words = header.substr(10);
    const std::size_t space = words.find(' ');
    if (space == std::string_view::npos) return;
    std::string_view ahead = words.substr(0, space), behind = words.substr(space + 1);
    // "+2 -1" reads as 2 ahead and 1 behind. The signs are removed because from_chars refuses both
    // for an unsigned number, and the pair is set only when both halves read.
    if (ahead.starts_with('+')) ahead.remove_prefix(1);
    if (behind.starts_with('-')) behind.remove_prefix(1);
    auto a = read_u32(ahead), b = read_u32(behind);
    if (a && b) status.ahead_behind = std::array<std::uint32_t, 2>{*a, *b};
  }
}

// Bytes a path takes inside a JSON string.
std::size_t escaped_size(std::string_view text) {
  std::size_t size = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\' || c == 0x08 || c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D)
      size += 2;
    else if (c < 0x20)
      size += 6;
    else
      size += 1;
  }
  return size;
}

// Order in which entries are kept when a status is cut: conflicts first, then tracked changes,
// then untracked and ignored files.
int rank(const protocol::GitFileStatus& status) {
  if (std::holds_alternative<protocol::GitUnmerged>(status)) return 0;
  if (std::holds_alternative<protocol::GitTracked>(status)) return 1;
  return 2;
}

std::uint64_t read_u64_or_zero(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::vector<protocol::GitStatusEntry> sorted_entries(const StatusSnapshot& status) {
  std::vector<protocol::GitStatusEntry> entries;
  entries.reserve(status.entries.size());
  for (const auto& [path, entry] : status.entries) entries.push_back(entry);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  return entries;
}

// Taken from the entries the snapshot still holds, so after a cut it lists the conflicts that were
// kept; `rank` puts those first for that reason.
std::vector<std::string> conflicts_of(const StatusSnapshot& status) {
  std::vector<std::string> conflicts;
  for (const auto& [path, entry] : status.entries)
    if (std::holds_alternative<protocol::GitUnmerged>(entry.status)) conflicts.push_back(path);
  std::sort(conflicts.begin(), conflicts.end());
  return conflicts;
}

// Shared by the full and the incremental event. Branch, head, counts, conflicts and total are
// always those of `status` as a whole, even when `updated` holds a few entries.
protocol::event::GitChanged body(const StatusSnapshot& status, std::vector<protocol::GitStatusEntry> updated,
                                 std::vector<std::string> removed) {
  protocol::event::GitChanged changed;
  changed.updated_statuses = std::move(updated);
  changed.removed_paths = std::move(removed);
  changed.branch = status.branch;
  changed.head = status.head;
  changed.ahead_behind = status.ahead_behind;
  changed.conflicts = conflicts_of(status);
  changed.total = status.total;
  return changed;
}

}  // namespace

// Reads NUL-separated records, each known by its first word. A record that does not fit its kind
// is skipped, and the others still count.
StatusSnapshot parse_status(std::string_view output) {
  // The records are views into this string, so it has to live until the end of the function; what
  // goes into the snapshot is copied.
  const std::string text = utf8::lossy(output);
  std::vector<std::string_view> records;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    records.push_back(rest.substr(0, end));
    // The last record may lack its NUL; without the bound, `end + 1` would then be one past the
    // end and remove_prefix would be undefined.
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  StatusSnapshot status;
  auto add = [&](std::string_view path, protocol::GitFileStatus file_status,
                 std::optional<std::string> original = std::nullopt) {
    protocol::GitStatusEntry entry;
    entry.path = std::string(path);
    entry.status = std::move(file_status);
    entry.original_path = std::move(original);
    // A second record for the same path replaces the first, so a path has one entry.
    status.entries.insert_or_assign(entry.path, std::move(entry));
  };
  for (std::size_t i = 0; i < records.size(); ++i) {
    const std::string_view record = records[i];
    if (record.empty()) continue;
    if (record.starts_with("# ")) {
      read_header(record.substr(2), status);
      continue;
    }
    const std::size_t space = record.find(' ');
    if (space == std::string_view::npos) continue;
    const std::string_view kind = record.substr(0, space), rest_of = record.substr(space + 1);
    if (kind == "1" || kind == "2") {
      // The number of parts is fixed by the kind, with the path last: a rename ("2") has one part
      // more than an ordinary change, its similarity score, and "u" below has ten. A wrong number
      // would leave other columns in the path.
      auto parts = split_parts(rest_of, kind == "1" ? 8 : 9);
      std::optional<std::string> original;
      // The old path of a rename is the next record. It is consumed before the checks below, so
      // that when this record is skipped its old path is not read as a record of its own.
      if (kind == "2" && i + 1 < records.size()) {
        if (!records[i + 1].empty()) original = std::string(records[i + 1]);
        ++i;
      }
      if (!parts) continue;
      const std::string_view xy = parts->front(), path = parts->back();
      if (xy.size() != 2 || path.empty()) continue;
      // The first letter is the staged state and the second the one in the working tree: "M." is
      // staged and not changed since. An unknown letter on either side drops the record.
      auto x = change_from_letter(xy[0]), y = change_from_letter(xy[1]);
      if (!x || !y) continue;
      add(path, protocol::GitTracked{*x, *y}, std::move(original));
    } else if (kind == "u") {
      auto parts = split_parts(rest_of, 10);
      if (!parts) continue;
      const std::string_view xy = parts->front(), path = parts->back();
      if (xy.size() != 2 || path.empty()) continue;
      auto x = unmerged_letter(xy[0]), y = unmerged_letter(xy[1]);
      if (!x || !y) continue;
      add(path, protocol::GitUnmerged{*x, *y});
    } else if (kind == "?" && !rest_of.empty()) {
      add(rest_of, protocol::GitUntracked{});
    } else if (kind == "!" && !rest_of.empty()) {
      add(rest_of, protocol::GitIgnored{});
    }
  }
  return status;
}

// Leaves a snapshot within both limits as it is, `total` included. Otherwise the entries are
// ranked and kept from the front until one limit is reached.
void truncate_status(StatusSnapshot& status) {
  std::size_t bytes = 0;
  // Sizes are counted as escaped JSON, old names included, because the limit concerns what the
  // paths take up once written in a message.
  for (const auto& [path, entry] : status.entries)
    bytes += escaped_size(path) + (entry.original_path ? escaped_size(*entry.original_path) : 0);
  if (status.entries.size() <= kMaxStatusEntries && bytes <= kMaxStatusPathBytes) return;
  std::vector<const protocol::GitStatusEntry*> order;
  order.reserve(status.entries.size());
  for (const auto& [path, entry] : status.entries) order.push_back(&entry);
  // The path breaks ties, so the same entries survive each time, whatever order the map gives them
  // in.
  std::sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
    const int ra = rank(a->status), rb = rank(b->status);
    return ra != rb ? ra < rb : a->path < b->path;
  });
  std::unordered_map<std::string, protocol::GitStatusEntry> kept;
  std::size_t sum = 0;
  for (const auto* entry : order) {
    if (kept.size() >= kMaxStatusEntries) break;
    const std::size_t size =
        escaped_size(entry->path) + (entry->original_path ? escaped_size(*entry->original_path) : 0);
    // Stops at the first entry that does not fit and does not look for a smaller one further on,
    // so what is kept is an unbroken front part of the order.
    if (sum + size > kMaxStatusPathBytes) break;
    sum += size;
    kept.emplace(entry->path, *entry);
  }
  // Must come before the entries are replaced, since it records how many there were. `order`
  // points into the old map as well, which is why `kept` holds copies.
  status.total = status.entries.size();
  status.entries = std::move(kept);
}

// Adds to what `into` already holds, so several outputs can be summed: "3\t1\ta.c" and then
// "2\t0\ta.c" leave 5 and 1 for a.c. Lines are cut at line feeds, so the input must not be in "-z"
// form.
void add_numstat(std::string_view output, Numstat& into) {
  const std::string text = utf8::lossy(output);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    const std::size_t tab1 = line.find('\t');
    if (tab1 == std::string_view::npos) continue;
    const std::size_t tab2 = line.find('\t', tab1 + 1);
    if (tab2 == std::string_view::npos) continue;
    const std::string_view added = line.substr(0, tab1), deleted = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string path(line.substr(tab2 + 1));
    // numstat prints "-" for the counts of a binary file. The path is marked and no counts are
    // added, so counts from another output stay as they were.
    if (added == "-") {
      into.binary[path] = true;
      continue;
    }
    auto& counts = into.counts[path];
    counts.first += read_u64_or_zero(added);
    counts.second += read_u64_or_zero(deleted);
  }
}

// Paths without a match keep what they had. Untracked entries are passed over, since
// apply_untracked_counts fills them from the files themselves.
void apply_numstat(StatusSnapshot& status, const Numstat& numstat) {
  for (auto& [path, entry] : status.entries) {
    if (std::holds_alternative<protocol::GitUntracked>(entry.status)) continue;
    if (auto it = numstat.counts.find(path); it != numstat.counts.end()) {
      entry.additions = it->second.first;
      entry.deletions = it->second.second;
    }
    if (numstat.binary.contains(path)) entry.binary = true;
  }
}

void apply_untracked_counts(StatusSnapshot& status, const std::filesystem::path& root) {
  std::vector<std::string> paths;
  for (const auto& [path, entry] : status.entries)
    if (std::holds_alternative<protocol::GitUntracked>(entry.status)) paths.push_back(path);
  // Past the limit no untracked file is counted at all, which avoids reading a great many files
  // and showing counts for an arbitrary part of them.
  if (paths.size() > kMaxCountedUntracked) return;
  const auto counts = count_untracked_lines(root, paths);
  // Results are matched to paths by position, so count_untracked_lines has to keep the order of
  // `paths`. at() finds each path because they were taken from this same map.
  for (std::size_t i = 0; i < paths.size() && i < counts.size(); ++i) {
    auto& entry = status.entries.at(paths[i]);
    if (counts[i].lines) entry.additions = *counts[i].lines;
    if (counts[i].binary) entry.binary = true;
  }
}

// Gives the step from `before` to `after`, or none when nothing differs. With a and b before, and
// a changed b and a new c after, `updated` is b and c and `removed` is a.
std::optional<protocol::event::GitChanged> status_changes(const StatusSnapshot& before, const StatusSnapshot& after) {
  std::vector<protocol::GitStatusEntry> updated;
  for (const auto& [path, entry] : after.entries) {
    auto it = before.entries.find(path);
    if (it == before.entries.end() || !(it->second == entry)) updated.push_back(entry);
  }
  std::vector<std::string> removed;
  for (const auto& [path, entry] : before.entries)
    if (!after.entries.contains(path)) removed.push_back(path);
  // Branch, head, ahead and behind counts and total are compared too, since a commit or a fetch
  // can change them while the entries stay equal; the event then has two empty lists.
  if (updated.empty() && removed.empty() && before.branch == after.branch && before.head == after.head &&
      before.ahead_behind == after.ahead_behind && before.total == after.total)
    return std::nullopt;
  std::sort(updated.begin(), updated.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
  std::sort(removed.begin(), removed.end());
  return body(after, std::move(updated), std::move(removed));
}

// The starting point for a receiver that has no earlier snapshot: every entry counts as updated
// and none as removed.
protocol::event::GitChanged whole_status(const StatusSnapshot& status) {
  return body(status, sorted_entries(status), {});
}

}  // namespace plaxon::git
