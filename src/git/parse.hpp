// Readers of git's machine output for the history requests: commit
// records, NUL-separated fields, raw and numstat change lists, branch
// lines, and the 1 MiB cap on patch text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "protocol/control_replies.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::git {

inline constexpr std::size_t kMaxText = 1'048'576;
inline constexpr std::size_t kMaxFiles = 5000;
inline constexpr std::size_t kMaxBranches = 2000;

/// A change letter of git's status and raw diff output ("." unmodified, M,
/// T, A, D, R, C); none for any other.
std::optional<protocol::GitChange> change_from_letter(char letter);

/// The text cut to at most kMaxText bytes on a character boundary, and
/// whether it was cut.
std::pair<std::string, bool> cap_text(std::string text);

/// Lenient UTF-8 with white space trimmed at both ends.
std::string trimmed_text(std::string_view bytes);

/// "--pretty=tformat:" and the eight placeholders separated by 0x1F.
std::string pretty_format();

/// Fields of "-z" output: cut at every NUL, each read leniently and
/// stripped of leading line feeds.
std::vector<std::string> z_fields(std::string_view bytes);

std::optional<protocol::GitCommitEntry> parse_commit_record(std::string_view record,
                                                            const std::unordered_set<std::string>& unpushed);

struct ChangeList {
  std::vector<protocol::GitCommitFile> files;
  bool truncated = false;
};
/// Raw records and line counts from `fields[first...]`.
ChangeList parse_change_list(const std::vector<std::string>& fields, std::size_t first = 0);

/// The lines of for-each-ref "%(HEAD) %(refname) %(symref)".
protocol::control::GitBranchesResult parse_branches(std::string_view text);

/// Refuses an empty revision or one that begins with "-".
bool usable_revision(std::string_view revision);

}  // namespace plaxon::git
