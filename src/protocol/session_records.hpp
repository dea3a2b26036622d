// Records that describe sessions: the live session (SessionInfo), the ended
// one (Tombstone) and its roster form (RosterEntry), the recipe for a new
// session (CreateSpec with WorkstreamSpec and Place), what a client supplies
// on attach (AnswersSpec, ResumeSpec) and the hook Reporter.
//
// Each record lists its keys once, in wire order, through `describe`; the
// json codec reads and writes them (json::to_text, json::from_value). View
// records live in view_records.hpp, workspace and agent records in
// workspace_records.hpp, handoff records in handoff_records.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace plaxon::protocol {

/// A session's status word: one of the words below, or a custom word that a
/// hook set (such as "failed").
using SessionStatus = std::string;

namespace status_words {
inline constexpr std::string_view kWorking = "working";
inline constexpr std::string_view kIdle = "idle";
inline constexpr std::string_view kNeedsYou = "needs_you";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kUnknown = "unknown";
}  // namespace status_words

/// Why a session ended; the codes are the enumerators' values.
enum class EndReason : std::uint8_t { exited = 0, killed = 1, daemon_stopped = 2, daemon_lost = 3 };
std::span<const std::string_view> json_words(EndReason);

struct SessionInfo {
  static constexpr std::string_view json_name = "SessionInfo";
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::int32_t pid = 0;
  std::uint16_t rows = 0;
  std::uint16_t cols = 0;
  std::uint64_t clients = 0;
  std::uint64_t created_unix = 0;
  bool alive = false;
  SessionStatus status = std::string(status_words::kUnknown);
  std::optional<std::string> agent_id;
  std::optional<std::string> project;
  std::optional<std::string> title;
  std::uint64_t attached_clients = 0;
  std::optional<std::string> writer_client_id;
  std::optional<std::int32_t> foreground_pid;
  std::optional<std::vector<std::string>> foreground_argv;
  bool foreground_job = false;
  std::optional<std::string> child_cwd;
  std::optional<std::string> child_executable;
  bool child_executable_replaced = false;
  bool operator==(const SessionInfo&) const = default;
};
template <class F>
void describe(F& f, SessionInfo& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("cwd", r.cwd);
  f.req("command", r.command);
  f.req("pid", r.pid);
  f.req("rows", r.rows);
  f.req("cols", r.cols);
  f.req("clients", r.clients);
  f.req("created_unix", r.created_unix);
  f.req("alive", r.alive);
  f.def("status", r.status);
  f.nullable("agent_id", r.agent_id);
  f.nullable("project", r.project);
  f.nullable("title", r.title);
  f.def("attached_clients", r.attached_clients);
  f.nullable("writer_client_id", r.writer_client_id);
  f.opt("foreground_pid", r.foreground_pid);
  f.opt("foreground_argv", r.foreground_argv);
  f.def_omit("foreground_job", r.foreground_job);
  f.opt("child_cwd", r.child_cwd);
  f.opt("child_executable", r.child_executable);
  f.def_omit("child_executable_replaced", r.child_executable_replaced);
}

/// One ended session, in the "sessions" reply and in "tombstones.json".
struct Tombstone {
  static constexpr std::string_view json_name = "Tombstone";
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  EndReason reason = EndReason::exited;
  std::optional<std::int32_t> exit_status;
  std::uint64_t created_unix = 0;
  std::uint64_t ended_unix = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  SessionStatus status;  // absent reads as "", not "unknown"
  bool child_executable_replaced = false;
  bool operator==(const Tombstone&) const = default;
};
template <class F>
void describe(F& f, Tombstone& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("cwd", r.cwd);
  f.req("command", r.command);
  f.req("reason", r.reason);
  f.nullable("exit_status", r.exit_status);
  f.req("created_unix", r.created_unix);
  f.req("ended_unix", r.ended_unix);
  f.nullable("agent_id", r.agent_id);
  f.nullable("title", r.title);
  f.def("status", r.status);
  f.def("child_executable_replaced", r.child_executable_replaced);
}

/// One live session as "roster.json" holds it. Also reads from an array of
/// its 8 values in key order.
struct RosterEntry {
  static constexpr std::string_view json_name = "RosterEntry";
  static constexpr bool json_accepts_array = true;
  std::string id;
  std::string name;
  std::string cwd;
  std::string command;
  std::uint64_t created_unix = 0;
  std::optional<std::string> agent_id;
  std::optional<std::string> title;
  SessionStatus status;  // absent reads as ""
  bool operator==(const RosterEntry&) const = default;
};
template <class F>
void describe(F& f, RosterEntry& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("cwd", r.cwd);
  f.req("command", r.command);
  f.req("created_unix", r.created_unix);
  f.nullable("agent_id", r.agent_id);
  f.nullable("title", r.title);
  f.def("status", r.status);
}

/// The coding agent and the project a session works on.
struct WorkstreamSpec {
  static constexpr std::string_view json_name = "WorkstreamSpec";
  std::string agent_id;
  std::string project;  // may be empty
  bool operator==(const WorkstreamSpec&) const = default;
};
template <class F>
void describe(F& f, WorkstreamSpec& r) {
  f.req("agent_id", r.agent_id);
  f.req("project", r.project);
}

/// Where the view puts a new session's pane. Naming a project and setting
/// `loose` together reads fine; the view refuses it.
struct Place {
  static constexpr std::string_view json_name = "Place";
  std::optional<std::string> project;
  bool loose = false;
  bool operator==(const Place&) const = default;
};
template <class F>
void describe(F& f, Place& r) {
  f.opt("project", r.project);
  f.def_omit("loose", r.loose);
}

/// How to start a session. "create" carries these keys directly in its own
/// object (describe them with `f.flatten(spec)`); "pane_split" and
/// "group_new" nest one under "spec". An empty object is a complete spec.
struct CreateSpec {
  static constexpr std::string_view json_name = "CreateSpec";
  std::optional<std::string> name;
  std::optional<std::string> cwd;
  std::vector<std::string> argv;
  std::optional<std::string> command;
  /// Name and value pairs in the client's order; a name may repeat.
  std::vector<std::pair<std::string, std::string>> env;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::optional<WorkstreamSpec> workstream;
  std::optional<Place> place;
  bool operator==(const CreateSpec&) const = default;
};
template <class F>
void describe(F& f, CreateSpec& r) {
  f.nullable("name", r.name);
  f.nullable("cwd", r.cwd);
  f.def("argv", r.argv);
  f.opt("command", r.command);
  f.def("env", r.env);
  f.def("rows", r.rows);
  f.def("cols", r.cols);
  f.opt("workstream", r.workstream);
  f.opt("place", r.place);
}

/// What the attaching client's terminal would answer; colours are the
/// client's colour texts, passed through as written.
struct AnswersSpec {
  static constexpr std::string_view json_name = "AnswersSpec";
  std::string xtversion;
  std::optional<std::string> foreground;
  std::optional<std::string> background;
  std::optional<std::string> cursor;
  std::vector<std::string> palette;
  std::optional<bool> dark;
  bool operator==(const AnswersSpec&) const = default;
};
template <class F>
void describe(F& f, AnswersSpec& r) {
  f.def("xtversion", r.xtversion);
  f.opt("foreground", r.foreground);
  f.opt("background", r.background);
  f.opt("cursor", r.cursor);
  f.def_omit("palette", r.palette);
  f.opt("dark", r.dark);
}

/// The point of a session's output stream a reconnecting client holds.
struct ResumeSpec {
  static constexpr std::string_view json_name = "ResumeSpec";
  std::uint64_t epoch = 0;
  std::uint64_t offset = 0;
  std::uint64_t markers = 0;
  bool operator==(const ResumeSpec&) const = default;
};
template <class F>
void describe(F& f, ResumeSpec& r) {
  f.req("epoch", r.epoch);
  f.req("offset", r.offset);
  f.req("markers", r.markers);
}

/// Which reporter installed agent hooks use; JSON {"kind": "this_mac"} or
/// {"kind": "device"}.
enum class Reporter : std::uint8_t { this_mac, device };
void read_json(const json::Value& v, Reporter& out, json::Decoder& d);
void write_json(json::Writer& w, const Reporter& value);

}  // namespace plaxon::protocol
