// The device's launchd table: data/simplat/launchd.json, label to pid or
// none, edited under a flock. The device's runtime records the jobs it
// spawns there (DeviceSpawn.hpp); launchctl lists them.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "platform/DeviceRecord.hpp"

namespace simplat {

class LaunchdTable {
 public:
  explicit LaunchdTable(const DeviceDirectory& directory);
  /// Every job; pids of processes that are gone read as none.
  std::map<std::string, std::optional<int>> jobs() const;
  void set(const std::string& label, std::optional<int> pid) const;
  void remove(const std::string& label) const;
  /// Removes the job only while it still names `pid`.
  void removeIfProcess(const std::string& label, int pid) const;

 private:
  std::map<std::string, std::optional<int>> read() const;
  void write(const std::map<std::string, std::optional<int>>& jobs) const;
  std::string file_, lockFile_;
};

}  // namespace simplat
