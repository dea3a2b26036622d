/*
 * Joins a prefix and a message into one string, so each message reaches the log in a single call.
 */
#include "agent/manifest/log.hpp"

#include <string>

#include "log/log.hpp"

namespace plaxon::agent {

void write_log_line(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += message;
  log::line(line);
}

void log_to_stderr(std::string_view message) { write_log_line("plaxond: agent catalog ", message); }

}  // namespace plaxon::agent
