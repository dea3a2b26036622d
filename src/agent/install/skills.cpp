/*
 * Writes one skill file into each distinct skills directory and takes it out again. Both
 * directions resolve the path through the login shell and keep a set of paths already handled, so
 * a directory shared by several agents is dealt with once, under the first agent that names it.
 * Errors become failed results and do not stop the remaining agents.
 */
#include "agent/install/skills.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "agent/install/owned_files.hpp"
#include "agent/machine/paths.hpp"
#include "agent/skill_text/skill_texts.hpp"

namespace plaxon::agent {
namespace fs = std::filesystem;
namespace {

std::string os_error(int err) { return std::generic_category().message(err); }

/// Removes a file of the skill directory; 0 or the error number.
int remove_entry(const fs::path& path) {
  struct stat st;
  // lstat looks at the entry itself, so a symbolic link is unlinked and its target left alone. An
  // entry already gone counts as removed.
  if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  if (S_ISDIR(st.st_mode)) return 0;  // not something the installer wrote
  return ::unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno;
}

/// 0, or the error number of the step that failed.
int remove_skill_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return errno == ENOENT ? 0 : errno;
  // A linked skill directory loses only the link; nothing inside its target is touched.
  if (S_ISLNK(st.st_mode)) return ::unlink(dir.c_str()) == 0 ? 0 : errno;
  if (!S_ISDIR(st.st_mode)) return 0;
  // The temporary name is tried as well, since an interrupted write can leave it behind and it
  // would keep rmdir from succeeding.
  for (const std::string& name : {std::string(kSkillFile), std::string(kSkillFile) + std::string(kTempSuffix)})
    if (int err = remove_entry(dir / name)) return err;
  if (::rmdir(dir.c_str()) == 0) return 0;
  // The user's own files stay, and so does the directory that holds them.
  return errno == ENOTEMPTY || errno == EEXIST ? 0 : errno;
}

}  // namespace

std::vector<InstallResult> install_skills(const std::vector<const AgentEntry*>& selected, const PresentSet& present,
                                          protocol::Reporter reporter, const InstallContext& context) {
  const std::string_view text = reporter == protocol::Reporter::device ? device_skill_text() : mac_skill_text();
  std::vector<InstallResult> results;
  std::set<std::string> done;
  for (const AgentEntry* entry : selected) {
    if (!entry->skills_dir || !present.contains(entry->id)) continue;
    auto path = resolve_config_path(*entry, *entry->skills_dir + "/plaxon/" + std::string(kSkillFile), *context.shell);
    if (!path) {
      results.push_back(failed_result(*entry, kSkillKind, "", path.error()));
      continue;
    }
    // The path is recorded before the write, so a failing one is neither retried nor reported
    // again for the next agent sharing it.
    if (!done.insert(*path).second) continue;
    // A file that already holds this text counts as installed without being rewritten.
    if (read_text_file(*path) == text) {
      results.push_back(installed_result(*entry, kSkillKind, *path));
      continue;
    }
    if (auto written = write_file_atomic(*path, text, false); !written)
      results.push_back(failed_result(*entry, kSkillKind, *path, written.error()));
    else
      results.push_back(installed_result(*entry, kSkillKind, *path));
  }
  return results;
}

std::vector<InstallResult> remove_skills(const AgentCatalog& catalog, const InstallContext& context) {
  std::vector<InstallResult> results;
  std::set<std::string> done;
  auto remove_for = [&](const AgentEntry& entry) {
    if (!entry.skills_dir) return;
    auto dir = resolve_config_path(entry, *entry.skills_dir + "/plaxon", *context.shell);
    // A directory that cannot be resolved is skipped without a result or a log line.
    if (!dir || !done.insert(*dir).second) return;
    if (int err = remove_skill_dir(*dir)) {
      const std::string message = fmt::format("could not remove {}: {}", *dir, os_error(err));
      context.log(message);
      results.push_back(failed_result(entry, kSkillKind, *dir, message));
    }
  };
  // Both lists are walked because either may name a directory the other lacks; the set absorbs the
  // overlap.
  for (const AgentEntry& entry : catalog.built_in) remove_for(entry);
  for (const AgentEntry& entry : catalog.entries) remove_for(entry);
  return results;
}

}  // namespace plaxon::agent
