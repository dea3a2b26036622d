#include "agent/manifest/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace plaxon::agent {

void write_log_line(std::string_view prefix, std::string_view message) {
  std::string line(prefix);
  line += message;
  line += '\n';
  // One write per line so that lines of concurrent writers stay whole.
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
}

void log_to_stderr(std::string_view message) { write_log_line("plaxond: agent catalog ", message); }

}  // namespace plaxon::agent
