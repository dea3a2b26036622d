// The git status of a working tree as the "git:" resource keeps it: git's
// porcelain v2 records read into entries, cut to a bounded size, given line
// counts from numstat and from untracked files, and compared with the last
// status so that only differences are published.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "protocol/event.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::git {

/// Most entries, and most bytes of escaped path text, one status keeps.
inline constexpr std::size_t kMaxStatusEntries = 5000;
inline constexpr std::size_t kMaxStatusPathBytes = 1'048'576;
/// Untracked files are counted only when there are at most this many.
inline constexpr std::size_t kMaxCountedUntracked = 500;
/// Bytes of one untracked file read at most, and the chunk size.
inline constexpr std::uint64_t kMaxCountedBytes = 4'000'000;
inline constexpr std::size_t kCountChunk = 262'144;

struct StatusSnapshot {
  std::optional<std::string> branch;
  std::optional<std::string> head;  ///< the full commit id
  std::optional<std::array<std::uint32_t, 2>> ahead_behind;
  std::unordered_map<std::string, protocol::GitStatusEntry> entries;
  /// The number of entries before they were cut; only when cut.
  std::optional<std::uint64_t> total;
};

/// Reads `git status --porcelain=v2 -z --branch` output.
StatusSnapshot parse_status(std::string_view output);

/// Keeps at most kMaxStatusEntries entries and kMaxStatusPathBytes of
/// escaped path text, conflicts first, then tracked changes, then the rest,
/// each by path; sets `total` when anything was dropped.
void truncate_status(StatusSnapshot& status);

/// Line counts per path from `git diff --numstat` runs.
struct Numstat {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>, std::less<>> counts;
  std::map<std::string, bool, std::less<>> binary;
};
void add_numstat(std::string_view output, Numstat& into);
/// Gives every entry but untracked ones the counts of its path.
void apply_numstat(StatusSnapshot& status, const Numstat& numstat);

/// What counting one untracked file found: its lines, that it is binary,
/// or nothing (unreadable, not a regular file, empty or too large).
struct UntrackedCount {
  std::optional<std::uint64_t> lines;
  bool binary = false;
};
/// Counts each path below `root`; only regular files reached without a
/// symbolic link are read, and opening never waits (a FIFO is skipped).
std::vector<UntrackedCount> count_untracked_lines(const std::filesystem::path& root,
                                                  const std::vector<std::string>& paths);
/// Counts the untracked entries of `status` when there are few enough.
void apply_untracked_counts(StatusSnapshot& status, const std::filesystem::path& root);

/// The event body that takes a subscriber from `before` to `after` (its
/// resource and seq are left for the publisher); none when nothing changed.
std::optional<protocol::event::GitChanged> status_changes(const StatusSnapshot& before, const StatusSnapshot& after);
/// The whole of `status` as one event body (what a subscriber after a gap
/// receives).
protocol::event::GitChanged whole_status(const StatusSnapshot& status);

/// Runs git status and the two numstat runs in `root` and counts untracked
/// files; blocking. Errors: "running git status" over the system's cause,
/// "git status failed: " with git's error output.
Result<StatusSnapshot> compute_status(const std::string& root);

}  // namespace plaxon::git
