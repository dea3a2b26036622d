/*
 * Turns the bytes git prints into the records the protocol sends. Log and show output is cut by
 * z_fields at NULs; one field then goes to parse_commit_record, which relies on the placeholder
 * order of pretty_format, while parse_change_list walks the remaining fields and joins line counts
 * to the files found earlier. Input that does not fit the expected shape is skipped or read as
 * none or zero instead of raising an error. The functions keep no state between calls.
 */
#include "git/parse.hpp"

#include <charconv>
#include <unordered_map>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace plaxon::git {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A count must be a number from end to end, otherwise it reads as 0; that covers the "-" numstat
// prints for a binary file.
std::uint64_t read_u64(std::string_view s) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  return ec == std::errc() && end == s.data() + s.size() ? value : 0;
}

}  // namespace

std::optional<protocol::GitChange> change_from_letter(char letter) {
  using protocol::GitChange;
  switch (letter) {
    case '.':
      return GitChange::unmodified;
    case 'M':
      return GitChange::modified;
    case 'T':
      return GitChange::type_changed;
    case 'A':
      return GitChange::added;
    case 'D':
      return GitChange::deleted;
    case 'R':
      return GitChange::renamed;
    case 'C':
      return GitChange::copied;
    default:
      return std::nullopt;
  }
}

std::pair<std::string, bool> cap_text(std::string text) {
  if (text.size() <= kMaxText) return {std::move(text), false};
  // text[end] is the first byte dropped, and it exists because the text is longer than the cap. If
  // a three-byte character starts at 1048575, the byte at 1048576 is a continuation byte, so `end`
  // steps back to 1048575 and the whole character goes.
  std::size_t end = kMaxText;
  // Back off continuation bytes so the cut lands on a character start.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return {std::move(text), true};
}

std::string trimmed_text(std::string_view bytes) { return std::string(trim_ascii(utf8::lossy(bytes))); }

// parse_commit_record reads these fields by position, so adding, removing or moving a placeholder
// must be matched there, including its count of 8.
std::string pretty_format() { return "--pretty=tformat:%H\x1f%h\x1f%s\x1f%an\x1f%ae\x1f%ad\x1f%at\x1f%D"; }

// There is one more field than there are NULs, so output ending in NUL yields a final empty field
// and empty input yields one empty field; the result is never empty. A line feed left in front of
// a field would hide the ":" by which parse_change_list knows a raw record.
std::vector<std::string> z_fields(std::string_view bytes) {
  std::vector<std::string> fields;
  for (;;) {
    const std::size_t end = bytes.find('\0');
    std::string_view part = bytes.substr(0, end);
    while (!part.empty() && part.front() == '\n') part.remove_prefix(1);
    fields.push_back(utf8::lossy(part));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return fields;
}

std::optional<protocol::GitCommitEntry> parse_commit_record(std::string_view record,
                                                            const std::unordered_set<std::string>& unpushed) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t end = record.find('\x1f');
    parts.push_back(record.substr(0, end));
    if (end == std::string_view::npos) break;
    record.remove_prefix(end + 1);
  }
  // A subject that itself holds 0x1F gives more than 8 parts and the record is dropped, since the
  // later positions could no longer be trusted. The empty field after the last NUL gives one part
  // and is dropped here too.
  if (parts.size() != 8 || parts[0].empty()) return std::nullopt;
  protocol::GitCommitEntry entry;
  entry.sha = parts[0];
  entry.short_sha = parts[1];
  entry.subject = parts[2];
  entry.author = parts[3];
  entry.author_email = parts[4];
  entry.relative_date = parts[5];
  std::string_view at = parts[6];
  // from_chars does not accept a leading "+", so it is taken off first; a timestamp that still
  // does not read in full becomes 0.
  if (at.starts_with('+')) at.remove_prefix(1);
  std::int64_t timestamp = 0;
  auto [end, ec] = std::from_chars(at.data(), at.data() + at.size(), timestamp);
  entry.timestamp = ec == std::errc() && end == at.data() + at.size() && !at.empty() ? timestamp : 0;
  std::string_view decorations = parts[7];
  // Decorations look like "HEAD -> main, tag: v1, origin/main"; of these three parts only "tag:
  // v1" is kept, as the tag "v1".
  while (!decorations.empty()) {
    const std::size_t end_part = decorations.find(", ");
    const std::string_view part = decorations.substr(0, end_part);
    if (part.starts_with("tag: ")) entry.tags.emplace_back(part.substr(5));
    if (end_part == std::string_view::npos) break;
    decorations.remove_prefix(end_part + 2);
  }
  entry.unpushed = unpushed.contains(entry.sha);
  return entry;
}

// Raw records must come before the line counts, because a count is attached through `index`, which
// the raw records fill. A count for a path not in the index, such as one past kMaxFiles, is
// ignored.
ChangeList parse_change_list(const std::vector<std::string>& fields, std::size_t first) {
  ChangeList list;
  std::unordered_map<std::string, std::size_t> index;
  std::size_t i = first;
  auto next = [&]() -> std::optional<std::string> {
    if (i >= fields.size()) return std::nullopt;
    return fields[i++];
  };
  while (i < fields.size()) {
    const std::string& field = fields[i++];
    if (field.empty()) continue;
    if (field.starts_with(':')) {
      std::string_view rest = std::string_view(field).substr(1);
      // The status is the last word of the record: ":100644 100644 1a2b 3c4d R100" gives "R100",
      // and its first letter alone decides, so the similarity score is dropped.
      const std::size_t space = rest.rfind(' ');
      const std::string_view status_field = space == std::string_view::npos ? rest : rest.substr(space + 1);
      if (status_field.empty()) continue;
      const auto status = change_from_letter(status_field.front());
      if (!status) continue;
      std::optional<std::string> original;
      // A rename or copy is followed by two path fields, old then new. Both must be consumed, or
      // the new path would be taken for a record of its own.
      if (*status == protocol::GitChange::renamed || *status == protocol::GitChange::copied) {
        original = next();
        if (!original) continue;
      }
      auto path = next();
      if (!path || path->empty()) continue;
      // Tested after the path fields are consumed, so the walk stays in step with the records even
      // when files are no longer kept.
      if (list.files.size() >= kMaxFiles) {
        list.truncated = true;
        continue;
      }
      protocol::GitCommitFile file;
      file.path = *path;
      file.original_path = std::move(original);
      file.status = *status;
      // The size before push_back is the position the file is about to take; the path is read here
      // before `file` is moved away.
      index[file.path] = list.files.size();
      list.files.push_back(std::move(file));
      continue;
    }
    const std::size_t tab1 = field.find('\t');
    if (tab1 == std::string::npos) continue;
    const std::size_t tab2 = field.find('\t', tab1 + 1);
    if (tab2 == std::string::npos) continue;
    const std::string_view added = std::string_view(field).substr(0, tab1);
    const std::string_view deleted = std::string_view(field).substr(tab1 + 1, tab2 - tab1 - 1);
    std::string path = field.substr(tab2 + 1);
    // With "-z" a rename's counts end in an empty path, and the old and new names follow as
    // separate fields. The old one is skipped, since the index is keyed by the new path.
    if (path.empty()) {
      next();
      path = next().value_or("");
    }
    auto found = index.find(path);
    if (found == index.end()) continue;
    auto& file = list.files[found->second];
    file.binary = added == "-" || deleted == "-";
    file.additions = read_u64(added);
    file.deletions = read_u64(deleted);
  }
  return list;
}

protocol::control::GitBranchesResult parse_branches(std::string_view text) {
  protocol::control::GitBranchesResult result;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    const bool marked = line.front() == '*';
    // The first character is the %(HEAD) column, "*" for the checked-out branch and a space
    // otherwise, so it is dropped before the line is cut into words.
    line.remove_prefix(1);
    std::vector<std::string_view> words;
    while (!line.empty()) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      std::size_t n = 0;
      while (n < line.size() && !is_space(line[n])) ++n;
      if (n > 0) words.push_back(line.substr(0, n));
      line.remove_prefix(n);
    }
    if (words.empty()) continue;
    const std::string_view ref = words[0];
    if (ref.starts_with("refs/heads/")) {
      std::string name(ref.substr(11));
      // Set before the cap is tested, so the current branch is known even when it is not among the
      // listed ones.
      if (marked) result.current = name;
      if (result.branches.size() >= kMaxBranches)
        result.truncated = true;
      else
        result.branches.push_back({std::move(name), false});
    } else if (ref.starts_with("refs/remotes/")) {
      std::string name(ref.substr(13));
      // A remote's HEAD is a pointer and is not listed as a branch. The line
      // "refs/remotes/origin/HEAD refs/remotes/origin/main" sets the default branch to
      // "origin/main"; when several remotes have one, the last line decides.
      if (name.ends_with("/HEAD")) {
        result.default_branch.reset();
        if (words.size() > 1 && words[1].starts_with("refs/remotes/") && words[1].size() > 13)
          result.default_branch = std::string(words[1].substr(13));
        continue;
      }
      if (result.branches.size() >= kMaxBranches)
        result.truncated = true;
      else
        result.branches.push_back({std::move(name), true});
    }
  }
  return result;
}

// git would read a leading "-" as an option, so such text must not reach a command line in the
// place of a revision.
bool usable_revision(std::string_view revision) { return !revision.empty() && !revision.starts_with('-'); }

}  // namespace plaxon::git
