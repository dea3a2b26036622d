/*
 * Keeps a persistent map from job label to pid that several processes can edit. Each public
 * operation takes the file lock, loads the whole table, and rewrites it if it has something to
 * change. The private read and write take no lock themselves, so they must be called with it held.
 */
#include "platform/DeviceProcesses.hpp"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "QZControlCore/subprocess/ProcessLiveness.hpp"
#include "platform/Files.hpp"

namespace simplat {

LaunchdTable::LaunchdTable(const DeviceDirectory& directory)
    : file_(directory.simplatDirectory() + "/launchd.json"), lockFile_(directory.simplatDirectory() + "/launchd.lock") {
  // The directory must exist before a method opens the lock file in it.
  std::filesystem::create_directories(directory.simplatDirectory());
}

std::map<std::string, std::optional<int>> LaunchdTable::read() const {
  std::map<std::string, std::optional<int>> jobs;
  auto text = readFile(file_);
  if (!text) return jobs;
  auto json = nlohmann::json::parse(*text, nullptr, false);
  if (!json.is_object()) return jobs;
  for (const auto& [label, pid] : json.items()) {
    // A job without a process is stored as null; a value that is not an integer also reads as
    // none, and the label stays listed.
    jobs[label] = pid.is_number_integer() ? std::optional<int>(pid.get<int>()) : std::nullopt;
  }
  return jobs;
}

void LaunchdTable::write(const std::map<std::string, std::optional<int>>& jobs) const {
  nlohmann::json json = nlohmann::json::object();
  for (const auto& [label, pid] : jobs) json[label] = pid ? nlohmann::json(*pid) : nlohmann::json();
  writeAtomically(file_, json.dump(2) + "\n");
}

std::map<std::string, std::optional<int>> LaunchdTable::jobs() const {
  FileLock lock(lockFile_);
  auto jobs = read();
  for (auto& [label, pid] : jobs) {
    // Clears dead pids in the returned copy only; the file keeps them until another edit.
    if (pid && !QZControlCore::processRuns(*pid)) pid.reset();
  }
  return jobs;
}

void LaunchdTable::set(const std::string& label, std::optional<int> pid) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  jobs[label] = pid;
  write(jobs);
}

void LaunchdTable::remove(const std::string& label) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  if (jobs.erase(label)) write(jobs);
}

void LaunchdTable::removeIfProcess(const std::string& label, int pid) const {
  FileLock lock(lockFile_);
  auto jobs = read();
  auto found = jobs.find(label);
  // Protects a restarted job: if pid 500 ends after the label was set to 612, removing for 500
  // does nothing. A job with no pid does not match either.
  if (found == jobs.end() || found->second != pid) return;
  jobs.erase(found);
  write(jobs);
}

}  // namespace simplat
