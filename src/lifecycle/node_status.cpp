/*
 * Renders one NodeStatus as JSON or as text. For JSON, a single writer is passed down through the
 * helpers: the caller writes a key, the helper writes exactly one value, so the order of the calls
 * is the order of the keys. The text form is built separately from the same struct, so a new field
 * has to be added to both to appear in both.
 */
#include "lifecycle/node_status.hpp"

#include <fmt/core.h>

#include "json/writer.hpp"

namespace plaxon::lifecycle {
namespace {

void write_binary(json::Writer& w, const BinaryStatus& b) {
  w.begin_object();
  w.key("version");
  w.string(b.version);
  w.key("path");
  w.string(b.path);
  w.end_object();
}

void write_optional_string(json::Writer& w, const std::optional<std::string>& value) {
  if (value)
    w.string(*value);
  else
    w.null();
}

// An unknown version or pid is written as null, while an unknown proto drops its key. A daemon
// that accepted the connection but answered no hello therefore has "version": null and no "proto".
void write_daemon(json::Writer& w, const DaemonStatus& d) {
  w.begin_object();
  w.key("running");
  w.boolean(d.running);
  w.key("version");
  write_optional_string(w, d.version);
  if (d.proto) {
    w.key("proto");
    w.unsigned_integer(*d.proto);
  }
  w.key("pid");
  if (d.pid)
    w.integer(*d.pid);
  else
    w.null();
  w.key("socket");
  w.string(d.socket);
  w.key("serving");
  w.boolean(d.serving);
  w.end_object();
}

}  // namespace

// "title" is the one key that can be missing; a reader must not count on its position.
void write_session_summary(json::Writer& w, const SessionSummary& s) {
  w.begin_object();
  w.key("id");
  w.string(s.id);
  w.key("name");
  w.string(s.name);
  w.key("command");
  w.string(s.command);
  if (s.title) {
    w.key("title");
    w.string(*s.title);
  }
  w.key("status");
  w.string(s.status);
  w.key("attached");
  w.unsigned_integer(s.attached);
  w.key("running");
  w.boolean(s.running);
  w.key("alive");
  w.boolean(s.alive);
  w.end_object();
}

namespace {

// Wording for people only. The JSON takes supervisor_word instead, so this text can change without
// touching what programs read.
const char* supervisor_text(Supervisor supervisor) {
  switch (supervisor) {
    case Supervisor::launchd:
      return "launchd";
    case Supervisor::systemd_user:
      return "systemd --user";
    default:
      return "none (autostarts on first contact)";
  }
}

}  // namespace

// These words are the values of the JSON key "supervisor", so changing one changes the format that
// the deploy loop reads.
const char* supervisor_word(Supervisor supervisor) {
  switch (supervisor) {
    case Supervisor::launchd:
      return "launchd";
    case Supervisor::systemd_user:
      return "systemd-user";
    default:
      return "none";
  }
}

std::string node_status_json(const NodeStatus& status) {
  json::Writer w(true);
  w.begin_object();
  w.key("binary");
  write_binary(w, status.binary);
  if (status.client) {
    w.key("client");
    write_binary(w, *status.client);
  }
  w.key("daemon");
  write_daemon(w, status.daemon);
  w.key("sessions");
  w.begin_array();
  for (const auto& s : status.sessions) write_session_summary(w, s);
  w.end_array();
  w.key("host_id");
  write_optional_string(w, status.host_id);
  w.key("supervisor");
  w.string(supervisor_word(status.supervisor));
  if (status.os) {
    w.key("os");
    w.string(*status.os);
  }
  w.end_object();
  return w.take() + "\n";
}

std::string node_status_text(const NodeStatus& status) {
  std::string out = fmt::format("binary:  {} ({})\n", status.binary.version, status.binary.path);
  if (status.client)
    out += fmt::format("client:  {} ({})\n",
                       status.client->version.empty() ? "does not answer --version" : status.client->version,
                       status.client->path);
  const auto& d = status.daemon;
  // The version falls back to a phrase and the pid to "?". When the daemon runs without serving,
  // `hello` decides which of the two explanations follows.
  if (d.running)
    out += fmt::format("daemon:  {} pid {} ({}){}\n", d.version.value_or("older than this binary, no version"),
                       d.pid ? std::to_string(*d.pid) : "?", d.socket,
                       d.serving ? ""
                       : d.hello ? " — not serving: it answered hello but no request"
                                 : " — not serving: it accepted the connection but answered no hello");
  else
    out += fmt::format("daemon:  not running ({})\n", d.socket);
  // An unknown host id leaves out the whole line here, whereas the JSON keeps the key with null.
  if (status.host_id) out += fmt::format("host:    {}\n", *status.host_id);
  out += fmt::format("service: {}\n", supervisor_text(status.supervisor));
  // The widths are minimums: an id of 4 characters gets 6 spaces of padding, one of 12 is printed
  // whole and shifts the rest of its line. Title, running and alive appear in the JSON only.
  for (const auto& s : status.sessions)
    out += fmt::format("  {:<10} {:<14} {:<9} {} — {}\n", s.id, s.name, s.status,
                       s.attached > 0 ? "attached" : "nobody attached", s.command);
  return out;
}

}  // namespace plaxon::lifecycle
