// Records of workspace browsing, content search, git state and agent set-up:
// PathListing and DirEntry, SearchMatch, GitStatusEntry with the tagged
// GitFileStatus, GitCommitEntry, GitCommitFile, GitBranchEntry,
// AgentPresence and InstallResult. Same conventions as session_records.hpp.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/codec.hpp"

namespace plaxon::protocol {

enum class EntryKind : std::uint8_t { file, dir, symlink, unloaded_dir };
std::span<const std::string_view> json_words(EntryKind);

enum class GitChange : std::uint8_t { unmodified, modified, type_changed, added, deleted, renamed, copied };
std::span<const std::string_view> json_words(GitChange);

enum class GitUnmergedSide : std::uint8_t { updated, added, deleted };
std::span<const std::string_view> json_words(GitUnmergedSide);

enum class InstallStatus : std::uint8_t { installed, failed, skipped };
std::span<const std::string_view> json_words(InstallStatus);

/// One entry of a directory listing.
struct DirEntry {
  static constexpr std::string_view json_name = "DirEntry";
  std::string name;
  EntryKind kind = EntryKind::file;
  std::uint64_t size = 0;
  std::uint64_t mtime = 0;  // seconds since the epoch, 0 when unknown
  std::optional<std::string> symlink_target;
  std::optional<EntryKind> target_kind;
  bool ignored = false;
  bool operator==(const DirEntry&) const = default;
};
template <class F>
void describe(F& f, DirEntry& r) {
  f.req("name", r.name);
  f.req("kind", r.kind);
  f.req("size", r.size);
  f.req("mtime", r.mtime);
  f.opt("symlink_target", r.symlink_target);
  f.opt("target_kind", r.target_kind);
  f.def("ignored", r.ignored);
}

/// The listing of one directory.
struct PathListing {
  static constexpr std::string_view json_name = "PathListing";
  std::string path;
  std::vector<DirEntry> entries;
  std::optional<std::string> next_after;
  std::optional<std::string> error;
  bool operator==(const PathListing&) const = default;
};
template <class F>
void describe(F& f, PathListing& r) {
  f.req("path", r.path);
  f.def("entries", r.entries);
  f.opt("next_after", r.next_after);
  f.opt("error", r.error);
}

/// One hit of a content search. Spans are [start, end) byte offsets within
/// `text`, which itself starts `text_offset` bytes into the line.
struct SearchMatch {
  static constexpr std::string_view json_name = "SearchMatch";
  std::string path;
  std::uint64_t line = 0;
  std::string text;
  std::uint64_t text_offset = 0;
  std::vector<std::array<std::uint32_t, 2>> spans;
  std::vector<std::string> before;
  std::vector<std::string> after;
  bool operator==(const SearchMatch&) const = default;
};
template <class F>
void describe(F& f, SearchMatch& r) {
  f.req("path", r.path);
  f.req("line", r.line);
  f.req("text", r.text);
  f.def_omit("text_offset", r.text_offset);
  f.def_omit("spans", r.spans);
  f.def_omit("before", r.before);
  f.def_omit("after", r.after);
}

struct GitUntracked {
  bool operator==(const GitUntracked&) const = default;
};
struct GitIgnored {
  bool operator==(const GitIgnored&) const = default;
};
/// A tracked path: the change staged in the index and the one in the tree.
struct GitTracked {
  static constexpr std::string_view json_name = "GitTracked";
  GitChange index_status = GitChange::unmodified;
  GitChange worktree_status = GitChange::unmodified;
  bool operator==(const GitTracked&) const = default;
};
template <class F>
void describe(F& f, GitTracked& r) {
  f.req("index_status", r.index_status);
  f.req("worktree_status", r.worktree_status);
}
/// A conflicted path: what each side did to it.
struct GitUnmerged {
  static constexpr std::string_view json_name = "GitUnmerged";
  GitUnmergedSide first_head = GitUnmergedSide::updated;
  GitUnmergedSide second_head = GitUnmergedSide::updated;
  bool operator==(const GitUnmerged&) const = default;
};
template <class F>
void describe(F& f, GitUnmerged& r) {
  f.req("first_head", r.first_head);
  f.req("second_head", r.second_head);
}

/// The state of one path: "untracked", "ignored", {"tracked": {...}} or
/// {"unmerged": {...}}.
using GitFileStatus = std::variant<GitUntracked, GitIgnored, GitTracked, GitUnmerged>;
void read_json(const json::Value& v, GitFileStatus& out, json::Decoder& d);
void write_git_file_status(json::Writer& w, const GitFileStatus& status);
// A template, so that an alternative alone never converts to the union here.
template <std::same_as<GitFileStatus> T>
void write_json(json::Writer& w, const T& status) {
  write_git_file_status(w, status);
}

/// One path of a git status.
struct GitStatusEntry {
  static constexpr std::string_view json_name = "GitStatusEntry";
  std::string path;
  GitFileStatus status;
  std::optional<std::string> original_path;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool binary = false;
  bool operator==(const GitStatusEntry&) const = default;
};
template <class F>
void describe(F& f, GitStatusEntry& r) {
  f.req("path", r.path);
  f.req("status", r.status);
  f.opt("original_path", r.original_path);
  f.def_omit("additions", r.additions);
  f.def_omit("deletions", r.deletions);
  f.def_omit("binary", r.binary);
}

/// One commit of a log or a comparison.
struct GitCommitEntry {
  static constexpr std::string_view json_name = "GitCommitEntry";
  std::string sha;
  std::string short_sha;
  std::string subject;
  std::string author;
  std::string author_email;
  std::string relative_date;
  std::int64_t timestamp = 0;  // author time, seconds since the epoch
  std::vector<std::string> tags;
  bool unpushed = false;
  bool operator==(const GitCommitEntry&) const = default;
};
template <class F>
void describe(F& f, GitCommitEntry& r) {
  f.req("sha", r.sha);
  f.req("short_sha", r.short_sha);
  f.req("subject", r.subject);
  f.req("author", r.author);
  f.req("author_email", r.author_email);
  f.req("relative_date", r.relative_date);
  f.req("timestamp", r.timestamp);
  f.def_omit("tags", r.tags);
  f.def("unpushed", r.unpushed);
}

/// One file changed by a commit.
struct GitCommitFile {
  static constexpr std::string_view json_name = "GitCommitFile";
  std::string path;
  std::optional<std::string> original_path;
  GitChange status = GitChange::unmodified;
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  bool binary = false;
  bool operator==(const GitCommitFile&) const = default;
};
template <class F>
void describe(F& f, GitCommitFile& r) {
  f.req("path", r.path);
  f.opt("original_path", r.original_path);
  f.req("status", r.status);
  f.def("additions", r.additions);
  f.def("deletions", r.deletions);
  f.def("binary", r.binary);
}

struct GitBranchEntry {
  static constexpr std::string_view json_name = "GitBranchEntry";
  std::string name;
  bool remote = false;
  bool operator==(const GitBranchEntry&) const = default;
};
template <class F>
void describe(F& f, GitBranchEntry& r) {
  f.req("name", r.name);
  f.def("remote", r.remote);
}

/// The result of probing one agent.
struct AgentPresence {
  static constexpr std::string_view json_name = "AgentPresence";
  std::string id;
  std::optional<std::string> command;
  bool present = false;
  bool operator==(const AgentPresence&) const = default;
};
template <class F>
void describe(F& f, AgentPresence& r) {
  f.req("id", r.id);
  f.opt("command", r.command);
  f.req("present", r.present);
}

/// The outcome of installing one agent's integration.
struct InstallResult {
  static constexpr std::string_view json_name = "InstallResult";
  std::string id;
  std::string name;
  std::string kind;
  std::string path;
  InstallStatus status = InstallStatus::installed;
  std::optional<std::string> detail;
  bool operator==(const InstallResult&) const = default;
};
template <class F>
void describe(F& f, InstallResult& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("kind", r.kind);
  f.req("path", r.path);
  f.req("status", r.status);
  f.opt("detail", r.detail);
}

}  // namespace plaxon::protocol
