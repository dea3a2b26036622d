// The status report of one machine (NodeStatus): what `plaxond status`
// prints and what the client's deploy loop reads from `status --json`. The
// JSON keys and their order are fixed; the text form is for people.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plaxon::json {
class Writer;
}

namespace plaxon::lifecycle {

struct BinaryStatus {
  std::string version;  ///< the version word, or "" when there is none
  std::string path;
  friend bool operator==(const BinaryStatus&, const BinaryStatus&) = default;
};

struct DaemonStatus {
  bool running = false;
  std::optional<std::string> version;
  std::optional<std::uint32_t> proto;  ///< the key is left out when unknown
  std::optional<std::int32_t> pid;
  std::string socket;
  /// Whether it answered a request: a running daemon that answered hello
  /// alone, or nothing, serves nobody.
  bool serving = false;
  /// Whether it answered the hello.
  bool hello = false;
  friend bool operator==(const DaemonStatus&, const DaemonStatus&) = default;
};

struct SessionSummary {
  std::string id;
  std::string name;
  std::string command;
  std::optional<std::string> title;  ///< the key is left out when none
  std::string status;
  std::uint64_t attached = 0;
  bool running = false;
  bool alive = false;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

enum class Supervisor { none, launchd, systemd_user };

struct NodeStatus {
  BinaryStatus binary;
  std::optional<BinaryStatus> client;  ///< the key is left out when none
  DaemonStatus daemon;
  std::vector<SessionSummary> sessions;
  std::optional<std::string> host_id;
  Supervisor supervisor = Supervisor::none;
  std::optional<std::string> os;  ///< the key is left out when none
  friend bool operator==(const NodeStatus&, const NodeStatus&) = default;
};

/// One session as its 8 keys ("title" left out when none).
void write_session_summary(json::Writer& w, const SessionSummary& s);

/// "none", "launchd", "systemd-user".
const char* supervisor_word(Supervisor supervisor);

/// The report as pretty JSON (two-space indentation) and a line end.
std::string node_status_json(const NodeStatus& status);

/// The report as text lines ("binary:  …", "daemon:  …", "service: …", one
/// line per session).
std::string node_status_text(const NodeStatus& status);

}  // namespace plaxon::lifecycle
