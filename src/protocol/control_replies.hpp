// The replies and notices of the Control union, in op-table order: what the
// daemon writes. Replies end with "re", the "seq" of the request they
// answer ("error" has it right after "op"); the hello answers and the
// notices "upload_ack", "exited" and "resize_claim" have none.
// Included through control.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "protocol/control_words.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"
#include "protocol/workspace_records.hpp"

namespace plaxon::protocol::control {

using Re = std::optional<std::uint64_t>;

// Answers "hello", which carries no request number, so there is no `re` to match it by. The
// records below follow the same pattern: `tag`, `sender`, the fields, and a describe() that names
// the keys. A new record must also be listed in Control::Message, where its position becomes its
// op number; the codec tables and the op words are generated from that position, so they shift
// together.
struct HelloOk {
  // The value of the "op" key, matched exactly and case-sensitively. A peer that knows another
  // spelling reads the whole message as Unknown and loses its fields.
  static constexpr std::string_view tag = "hello_ok";
  // Decides which table holds the codec entry: is_request_op() is false for a daemon's message, so
  // control.cpp looks in reply_entries(). It also keeps the op out of the requests.
  static constexpr Sender sender = Sender::daemon;
  std::uint32_t proto = 1;
  std::vector<std::string> caps;
  std::string host_id;
  std::string host;
  std::string client_id;
  std::optional<std::string> version;
  // A plain string, unlike `version`: a reader that finds no such key leaves it empty, so absent
  // and empty look the same.
  std::string home;
  /// Why the last handoff did not happen, while this image serves on with
  /// every session (an abort before the exec, or a new image that gave the
  /// sessions back); none after a handoff that took place.
  std::optional<std::string> handoff_failed;
  bool operator==(const HelloOk&) const = default;
};
// The one list of keys for this record, used to read it, to write it and to tell the parser which
// members are worth building. The order of the calls is the order of the keys. A field added to
// the struct but not here still counts in operator==, yet never travels: the other end sees its
// initial value.
template <class F>
void describe(F& f, HelloOk& r) {
  f.req("proto", r.proto);
  // The reader emplaces a fresh record before it fills in fields, so what a `def` field starts
  // from is its member initializer, here an empty list.
  f.def("caps", r.caps);
  f.req("host_id", r.host_id);
  f.req("host", r.host);
  f.req("client_id", r.client_id);
  f.opt("version", r.version);
  f.def("home", r.home);
  f.opt("handoff_failed", r.handoff_failed);
}

struct HelloErr {
  static constexpr std::string_view tag = "hello_err";
  static constexpr Sender sender = Sender::daemon;
  ErrorCode code = ErrorCode::incompatible;
  // Protocol numbers of the same type as HelloOk's `proto`, as a list, so that the refused client
  // can see what it could have asked for.
  std::vector<std::uint32_t> supported;
  bool operator==(const HelloErr&) const = default;
};
template <class F>
void describe(F& f, HelloErr& r) {
  f.req("code", r.code);
  f.req("supported", r.supported);
}

struct Ok {
  static constexpr std::string_view tag = "ok";
  static constexpr Sender sender = Sender::daemon;
  // Stays none where there is no request number to repeat; peek_control_op() yields none as well,
  // for a request whose "seq" is missing or null.
  Re re;
  bool operator==(const Ok&) const = default;
};
template <class F>
void describe(F& f, Ok& r) {
  f.opt("re", r.re);
}

struct Created {
  static constexpr std::string_view tag = "created";
  static constexpr Sender sender = Sender::daemon;
  std::string id;
  // Optional, as a session can be reported without a pane; GroupCreated, by contrast, has a plain
  // string for its pane and requires it.
  std::optional<std::string> pane;
  Re re;
  bool operator==(const Created&) const = default;
};
template <class F>
void describe(F& f, Created& r) {
  f.req("id", r.id);
  f.opt("pane", r.pane);
  f.opt("re", r.re);
}

struct ViewState {
  static constexpr std::string_view tag = "view_state";
  static constexpr Sender sender = Sender::daemon;
  // Qualified because plain `View` in this namespace is the "view" request, another alternative of
  // the union; this one is the record of the view itself.
  protocol::View view;
  Re re;
  bool operator==(const ViewState&) const = default;
};
template <class F>
void describe(F& f, ViewState& r) {
  f.req("view", r.view);
  f.opt("re", r.re);
}

struct ProjectAdded {
  static constexpr std::string_view tag = "project_added";
  static constexpr Sender sender = Sender::daemon;
  std::string project;
  std::uint64_t revision = 0;
  Re re;
  bool operator==(const ProjectAdded&) const = default;
};
template <class F>
void describe(F& f, ProjectAdded& r) {
  f.req("project", r.project);
  f.req("revision", r.revision);
  f.opt("re", r.re);
}

struct Imported {
  static constexpr std::string_view tag = "imported";
  static constexpr Sender sender = Sender::daemon;
  std::vector<std::string> projects;
  std::uint64_t revision = 0;
  Re re;
  bool operator==(const Imported&) const = default;
};
template <class F>
void describe(F& f, Imported& r) {
  f.req("projects", r.projects);
  // The number is 64 bits wide and required in each reply that has one, so a reader never takes
  // the initial 0 for a real revision because the key was left out.
  f.req("revision", r.revision);
  f.opt("re", r.re);
}

struct GroupCreated {
  static constexpr std::string_view tag = "group_created";
  static constexpr Sender sender = Sender::daemon;
  std::string id;
  std::string group;
  std::string pane;
  std::uint64_t revision = 0;
  Re re;
  bool operator==(const GroupCreated&) const = default;
};
template <class F>
void describe(F& f, GroupCreated& r) {
  f.req("id", r.id);
  f.req("group", r.group);
  f.req("pane", r.pane);
  f.req("revision", r.revision);
  f.opt("re", r.re);
}

struct Revised {
  static constexpr std::string_view tag = "revised";
  static constexpr Sender sender = Sender::daemon;
  std::uint64_t revision = 0;
  Re re;
  bool operator==(const Revised&) const = default;
};
template <class F>
void describe(F& f, Revised& r) {
  f.req("revision", r.revision);
  f.opt("re", r.re);
}

// The one message with a reader of its own: control.cpp first tries to read it straight into these
// records, and falls back to the value tree when that fails. control_to_json() also sizes its
// buffer from the two lists: 2 sessions and 100 tombstones reserve 256 + 1024 + 32000 = 33280
// bytes.
struct Sessions {
  static constexpr std::string_view tag = "sessions";
  static constexpr Sender sender = Sender::daemon;
  std::vector<SessionInfo> sessions;
  std::vector<Tombstone> tombstones;
  Re re;
  bool operator==(const Sessions&) const = default;
};
template <class F>
void describe(F& f, Sessions& r) {
  f.req("sessions", r.sessions);
  // Must stay a key that may be absent: decode_control_json_without_tombstones() drops it before
  // the record is read, and would otherwise have its listing refused.
  f.def_omit("tombstones", r.tombstones);
  f.opt("re", r.re);
}

struct Attached {
  static constexpr std::string_view tag = "attached";
  static constexpr Sender sender = Sender::daemon;
  std::string id;
  std::string name;
  std::string session_id;
  bool writer = false;
  // A fresh record holds 24 rows by 80 columns, so a message without these keys reads as that size
  // and not as 0 by 0.
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  Re re;
  bool operator==(const Attached&) const = default;
};
template <class F>
void describe(F& f, Attached& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.def("session_id", r.session_id);
  f.def("writer", r.writer);
  f.def("rows", r.rows);
  f.def("cols", r.cols);
  f.opt("re", r.re);
}

struct Subscribed {
  static constexpr std::string_view tag = "subscribed";
  static constexpr Sender sender = Sender::daemon;
  std::string resource;
  // Not a request number, although the key is "seq" as in requests. peek_control_op() does not
  // look at the op, so on this message it returns the resource's number; the request answered is
  // in `re`.
  std::uint64_t seq = 0;  // the resource's own sequence number
  bool gap = false;
  Re re;
  bool operator==(const Subscribed&) const = default;
};
template <class F>
void describe(F& f, Subscribed& r) {
  f.req("resource", r.resource);
  f.req("seq", r.seq);
  f.def("gap", r.gap);
  f.opt("re", r.re);
}

struct FsListed {
  static constexpr std::string_view tag = "fs_listed";
  static constexpr Sender sender = Sender::daemon;
  // As in Subscribed, this shares its key with the request number but is not one; match the reply
  // to its request by `re`.
  std::uint64_t seq = 0;  // the listing's sequence number
  std::vector<PathListing> listings;
  Re re;
  bool operator==(const FsListed&) const = default;
};
template <class F>
void describe(F& f, FsListed& r) {
  f.req("seq", r.seq);
  f.req("listings", r.listings);
  f.opt("re", r.re);
}

// Describes a range of a file but holds none of its bytes; a handler must not expect the content
// in this message.
struct FsFile {
  static constexpr std::string_view tag = "fs_file";
  static constexpr Sender sender = Sender::daemon;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool truncated = false;
  std::uint64_t mtime = 0;
  Re re;
  bool operator==(const FsFile&) const = default;
};
template <class F>
void describe(F& f, FsFile& r) {
  f.req("size", r.size);
  f.req("offset", r.offset);
  f.req("length", r.length);
  f.def("truncated", r.truncated);
  f.def("mtime", r.mtime);
  f.opt("re", r.re);
}

// Closes a search with its totals; the matches themselves are not in it. The two flags are
// independent, so a handler should test both and not take one as excluding the other.
struct FsSearched {
  static constexpr std::string_view tag = "fs_searched";
  static constexpr Sender sender = Sender::daemon;
  std::uint64_t matches = 0;
  bool limit_hit = false;
  bool canceled = false;
  Re re;
  bool operator==(const FsSearched&) const = default;
};
template <class F>
void describe(F& f, FsSearched& r) {
  f.req("matches", r.matches);
  f.def("limit_hit", r.limit_hit);
  f.def("canceled", r.canceled);
  f.opt("re", r.re);
}

struct GitDiffResult {
  static constexpr std::string_view tag = "git_diff_result";
  static constexpr Sender sender = Sender::daemon;
  // The diff is part of the JSON text, so it counts towards the decoder's max_value_bytes; a
  // message past that limit is refused whole, not cut.
  std::string diff;
  bool truncated = false;
  Re re;
  bool operator==(const GitDiffResult&) const = default;
};
template <class F>
void describe(F& f, GitDiffResult& r) {
  f.req("diff", r.diff);
  f.def("truncated", r.truncated);
  f.opt("re", r.re);
}

struct GitLogResult {
  static constexpr std::string_view tag = "git_log_result";
  static constexpr Sender sender = Sender::daemon;
  std::vector<GitCommitEntry> commits;
  bool truncated = false;
  Re re;
  bool operator==(const GitLogResult&) const = default;
};
template <class F>
void describe(F& f, GitLogResult& r) {
  f.req("commits", r.commits);
  f.def("truncated", r.truncated);
  f.opt("re", r.re);
}

struct GitShowResult {
  static constexpr std::string_view tag = "git_show_result";
  static constexpr Sender sender = Sender::daemon;
  GitCommitEntry commit;
  std::vector<GitCommitFile> files;
  std::string diff;
  // The diff and the file list have a flag each, so one can be cut while the other is complete.
  bool truncated = false;
  bool files_truncated = false;
  Re re;
  bool operator==(const GitShowResult&) const = default;
};
template <class F>
void describe(F& f, GitShowResult& r) {
  f.req("commit", r.commit);
  f.req("files", r.files);
  f.req("diff", r.diff);
  f.def("truncated", r.truncated);
  f.def("files_truncated", r.files_truncated);
  f.opt("re", r.re);
}

struct GitBranchesResult {
  static constexpr std::string_view tag = "git_branches_result";
  static constexpr Sender sender = Sender::daemon;
  std::vector<GitBranchEntry> branches;
  // None is a normal value: with a detached HEAD, Git has no current branch.
  std::optional<std::string> current;
  std::optional<std::string> default_branch;
  bool truncated = false;
  Re re;
  bool operator==(const GitBranchesResult&) const = default;
};
template <class F>
void describe(F& f, GitBranchesResult& r) {
  f.req("branches", r.branches);
  f.opt("current", r.current);
  f.opt("default_branch", r.default_branch);
  f.def("truncated", r.truncated);
  f.opt("re", r.re);
}

struct GitCompareResult {
  static constexpr std::string_view tag = "git_compare_result";
  static constexpr Sender sender = Sender::daemon;
  std::vector<GitCommitFile> files;
  std::vector<GitCommitEntry> commits;
  // A bare count: unlike `commits`, it comes without entries to show for it.
  std::uint64_t behind = 0;
  std::string diff;
  bool truncated = false;
  bool files_truncated = false;
  bool commits_truncated = false;
  // Does not replace the other fields: "files" and "diff" are required even when this is set, so
  // the sender still writes them, empty if need be.
  std::optional<CompareProblem> problem;
  Re re;
  bool operator==(const GitCompareResult&) const = default;
};
template <class F>
void describe(F& f, GitCompareResult& r) {
  f.req("files", r.files);
  f.def("commits", r.commits);
  f.def("behind", r.behind);
  f.req("diff", r.diff);
  f.def("truncated", r.truncated);
  f.def("files_truncated", r.files_truncated);
  f.def("commits_truncated", r.commits_truncated);
  f.opt("problem", r.problem);
  f.opt("re", r.re);
}

struct FsMatched {
  static constexpr std::string_view tag = "fs_matched";
  static constexpr Sender sender = Sender::daemon;
  std::vector<std::string> paths;
  // Compared exactly by the defaulted operator==, so a NaN here would make a message unequal to
  // its own copy.
  float coverage = 0;
  Re re;
  bool operator==(const FsMatched&) const = default;
};
template <class F>
void describe(F& f, FsMatched& r) {
  f.req("paths", r.paths);
  f.req("coverage", r.coverage);
  f.opt("re", r.re);
}

struct UploadOpened {
  static constexpr std::string_view tag = "upload_opened";
  static constexpr Sender sender = Sender::daemon;
  std::string upload_id;
  std::uint64_t offset = 0;
  Re re;
  bool operator==(const UploadOpened&) const = default;
};
template <class F>
void describe(F& f, UploadOpened& r) {
  f.req("upload_id", r.upload_id);
  f.def("offset", r.offset);
  f.opt("re", r.re);
}

/// Notice: how far an upload has been written.
struct UploadAck {
  static constexpr std::string_view tag = "upload_ack";
  static constexpr Sender sender = Sender::daemon;
  // Ties the notice to its upload, the id being the one UploadOpened gave; with no `re`, nothing
  // else in the message can.
  std::string upload_id;
  std::uint64_t offset = 0;
  bool operator==(const UploadAck&) const = default;
};
template <class F>
void describe(F& f, UploadAck& r) {
  f.req("upload_id", r.upload_id);
  f.req("offset", r.offset);
}

struct UploadCommitted {
  static constexpr std::string_view tag = "upload_committed";
  static constexpr Sender sender = Sender::daemon;
  std::string path;
  std::uint64_t mtime = 0;
  Re re;
  bool operator==(const UploadCommitted&) const = default;
};
template <class F>
void describe(F& f, UploadCommitted& r) {
  f.req("path", r.path);
  f.def("mtime", r.mtime);
  f.opt("re", r.re);
}

struct AgentsProbed {
  static constexpr std::string_view tag = "agents_probed";
  static constexpr Sender sender = Sender::daemon;
  std::vector<AgentPresence> agents;
  Re re;
  bool operator==(const AgentsProbed&) const = default;
};
template <class F>
void describe(F& f, AgentsProbed& r) {
  f.req("agents", r.agents);
  f.opt("re", r.re);
}

struct AgentsInstalled {
  static constexpr std::string_view tag = "agents_installed";
  static constexpr Sender sender = Sender::daemon;
  std::vector<InstallResult> results;
  // Separate from `results`, and may be absent from the message, which then reads as an empty
  // list.
  std::vector<std::string> present;
  Re re;
  bool operator==(const AgentsInstalled&) const = default;
};
template <class F>
void describe(F& f, AgentsInstalled& r) {
  f.req("results", r.results);
  f.def_omit("present", r.present);
  f.opt("re", r.re);
}

/// Notice: the attached session's program ended.
struct Exited {
  static constexpr std::string_view tag = "exited";
  static constexpr Sender sender = Sender::daemon;
  std::string id;
  std::int32_t status = 0;
  bool operator==(const Exited&) const = default;
};
template <class F>
void describe(F& f, Exited& r) {
  f.req("id", r.id);
  f.req("status", r.status);
}

struct WaitResult {
  static constexpr std::string_view tag = "wait_result";
  static constexpr Sender sender = Sender::daemon;
  std::string session;
  std::string status;
  bool timed_out = false;
  // Optional so that an exit status of 0 can be told from having none.
  std::optional<std::int32_t> exit_status;
  Re re;
  bool operator==(const WaitResult&) const = default;
};
template <class F>
void describe(F& f, WaitResult& r) {
  f.req("session", r.session);
  f.req("status", r.status);
  f.def("timed_out", r.timed_out);
  f.opt("exit_status", r.exit_status);
  f.opt("re", r.re);
}

/// Notice: who now owns the session's terminal size.
struct ResizeClaim {
  static constexpr std::string_view tag = "resize_claim";
  static constexpr Sender sender = Sender::daemon;
  std::string session;
  // None when there is no writer to name; a reader must handle that apart from an empty string.
  std::optional<std::string> writer;
  bool operator==(const ResizeClaim&) const = default;
};
template <class F>
void describe(F& f, ResizeClaim& r) {
  f.req("session", r.session);
  f.opt("writer", r.writer);
}

/// Notice: the daemon let go of the client's terminal, at the detach key
/// (`detached`) or at the end of its input. `alone`: the detach key came
/// alone, after a quiet keyboard, with nothing queued behind it. Once the
/// session was carried to a new daemon image, to a client that asked for
/// them ("tty" with `titles`): `titles` are the window-title pushes the
/// output left on the terminal, nobody to undo them now (one count for
/// each form of the push, as the client counts them; below 0: pops).
struct TtyClosed {
  static constexpr std::string_view tag = "tty_closed";
  static constexpr Sender sender = Sender::daemon;
  bool detached = false;
  bool alone = false;
  // The braces zero all four counts. Without them a plain `TtyClosed t;` would hold indeterminate
  // numbers, which operator== would then read.
  std::array<std::int32_t, 4> titles{};
  bool operator==(const TtyClosed&) const = default;
};
template <class F>
void describe(F& f, TtyClosed& r) {
  // Any of the three keys may be absent: a bare {"op":"tty_closed"} reads as not detached, not
  // alone and four zero counts.
  f.def_omit("detached", r.detached);
  f.def_omit("alone", r.alone);
  f.def_omit("titles", r.titles);
}

/// Notice: the daemon reads no more keys from the client's terminal (the
/// program is slow to take a paste and its input is held back); the client
/// reads them from here on and sends them as data frames. `paste`: the keys
/// read so far opened a bracketed paste and did not close it.
struct TtyKeys {
  static constexpr std::string_view tag = "tty_keys";
  static constexpr Sender sender = Sender::daemon;
  bool paste = false;
  bool operator==(const TtyKeys&) const = default;
};
template <class F>
void describe(F& f, TtyKeys& r) {
  f.def_omit("paste", r.paste);
}

/// Notice, while the terminal's output comes to the client in data frames:
/// answer "tty_drained" with this mark once everything before it is written.
struct TtyDrain {
  static constexpr std::string_view tag = "tty_drain";
  static constexpr Sender sender = Sender::daemon;
  std::uint64_t mark = 0;
  bool operator==(const TtyDrain&) const = default;
};
template <class F>
void describe(F& f, TtyDrain& r) {
  // Required, since the client has to send this very number back; a mark silently read as 0 would
  // answer for the wrong point in the output.
  f.req("mark", r.mark);
}

/// The error reply.
struct Error {
  static constexpr std::string_view tag = "error";
  static constexpr Sender sender = Sender::daemon;
  // make_error_reply() fills this struct by position, as {re, code, message, retryable}, so the
  // fields must keep this order, and a new one belongs at the end with an initializer.
  Re re;
  ErrorCode code = ErrorCode::internal;
  std::string message;
  bool retryable = false;
  bool operator==(const Error&) const = default;
};
template <class F>
void describe(F& f, Error& r) {
  // First here, unlike in the other replies, which puts "re" right after "op" in the written text.
  f.opt("re", r.re);
  f.def("code", r.code);
  f.req("message", r.message);
  f.def("retryable", r.retryable);
}

}  // namespace plaxon::protocol::control
