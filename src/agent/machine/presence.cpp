/*
 * Decides whether an agent's program can be run here, leaning towards "present" whenever there is
 * nothing to judge by. agent_is_present picks a command line, override first, and first_shell_word
 * cuts its program name out. A name with a slash or tilde is tested as a path. Any other name is
 * tried in each directory that add_path_dirs collected from the login shell's PATH and then this
 * process's own.
 */
#include "agent/machine/presence.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "agent/machine/paths.hpp"
#include "agent/manifest/home.hpp"
#include "agent/manifest/text.hpp"

namespace plaxon::agent {
namespace {

// Appends in search order and skips empty and repeated pieces: "/a::/b:/a" adds /a and /b.
void add_path_dirs(std::string_view path_var, std::vector<std::string>& dirs) {
  std::size_t start = 0;
  while (start <= path_var.size()) {
    std::size_t end = path_var.find(':', start);
    if (end == std::string_view::npos) end = path_var.size();
    std::string dir(path_var.substr(start, end - start));
    if (!dir.empty() && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
    start = end + 1;
  }
}

}  // namespace

std::string first_shell_word(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\n')) ++i;
  std::string word;
  enum { plain, single, dbl } mode = plain;
  for (; i < line.size(); ++i) {
    char c = line[i];
    if (mode == single) {
      if (c == '\'')
        mode = plain;
      else
        word += c;
    } else if (c == '\\') {
      // A backslash with nothing after it is dropped.
      if (i + 1 == line.size()) break;
      char next = line[i + 1];
      // Backslash and newline join two lines, so neither reaches the word.
      if (next == '\n') {
        ++i;
      } else if (mode == dbl && next != '$' && next != '`' && next != '"' && next != '\\') {
        // Inside double quotes the backslash stays before an ordinary character: "a\b" keeps all
        // three.
        word += c;
      } else {
        word += next;
        ++i;
      }
    } else if (mode == dbl) {
      if (c == '"')
        mode = plain;
      else
        word += c;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else if (c == '\'') {
      mode = single;
    } else if (c == '"') {
      mode = dbl;
    } else {
      word += c;
    }
  }
  return word;
}

bool is_executable_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

bool agent_is_present(const AgentEntry& entry, const CommandOverrides& commands, LoginShell& shell) {
  std::optional<std::string> line = entry.command;
  // A blank override counts as none, so the entry's own command stands.
  if (auto it = commands.find(entry.id); it != commands.end() && !trim_ascii(it->second).empty()) line = it->second;
  if (!line) return true;
  std::string word = first_shell_word(*line);
  if (word.empty()) return true;
  if (word.find('/') != std::string::npos || word.find('~') != std::string::npos)
    return is_executable_file(expand_home_path(word, home_dir(), shell));

  ShellEnv shell_env = shell.probe();
  // Must precede the PATH merge, or this process's PATH alone could rule an agent out.
  if (shell_env.empty()) return true;
  std::vector<std::string> dirs;
  if (auto it = shell_env.find("PATH"); it != shell_env.end()) add_path_dirs(it->second, dirs);
  if (const char* own = std::getenv("PATH")) add_path_dirs(own, dirs);
  if (dirs.empty()) return true;
  for (const std::string& dir : dirs)
    if (is_executable_file(std::filesystem::path(dir) / word)) return true;
  return false;
}

}  // namespace plaxon::agent
