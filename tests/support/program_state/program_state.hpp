// Whether a test's program still runs, and the pid a program wrote to a
// file. Header-only.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace plaxon::test {

/// Running, not a zombie (an orphan's zombie may wait for a reaper that
/// never comes, and the one of a child nobody reaps has ended).
inline bool still_runs(pid_t pid) {
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat(std::istreambuf_iterator<char>(in), {});
  const auto end = stat.rfind(')');
  return end != std::string::npos && end + 2 < stat.size() && stat[end + 2] != 'Z';
}

/// The pid a program wrote to `file` (`echo $$ > file`); 0 when none.
inline pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string text(std::istreambuf_iterator<char>(in), {});
  return static_cast<pid_t>(std::atoi(text.c_str()));
}

}  // namespace plaxon::test
