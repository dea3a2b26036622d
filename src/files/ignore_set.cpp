/*
 * Decides whether a path in a repository is ignored, working from git's own rule and config files.
 * IgnoreSet::build locates the git directory, settles case folding from the config and only then
 * loads the repository-wide and user-wide rules, because a rule set takes the folding setting when
 * it is constructed. is_ignored loads per-directory rules on demand, keeps them in the set, and
 * falls back to the two sets loaded by build. File contents come in through read_git_file, so a
 * file that cannot be read contributes no rules instead of failing the request.
 */
#include "files/ignore_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/core.h>

#include "base/read_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "files/workspace.hpp"
#include "log/log.hpp"

namespace plaxon::files {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts matter: std::tolower is undefined for a negative char, which a byte above 127 can be
  // where char is signed.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

bool truthy(const std::optional<std::string>& value) {
  // A key written without "=" has no value and counts as true, as in git; "key =" arrives as an
  // empty string and counts as false.
  if (!value) return true;
  std::string_view v = *value;
  if (iequals(v, "true") || iequals(v, "yes") || iequals(v, "on")) return true;
  if (v.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(std::string(v).c_str(), &end, 10);
  if (errno != 0 || end == nullptr || *end != '\0') return false;
  return n != 0;
}

// An empty variable counts as unset, so XDG_CONFIG_HOME="" falls back to the directory under HOME.
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// Only a leading "~/" is expanded: with HOME=/home/u, "~/ig" becomes /home/u/ig. A "~name/" form,
// or any value while HOME is unset, stays as written.
fs::path expand_home(std::string value) {
  if (value.starts_with("~/")) {
    if (auto home = env("HOME")) return fs::path(*home) / value.substr(2);
  }
  return fs::path(value);
}

}  // namespace

void log_stderr(std::string_view line) { log::line(line); }

std::optional<std::string> read_git_file(const fs::path& path, bool follow, const LogLine& log) {
  auto text = read_file(path, {.max_bytes = kMaxGitFile, .follow_link = follow});
  if (text) return std::move(*text);
  const std::error_code code = text.error().code();
  // A link not followed and a FIFO or device (no code) are passed over.
  if (code == std::errc::too_many_symbolic_link_levels || !code) return std::nullopt;
  if (code == std::errc::file_too_large)
    log(fmt::format("[git] {}: over {} bytes, not read", path.string(), kMaxGitFile));
  else
    log(fmt::format("[git] {}: {}", path.string(), text.error().to_string()));
  return std::nullopt;
}

std::optional<IgnoreRules> load_ignore_file(bool case_insensitive, const fs::path& root, const fs::path& file,
                                            bool follow, const LogLine& log) {
  auto bytes = read_git_file(file, follow, log);
  if (!bytes) return std::nullopt;
  std::string_view text = *bytes;
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IgnoreRules rules(root, case_insensitive);
  // Braces are literal in this matcher, as git has no brace alternatives.
  std::size_t start = 0;
  // The bound is inclusive and start moves past the newline before any continue, so a skipped line
  // cannot stall the loop. After the last line start is size + 1, which ends it.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    // An undecodable line is dropped alone; the rules after it still load.
    if (!utf8::valid(line)) continue;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (auto added = rules.add_line(line); !added)
      log(fmt::format("[git] {}: {}", file.string(), added.error().to_string()));
    if (end == text.size()) break;
  }
  if (rules.size() == 0) return std::nullopt;
  return rules;
}

// The two optional layers keep two cases apart: an empty outer one means the key never occurs in
// [core], an empty inner one that it occurs as a bare key.
std::optional<std::optional<std::string>> core_config_value(std::string_view config, std::string_view key) {
  std::string decoded = utf8::lossy(config);
  std::string_view text = decoded;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::optional<std::optional<std::string>> found;
  bool in_core = false;
  bool continuation = false;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(start, end - start);
    start = end + 1;
    const bool was_continuation = continuation;
    std::string_view line = raw;
    if (auto cut = line.find_first_of("#;"); cut != std::string_view::npos) line = line.substr(0, cut);
    line = trim_ascii(line);
    // Updated before the skip below, so in a run of continued lines each one hands the state on
    // and none of them is taken for a key or a section header.
    continuation = line.ends_with('\\');
    if (was_continuation) continue;
    if (line.starts_with('[')) {
      // The whole line has to be the header. A header with a subsection, such as [core "x"],
      // leaves the section.
      in_core = iequals(line, "[core]");
      continue;
    }
    if (!in_core || line.empty()) continue;
    std::optional<std::string> value;
    std::string_view k = line;
    if (auto eq = line.find('='); eq != std::string_view::npos) {
      k = trim_ascii(line.substr(0, eq));
      value = std::string(trim_ascii(line.substr(eq + 1)));
    }
    // Assigned without stopping, so the last occurrence wins as in git: "ignorecase = true"
    // followed by "ignorecase = false" yields "false".
    if (iequals(k, key)) found = value;
  }
  return found;
}

std::optional<fs::path> global_excludes_path() {
  auto home = env("HOME");
  std::vector<fs::path> configs;  // highest precedence first
  if (auto global = env("GIT_CONFIG_GLOBAL"))
    configs.emplace_back(*global);
  else if (home)
    configs.push_back(fs::path(*home) / ".gitconfig");
  fs::path xdg =
      env("XDG_CONFIG_HOME") ? fs::path(*env("XDG_CONFIG_HOME")) : (home ? fs::path(*home) / ".config" : fs::path());
  if (!xdg.empty()) configs.push_back(xdg / "git/config");
  configs.emplace_back(env("GIT_CONFIG_SYSTEM").value_or("/etc/gitconfig"));
  const LogLine quiet = [](std::string_view) {};
  // The first file with a non-empty value decides. A file that cannot be read, lacks the key or
  // leaves it empty passes the question to the next.
  for (const auto& config : configs) {
    auto text = read_git_file(config, true, quiet);
    if (!text) continue;
    auto value = core_config_value(*text, "excludesfile");
    if (value && *value && !(*value)->empty()) {
      std::string v = **value;
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return expand_home(v);
    }
  }
  // The default path is returned without checking that it exists; load_ignore_file turns an
  // unreadable one into no rules.
  if (xdg.empty()) return std::nullopt;
  return xdg / "git/ignore";
}

std::optional<fs::path> git_dir_of(const fs::path& repo, const LogLine& log) {
  struct stat st {};
  const fs::path dot_git = repo / ".git";
  if (::stat(dot_git.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return dot_git;
  auto file = read_git_file(dot_git, true, log);
  if (!file) return std::nullopt;
  std::string text = utf8::lossy(*file);
  std::string_view t = trim_ascii(text);
  if (!t.starts_with("gitdir: ")) return std::nullopt;
  // Joining with an absolute path replaces the left side, so both forms work: for /w/a, "gitdir:
  // ../b/.git/worktrees/a" resolves from /w/a, while "gitdir: /srv/g" gives /srv/g.
  return repo / fs::path(std::string(t.substr(8)));
}

IgnoreSet IgnoreSet::build(const fs::path& repo, const LogLine& log) {
  IgnoreSet set;
  set.root_ = repo;
  set.log_ = log;
  std::optional<fs::path> common;
  if (auto git_dir = git_dir_of(repo, log)) {
    common = *git_dir;
    // In a linked worktree the git directory holds a "commondir" file, often "../..", naming the
    // shared directory where config and info/exclude live. Without that file the git directory
    // serves as its own common one.
    if (auto dir = read_git_file(*git_dir / "commondir", true, log))
      common = *git_dir / fs::path(std::string(trim_ascii(utf8::lossy(*dir))));
    if (auto config = read_git_file(*common / "config", true, log)) {
      if (auto value = core_config_value(*config, "ignorecase")) set.case_insensitive_ = truthy(*value);
    }
  }
  if (common) set.exclude_ = load_ignore_file(set.case_insensitive_, repo, *common / "info/exclude", true, log);
  if (auto global = global_excludes_path())
    set.global_ = load_ignore_file(set.case_insensitive_, repo, *global, true, log);
  return set;
}

// Looks only at rules for this one path; mark_ignored tests the ancestors separately. The call
// fills per_dir_, so two threads must not use one set at the same time.
bool IgnoreSet::is_ignored(const fs::path& path, bool is_directory) {
  for (fs::path dir = path.parent_path(); path_inside(root_, dir); dir = dir.parent_path()) {
    auto it = per_dir_.find(dir);
    // A directory without usable rules is stored as an empty optional too, so its file is tried
    // once per set and not once per entry.
    if (it == per_dir_.end())
      it = per_dir_.emplace(dir, load_ignore_file(case_insensitive_, dir, dir / ".gitignore", false, log_)).first;
    if (it->second) {
      IgnoreAnswer answer = it->second->match(path, is_directory);
      // The nearest directory with an opinion ends the search, also when it re-includes:
      // "!keep.log" in a/.gitignore beats "*.log" in the root's file for a/keep.log.
      if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
    }
    if (dir == root_ || dir == dir.parent_path()) break;
  }
  for (const auto* rules : {&exclude_, &global_}) {
    if (!*rules) continue;
    IgnoreAnswer answer = (*rules)->match(path, is_directory);
    if (answer != IgnoreAnswer::none) return answer == IgnoreAnswer::ignored;
  }
  return false;
}

}  // namespace plaxon::files
