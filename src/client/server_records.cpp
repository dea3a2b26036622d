// The records are described once for the JSON codec; the writers that need a
// fixed key order or layout the codec also follows from the descriptions.
#include "client/server_records.hpp"

#include <array>
#include <span>

#include "json/codec.hpp"

namespace plaxon::lifecycle {

// The argument's value is unused; its type selects the overload. The array is static because the
// returned span only points at it and must stay valid after the call.
std::span<const std::string_view> json_words(Supervisor) {
  static constexpr std::array<std::string_view, 3> words{"none", "launchd", "systemd-user"};
  return words;
}

// The key strings are the format exchanged with other machines. A C++ field can be renamed freely,
// but a changed key breaks reading a report written with the old one.
template <class F>
void describe(F& f, SessionSummary& r) {
  f.req("id", r.id);
  f.req("name", r.name);
  f.req("command", r.command);
  f.opt("title", r.title);
  f.req("status", r.status);
  f.req("attached", r.attached);
  f.def("running", r.running);
  f.req("alive", r.alive);
}

template <class F>
void describe(F& f, BinaryStatus& r) {
  f.req("version", r.version);
  f.req("path", r.path);
}

template <class F>
void describe(F& f, DaemonStatus& r) {
  f.req("running", r.running);
  f.nullable("version", r.version);
  f.opt("proto", r.proto);
  f.nullable("pid", r.pid);
  f.req("socket", r.socket);
  f.def("serving", r.serving);
}

template <class F>
void describe(F& f, NodeStatus& r) {
  f.req("binary", r.binary);
  f.opt("client", r.client);
  f.req("daemon", r.daemon);
  f.req("sessions", r.sessions);
  f.nullable("host_id", r.host_id);
  f.req("supervisor", r.supervisor);
  f.opt("os", r.os);
}

}  // namespace plaxon::lifecycle

namespace plaxon::client {

template <class F>
void describe(F& f, StopOutcome& r) {
  f.req("stopped", r.stopped);
  f.req("busy", r.busy);
  f.req("message", r.message);
}

template <class F>
void describe(F& f, HandoffOutcome& r) {
  f.nullable("pid", r.pid);
  f.nullable("from", r.from);
  f.nullable("to", r.to);
  f.req("sessions", r.sessions);
  f.req("message", r.message);
}

namespace {

// Shared by the three readers below, which differ only in the record type and in the phrase put
// around a parse error. `what` is used up only on failure.
template <class T>
Result<T> read_record(std::string_view text, std::string what) {
  auto record = json::from_text<T>(text);
  if (!record) return fail(std::move(record.error()).context(std::move(what)));
  return record;
}

}  // namespace

// `alive` gates the rest: a dead session whose status still says "working" is not busy, while a
// live one with `running` false and status "needs_you" is. `server stop` refuses on this answer
// unless forced.
bool session_is_busy(const lifecycle::SessionSummary& session) {
  return session.alive && (session.running || session.status == "working" || session.status == "needs_you");
}

// The line end is part of the returned text, so a caller prints it without adding one.
std::string stop_outcome_json(const StopOutcome& outcome) { return json::to_text(outcome, true) + "\n"; }

std::string handoff_outcome_json(const HandoffOutcome& outcome) { return json::to_text(outcome) + "\n"; }

Result<lifecycle::NodeStatus> read_node_status(std::string_view text) {
  return read_record<lifecycle::NodeStatus>(text, "reading the node's status report");
}

Result<StopOutcome> read_stop_outcome(std::string_view text) {
  return read_record<StopOutcome>(text, "reading the daemon's answer to stop");
}

Result<HandoffOutcome> read_handoff_outcome(std::string_view text) {
  return read_record<HandoffOutcome>(text, "reading the daemon's answer to handoff");
}

}  // namespace plaxon::client
