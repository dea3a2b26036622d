// The requests of the Control union, in op-table order: what clients send
// to the daemon, "hello" first. Every request but "hello" ends with the
// optional request number "seq", which the reply carries back as "re".
// Included through control.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/codec.hpp"
#include "protocol/control_words.hpp"
#include "protocol/session_records.hpp"
#include "protocol/view_records.hpp"

namespace plaxon::protocol::control {

using Seq = std::optional<std::uint64_t>;
/// Agent id to command.
using CommandMap = std::map<std::string, std::string>;

// Has no seq, unlike the requests that follow it. `caps` holds plain words, not Capability values:
// a word outside the enum survives decoding and is dropped when grant_capabilities runs over the
// list. `tag` and `sender` are static, so they take no part in the comparison.
struct Hello {
  static constexpr std::string_view tag = "hello";
  static constexpr Sender sender = Sender::client;
  std::uint32_t proto = 1;
  std::uint32_t min_proto = 1;
  HelloRole role = HelloRole::control;
  std::vector<std::string> caps;
  std::string client;
  bool operator==(const Hello&) const = default;
};
// Each describe lists a request's wire fields once for whatever visitor F is: a reader fills r and
// a writer takes from it, hence the plain reference. The quoted names are the wire format, so
// renaming a member is harmless to clients while changing a string is not. `caps` alone goes
// through def, so a hello may leave it out and ask for no capabilities.
template <class F>
void describe(F& f, Hello& r) {
  f.req("proto", r.proto);
  f.req("min_proto", r.min_proto);
  f.req("role", r.role);
  f.def("caps", r.caps);
  f.req("client", r.client);
}

struct Create {
  static constexpr std::string_view tag = "create";
  static constexpr Sender sender = Sender::client;
  CreateSpec spec;
  Seq seq;
  bool operator==(const Create&) const = default;
};
// flatten lays the spec's fields beside "seq" in one object, where group_new and pane_split nest
// theirs under "spec". A field of CreateSpec must therefore never be called "seq", or the two
// would meet under one name.
template <class F>
void describe(F& f, Create& r) {
  f.flatten(r.spec);
  f.opt("seq", r.seq);
}

/// The sessions and tombstones. With `fresh_foreground` each session's
/// foreground is probed anew before it answers (what runs right now, not
/// what the last periodic probe saw). Without `tombstones` the answer
/// carries the live sessions alone. With `prefixes` it carries only the
/// sessions whose id or name begins with one of them (listed_by_prefixes):
/// a client looking one session up is not sent all of them.
struct List {
  static constexpr std::string_view tag = "list";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool fresh_foreground = false;
  bool tombstones = true;
  std::optional<std::vector<std::string>> prefixes = std::nullopt;
  bool operator==(const List&) const = default;
};

/// Whether a session of `id` and `name` belongs in a listing asked with
/// `prefixes`: one of them begins either text, ASCII letters matched
/// without regard to case. None lists every session; an empty list, none.
bool listed_by_prefixes(std::string_view id, std::string_view name,
                        const std::optional<std::vector<std::string>>& prefixes);

// Requests that carry nothing but their number.
struct Detach {
  static constexpr std::string_view tag = "detach";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool operator==(const Detach&) const = default;
};
struct RequestSnapshot {
  static constexpr std::string_view tag = "request_snapshot";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool operator==(const RequestSnapshot&) const = default;
};
struct ClaimWriter {
  static constexpr std::string_view tag = "claim_writer";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool operator==(const ClaimWriter&) const = default;
};
/// Hands the attachment the client's own terminal: the descriptor rides
/// with this frame (a Unix socket's SCM_RIGHTS). `titles`: when the session
/// is carried to a new daemon image, the client is to be told the window
/// titles left pushed there ("tty_closed" with `titles`).
struct Tty {
  static constexpr std::string_view tag = "tty";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool titles = false;
  bool operator==(const Tty&) const = default;
};
/// The client has written to its terminal everything the daemon sent
/// before the "tty_drain" notice with this mark.
struct TtyDrained {
  static constexpr std::string_view tag = "tty_drained";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  std::uint64_t mark = 0;
  bool operator==(const TtyDrained&) const = default;
};
/// The request for the current arrangement (not the View record).
struct View {
  static constexpr std::string_view tag = "view";
  static constexpr Sender sender = Sender::client;
  Seq seq;
  bool operator==(const View&) const = default;
};
// The fallback for `tombstones` is passed explicitly because it is not false, and it must agree
// with the member's initializer. List{} holds true, which may be left out, and the reader must
// arrive at true again; if one of the two places said false, the ends would disagree about what an
// absent field means.
template <class F>
void describe(F& f, List& r) {
  f.opt("seq", r.seq);
  f.def_omit("fresh_foreground", r.fresh_foreground);
  f.def_omit("tombstones", r.tombstones, true);
  f.opt("prefixes", r.prefixes);
}
template <class F>
void describe(F& f, Detach& r) {
  f.opt("seq", r.seq);
}
template <class F>
void describe(F& f, RequestSnapshot& r) {
  f.opt("seq", r.seq);
}
template <class F>
void describe(F& f, ClaimWriter& r) {
  f.opt("seq", r.seq);
}
// The descriptor has no field here, so a Tty that decodes well does not prove that one arrived;
// that has to be checked where the frame is received.
template <class F>
void describe(F& f, Tty& r) {
  f.opt("seq", r.seq);
  f.def_omit("titles", r.titles);
}
// `mark` is required, so a frame without it is refused and not taken for mark 0, the value the
// member starts with.
template <class F>
void describe(F& f, TtyDrained& r) {
  f.req("mark", r.mark);
  f.opt("seq", r.seq);
}
template <class F>
void describe(F& f, View& r) {
  f.opt("seq", r.seq);
}

// The session id is all a client can choose here: there is no field for a signal or a grace
// period.
struct Kill {
  static constexpr std::string_view tag = "kill";
  static constexpr Sender sender = Sender::client;
  std::string id;
  Seq seq;
  bool operator==(const Kill&) const = default;
};
template <class F>
void describe(F& f, Kill& r) {
  f.req("id", r.id);
  f.opt("seq", r.seq);
}

/// Input for the session `id` names: its id, else its name. With
/// `sole_name` the session is the one that id or name stands for instead,
/// and a name that more than one session bears is refused, so a client can
/// send by a name it has not yet seen to be unique. Such a client leaves
/// `id` empty: a daemon that does not know `sole_name` finds nothing.
struct Send {
  static constexpr std::string_view tag = "send";
  static constexpr Sender sender = Sender::client;
  std::string id;
  // Bytes and not text, so input that is not valid UTF-8 can be held, such as a multibyte
  // character cut in two between requests.
  std::vector<std::uint8_t> data;
  Seq seq;
  // Stands after `seq` here although it is described before it: a positional initializer such as
  // {id, data, seq} keeps its meaning.
  std::optional<std::string> sole_name = std::nullopt;
  bool operator==(const Send&) const = default;
};
// `id` stays required when `sole_name` is given, so a client sending by name still writes it, as
// an empty string: id "" with sole_name "build".
template <class F>
void describe(F& f, Send& r) {
  f.req("id", r.id);
  f.req("data", r.data);
  f.opt("sole_name", r.sole_name);
  f.opt("seq", r.seq);
}

struct Attach {
  static constexpr std::string_view tag = "attach";
  static constexpr Sender sender = Sender::client;
  std::string target;
  std::optional<CreateSpec> create_if_missing;
  // The 24 by 80 is a starting value for code that builds a request. Both sizes are required on
  // the wire, so a decoded request never falls back to it.
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  bool rendering = true;
  AttachMode mode = AttachMode::interact;
  std::optional<AnswersSpec> answers;
  std::optional<ResumeSpec> resume;
  /// A "tty" request with the client's terminal follows the reply: until
  /// it arrives, what goes to the terminal waits.
  bool tty = false;
  /// Told of a handoff, the client sends nothing more and closes its side;
  /// the daemon waits for that before it hands off.
  bool carry = false;
  Seq seq;
  bool operator==(const Attach&) const = default;
};
// `create_if_missing` is the one field of these requests that goes through nullable and not opt,
// so do not fold it in with the other optionals without checking how each treats an empty value.
// `rendering` passes true as its fallback to match its initializer; `tty` and `carry` start false
// and need no argument.
template <class F>
void describe(F& f, Attach& r) {
  f.req("target", r.target);
  f.nullable("create_if_missing", r.create_if_missing);
  f.req("rows", r.rows);
  f.req("cols", r.cols);
  f.def_omit("rendering", r.rendering, true);
  f.def("mode", r.mode);
  f.opt("answers", r.answers);
  f.opt("resume", r.resume);
  f.def_omit("tty", r.tty);
  f.def_omit("carry", r.carry);
  f.opt("seq", r.seq);
}

// The event names are plain strings with no closed word set behind them, so a misspelt one passes
// decoding and is left to whoever handles the request. The list may be empty but, being required,
// not missing.
struct Subscribe {
  static constexpr std::string_view tag = "subscribe";
  static constexpr Sender sender = Sender::client;
  std::vector<std::string> events;
  Seq seq;
  bool operator==(const Subscribe&) const = default;
};
template <class F>
void describe(F& f, Subscribe& r) {
  f.req("events", r.events);
  f.opt("seq", r.seq);
}

struct SubscribeResource {
  static constexpr std::string_view tag = "subscribe_resource";
  static constexpr Sender sender = Sender::client;
  std::string resource;
  // Zero is a value of its own, distinct from no value: test has_value() and not the number.
  std::optional<std::uint64_t> since;
  Seq seq;
  bool operator==(const SubscribeResource&) const = default;
};
template <class F>
void describe(F& f, SubscribeResource& r) {
  f.req("resource", r.resource);
  f.opt("since", r.since);
  f.opt("seq", r.seq);
}

// The resource string itself is the handle. No subscription number is carried, so two
// subscriptions to one resource cannot be told apart by this request.
struct UnsubscribeResource {
  static constexpr std::string_view tag = "unsubscribe_resource";
  static constexpr Sender sender = Sender::client;
  std::string resource;
  Seq seq;
  bool operator==(const UnsubscribeResource&) const = default;
};
template <class F>
void describe(F& f, UnsubscribeResource& r) {
  f.req("resource", r.resource);
  f.opt("seq", r.seq);
}

// One `after` serves the whole request, not one for each of `paths`. An empty `after` and a
// missing one stay distinct after decoding.
struct FsList {
  static constexpr std::string_view tag = "fs_list";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::vector<std::string> paths;
  std::optional<std::string> after;
  Seq seq;
  bool operator==(const FsList&) const = default;
};
template <class F>
void describe(F& f, FsList& r) {
  f.req("root", r.root);
  f.req("paths", r.paths);
  f.opt("after", r.after);
  f.opt("seq", r.seq);
}

// Offset and length are independent, so any of the four combinations can arrive. Both span the
// full 64-bit range and their sum can wrap: offset 10 with length 2^64 - 1 adds up to 9. Compare
// the length with what remains after the offset instead of adding the two.
struct FsRead {
  static constexpr std::string_view tag = "fs_read";
  static constexpr Sender sender = Sender::client;
  std::string path;
  std::optional<std::uint64_t> offset;
  std::optional<std::uint64_t> length;
  Seq seq;
  bool operator==(const FsRead&) const = default;
};
template <class F>
void describe(F& f, FsRead& r) {
  f.req("path", r.path);
  f.opt("offset", r.offset);
  f.opt("length", r.length);
  f.opt("seq", r.seq);
}

// Announces a file without carrying its bytes. `size` and `sha256` are what the client declares,
// and the digest is held as text whose length and digits are not checked by this type. `mode` is
// an optional number, so an explicit 0 differs from no mode. `root` and `session` are independent
// optionals: both, either or neither can be present.
struct UploadOpen {
  static constexpr std::string_view tag = "upload_open";
  static constexpr Sender sender = Sender::client;
  std::string dest;
  std::uint64_t size = 0;
  std::string sha256;
  std::optional<std::uint32_t> mode;
  std::optional<std::string> root;
  std::optional<std::string> session;
  Seq seq;
  bool operator==(const UploadOpen&) const = default;
};
// `size` is required although the member starts at 0: an empty file has to be announced as size 0,
// and a forgotten size is an error.
template <class F>
void describe(F& f, UploadOpen& r) {
  f.req("dest", r.dest);
  f.req("size", r.size);
  f.req("sha256", r.sha256);
  f.opt("mode", r.mode);
  f.opt("root", r.root);
  f.opt("session", r.session);
  f.opt("seq", r.seq);
}

struct FsSearch {
  static constexpr std::string_view tag = "fs_search";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::string query;
  std::uint64_t limit = 0;
  Seq seq;
  bool operator==(const FsSearch&) const = default;
};
// A request without `limit` is refused, not read as 0. A sender that forgets to set the member
// writes the 0 it starts with, so what 0 means is for the handler to settle.
template <class F>
void describe(F& f, FsSearch& r) {
  f.req("root", r.root);
  f.req("query", r.query);
  f.req("limit", r.limit);
  f.opt("seq", r.seq);
}

// Has the same fields as FsSearch, so on the wire the tag alone tells the two apart. In code they
// are unrelated types, and a handler for one does not accept the other.
struct FsMatch {
  static constexpr std::string_view tag = "fs_match";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::string query;
  std::uint64_t limit = 0;
  Seq seq;
  bool operator==(const FsMatch&) const = default;
};
template <class F>
void describe(F& f, FsMatch& r) {
  f.req("root", r.root);
  f.req("query", r.query);
  f.req("limit", r.limit);
  f.opt("seq", r.seq);
}

// `binary` travels as a string in the message itself, with no descriptor beside it as "tty" has.
struct Handoff {
  static constexpr std::string_view tag = "handoff";
  static constexpr Sender sender = Sender::client;
  std::string binary;
  Seq seq;
  bool operator==(const Handoff&) const = default;
};
template <class F>
void describe(F& f, Handoff& r) {
  f.req("binary", r.binary);
  f.opt("seq", r.seq);
}

// Two numbers that must not be confused: `request` is the one to cancel, `seq` numbers this
// message. With request 7 and seq 8, the cancel speaks of 7 and its own reply carries 8 in "re".
struct Cancel {
  static constexpr std::string_view tag = "cancel";
  static constexpr Sender sender = Sender::client;
  std::uint64_t request = 0;
  Seq seq;
  bool operator==(const Cancel&) const = default;
};
template <class F>
void describe(F& f, Cancel& r) {
  f.req("request", r.request);
  f.opt("seq", r.seq);
}

struct GitDiff {
  static constexpr std::string_view tag = "git_diff";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::string path;
  bool staged = false;
  std::optional<std::uint64_t> context;
  Seq seq;
  bool operator==(const GitDiff&) const = default;
};
// `staged` goes through def, where the flags of list, tty and attach go through def_omit; swapping
// one for the other can change what is written for false. `context` is optional, so an asked-for 0
// is kept apart from no wish at all.
template <class F>
void describe(F& f, GitDiff& r) {
  f.req("root", r.root);
  f.req("path", r.path);
  f.def("staged", r.staged);
  f.opt("context", r.context);
  f.opt("seq", r.seq);
}

// `limit` must be given while `range` may be absent. An empty `range` string still counts as
// present, so test the optional and not the text.
struct GitLog {
  static constexpr std::string_view tag = "git_log";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::uint64_t limit = 0;
  std::optional<std::string> range;
  Seq seq;
  bool operator==(const GitLog&) const = default;
};
template <class F>
void describe(F& f, GitLog& r) {
  f.req("root", r.root);
  f.req("limit", r.limit);
  f.opt("range", r.range);
  f.opt("seq", r.seq);
}

// Without `path` the optional is empty, which is not the same as a path of "": code that narrows
// the output must look at has_value().
struct GitShow {
  static constexpr std::string_view tag = "git_show";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::string commit;
  std::optional<std::string> path;
  Seq seq;
  bool operator==(const GitShow&) const = default;
};
template <class F>
void describe(F& f, GitShow& r) {
  f.req("root", r.root);
  f.req("commit", r.commit);
  f.opt("path", r.path);
  f.opt("seq", r.seq);
}

struct GitBranches {
  static constexpr std::string_view tag = "git_branches";
  static constexpr Sender sender = Sender::client;
  std::string root;
  Seq seq;
  bool operator==(const GitBranches&) const = default;
};
template <class F>
void describe(F& f, GitBranches& r) {
  f.req("root", r.root);
  f.opt("seq", r.seq);
}

// Names one side of the comparison, `base`, and has no field for the other. `base` is required, so
// a client that wants a default has to work it out before sending.
struct GitCompare {
  static constexpr std::string_view tag = "git_compare";
  static constexpr Sender sender = Sender::client;
  std::string root;
  std::string base;
  std::optional<std::string> path;
  Seq seq;
  bool operator==(const GitCompare&) const = default;
};
template <class F>
void describe(F& f, GitCompare& r) {
  f.req("root", r.root);
  f.req("base", r.base);
  f.opt("path", r.path);
  f.opt("seq", r.seq);
}

// Refers to the upload by `upload_id` alone; destination, size and digest are not repeated, so
// they have to be remembered from the opening of the upload.
struct UploadCommit {
  static constexpr std::string_view tag = "upload_commit";
  static constexpr Sender sender = Sender::client;
  std::string upload_id;
  // With no value there is no condition. A present 0 is a condition like any other, so do not use
  // 0 to mean none.
  std::optional<std::uint64_t> if_unmodified_since;
  Seq seq;
  bool operator==(const UploadCommit&) const = default;
};
template <class F>
void describe(F& f, UploadCommit& r) {
  f.req("upload_id", r.upload_id);
  f.opt("if_unmodified_since", r.if_unmodified_since);
  f.opt("seq", r.seq);
}

struct UploadAbort {
  static constexpr std::string_view tag = "upload_abort";
  static constexpr Sender sender = Sender::client;
  std::string upload_id;
  Seq seq;
  bool operator==(const UploadAbort&) const = default;
};
template <class F>
void describe(F& f, UploadAbort& r) {
  f.req("upload_id", r.upload_id);
  f.opt("seq", r.seq);
}

// `until` is a list of plain strings, so an unknown word passes decoding and the handler has to
// deal with it. The timeout is required too: each client states how long it waits, and the 0 here
// is only a starting value.
struct Wait {
  static constexpr std::string_view tag = "wait";
  static constexpr Sender sender = Sender::client;
  std::string target;
  std::vector<std::string> until;
  std::uint64_t timeout_ms = 0;
  Seq seq;
  bool operator==(const Wait&) const = default;
};
template <class F>
void describe(F& f, Wait& r) {
  f.req("target", r.target);
  f.req("until", r.until);
  f.req("timeout_ms", r.timeout_ms);
  f.opt("seq", r.seq);
}

// `status` is free text to this type, not an enum. The optional strings tell "not mentioned" from
// "empty": a title of "" arrives as a present value, while a missing title arrives as none.
// Merging the two would take away a sender's means of saying which it meant.
struct SetStatus {
  static constexpr std::string_view tag = "set_status";
  static constexpr Sender sender = Sender::client;
  std::string id;
  std::string status;
  std::optional<std::string> title;
  std::optional<std::string> transcript_path;
  std::optional<std::string> conversation_id;
  std::optional<std::string> tool;
  std::optional<std::string> prompt_title;
  Seq seq;
  bool operator==(const SetStatus&) const = default;
};
template <class F>
void describe(F& f, SetStatus& r) {
  f.req("id", r.id);
  f.req("status", r.status);
  f.opt("title", r.title);
  f.opt("transcript_path", r.transcript_path);
  f.opt("conversation_id", r.conversation_id);
  f.opt("tool", r.tool);
  f.opt("prompt_title", r.prompt_title);
  f.opt("seq", r.seq);
}

struct InstallAgents {
  static constexpr std::string_view tag = "install_agents";
  static constexpr Sender sender = Sender::client;
  // No list and an empty list are different requests: the first names no selection, the second
  // selects nothing. The same holds in ProbeAgents.
  std::optional<std::vector<std::string>> agents;
  // The initializer matters: the enum's zero value is `install`, so without it a value-initialized
  // request that mentions no hooks would ask for them to be installed. The same goes for `skills`.
  HookAction hooks = HookAction::leave;
  HookAction skills = HookAction::leave;
  Reporter reporter = Reporter::this_mac;
  CommandMap commands;
  Seq seq;
  bool operator==(const InstallAgents&) const = default;
};
// `hooks` and `skills` may be missing and then stay at `leave`. `reporter` must be present even
// though the member has an initializer, so a client cannot get this_mac by silence.
template <class F>
void describe(F& f, InstallAgents& r) {
  f.opt("agents", r.agents);
  f.def("hooks", r.hooks);
  f.def("skills", r.skills);
  f.req("reporter", r.reporter);
  f.def_omit("commands", r.commands);
  f.opt("seq", r.seq);
}

// Takes the same agent selection and command map as InstallAgents but has no action fields, so it
// cannot ask for a hook or skill change.
struct ProbeAgents {
  static constexpr std::string_view tag = "probe_agents";
  static constexpr Sender sender = Sender::client;
  std::optional<std::vector<std::string>> agents;
  CommandMap commands;
  Seq seq;
  bool operator==(const ProbeAgents&) const = default;
};
template <class F>
void describe(F& f, ProbeAgents& r) {
  f.opt("agents", r.agents);
  f.def_omit("commands", r.commands);
  f.opt("seq", r.seq);
}

// `label` is optional, so a project added without one can be told from a project whose label is
// the empty string.
struct ProjectAdd {
  static constexpr std::string_view tag = "project_add";
  static constexpr Sender sender = Sender::client;
  std::string path;
  std::optional<std::string> label;
  Seq seq;
  bool operator==(const ProjectAdd&) const = default;
};
template <class F>
void describe(F& f, ProjectAdd& r) {
  f.req("path", r.path);
  f.opt("label", r.label);
  f.opt("seq", r.seq);
}

struct ProjectRemove {
  static constexpr std::string_view tag = "project_remove";
  static constexpr Sender sender = Sender::client;
  std::string project;
  // Missing and empty must be kept apart: {"project": "p"} holds no list, while {"project": "p",
  // "only": []} holds a list that names nothing.
  std::optional<std::vector<std::string>> only;
  Seq seq;
  bool operator==(const ProjectRemove&) const = default;
};
template <class F>
void describe(F& f, ProjectRemove& r) {
  f.req("project", r.project);
  f.opt("only", r.only);
  f.opt("seq", r.seq);
}

struct ViewImport {
  static constexpr std::string_view tag = "view_import";
  static constexpr Sender sender = Sender::client;
  std::vector<ImportProject> projects;
  std::vector<ImportGroup> loose;
  Seq seq;
  bool operator==(const ViewImport&) const = default;
};
// Both lists go through def, so a request with neither still decodes, as an import of nothing. A
// handler has to accept two empty lists.
template <class F>
void describe(F& f, ViewImport& r) {
  f.def("projects", r.projects);
  f.def("loose", r.loose);
  f.opt("seq", r.seq);
}

struct ProjectSet {
  static constexpr std::string_view tag = "project_set";
  static constexpr Sender sender = Sender::client;
  std::string project;
  std::optional<std::string> label;
  // Three states: no value, true and false. `if (r.pinned)` asks whether the field was sent and
  // holds for a sent false as well; read *r.pinned for the wish itself.
  std::optional<bool> pinned;
  Seq seq;
  bool operator==(const ProjectSet&) const = default;
};
template <class F>
void describe(F& f, ProjectSet& r) {
  f.req("project", r.project);
  f.opt("label", r.label);
  f.opt("pinned", r.pinned);
  f.opt("seq", r.seq);
}

// With no `project` the optional is empty and the request still decodes, so a handler cannot count
// on a project being named.
struct GroupNew {
  static constexpr std::string_view tag = "group_new";
  static constexpr Sender sender = Sender::client;
  std::optional<std::string> project;
  std::optional<std::string> label;
  CreateSpec spec;
  Seq seq;
  bool operator==(const GroupNew&) const = default;
};
// The spec is nested under its own key here. Its fields can therefore share names with "project",
// "label" or "seq" without a clash, which the flattened form in create does not allow.
template <class F>
void describe(F& f, GroupNew& r) {
  f.opt("project", r.project);
  f.opt("label", r.label);
  f.req("spec", r.spec);
  f.opt("seq", r.seq);
}

struct PaneSplit {
  static constexpr std::string_view tag = "pane_split";
  static constexpr Sender sender = Sender::client;
  std::string pane;
  SplitDirection direction = SplitDirection::right;
  bool before = false;
  // No value leaves the choice of ratio to the receiver. The type sets no range, so bounds have to
  // be checked before use, and a NaN here makes a request compare unequal even to its own copy.
  std::optional<double> ratio;
  CreateSpec spec;
  Seq seq;
  bool operator==(const PaneSplit&) const = default;
};
// `direction` is required although the member starts as `right`; `before` may be left out and is
// then false.
template <class F>
void describe(F& f, PaneSplit& r) {
  f.req("pane", r.pane);
  f.req("direction", r.direction);
  f.def_omit("before", r.before);
  f.opt("ratio", r.ratio);
  f.req("spec", r.spec);
  f.opt("seq", r.seq);
}

struct PaneMove {
  static constexpr std::string_view tag = "pane_move";
  static constexpr Sender sender = Sender::client;
  std::string pane;
  MoveTarget target;
  Seq seq;
  bool operator==(const PaneMove&) const = default;
};
// The target's fields lie beside "pane" and "seq" in the same object, so MoveTarget must not use
// either name for a field of its own.
template <class F>
void describe(F& f, PaneMove& r) {
  f.req("pane", r.pane);
  f.flatten(r.target);
  f.opt("seq", r.seq);
}

struct PaneFocus {
  static constexpr std::string_view tag = "pane_focus";
  static constexpr Sender sender = Sender::client;
  std::string pane;
  Seq seq;
  bool operator==(const PaneFocus&) const = default;
};
template <class F>
void describe(F& f, PaneFocus& r) {
  f.req("pane", r.pane);
  f.opt("seq", r.seq);
}

struct PaneClose {
  static constexpr std::string_view tag = "pane_close";
  static constexpr Sender sender = Sender::client;
  std::string pane;
  Seq seq;
  bool operator==(const PaneClose&) const = default;
};
template <class F>
void describe(F& f, PaneClose& r) {
  f.req("pane", r.pane);
  f.opt("seq", r.seq);
}

// `on` states the wanted result and is not a toggle, so sending the same request twice asks for
// the same state. It is required, so a missing field is an error and not "off".
struct PaneZoom {
  static constexpr std::string_view tag = "pane_zoom";
  static constexpr Sender sender = Sender::client;
  std::string pane;
  bool on = false;
  Seq seq;
  bool operator==(const PaneZoom&) const = default;
};
template <class F>
void describe(F& f, PaneZoom& r) {
  f.req("pane", r.pane);
  f.req("on", r.on);
  f.opt("seq", r.seq);
}

// Sends a whole layout tree, not a change to one. `focused` and `zoomed` are strings held apart
// from `root`, and the type does not tie them to it, so a receiver has to check that they fit the
// tree. `zoomed` is absent when nothing is zoomed, while `focused` must always be given.
struct GroupArrange {
  static constexpr std::string_view tag = "group_arrange";
  static constexpr Sender sender = Sender::client;
  std::string group;
  LayoutNode root;
  std::string focused;
  std::optional<std::string> zoomed;
  Seq seq;
  bool operator==(const GroupArrange&) const = default;
};
template <class F>
void describe(F& f, GroupArrange& r) {
  f.req("group", r.group);
  f.req("root", r.root);
  f.req("focused", r.focused);
  f.opt("zoomed", r.zoomed);
  f.opt("seq", r.seq);
}

}  // namespace plaxon::protocol::control
