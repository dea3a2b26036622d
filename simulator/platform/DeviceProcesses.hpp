// Processes inside a simulated device: the device's launchd table
// (data/simplat/launchd.json, label to pid or none, edited under a flock)
// and the spawn of an in-device program. A spawned program runs with
// exactly the given environment plus HOME (the data path) and
// SIMULATOR_UDID, in the data path, with standard input from /dev/null;
// a stand-in executable runs its host program with the stand-in's path as
// argv[0].
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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

/// Where a standard stream of an in-device process goes: a host
/// descriptor, or a path opened by the child relative to the data path.
using InDeviceOutput = std::variant<std::monostate, int, std::string>;

struct InDeviceSpawn {
  std::string path;
  std::vector<std::string> arguments;  ///< argv, the program first
  std::map<std::string, std::string> environment;
  InDeviceOutput standardOutput, standardError;
  bool waitForDebugger = false;  ///< stops before the program runs
};

/// Starts the process; `onExit` gets the raw wait status on another
/// thread. Throws std::runtime_error when it cannot be started.
int spawnInDevice(const DeviceDirectory& directory, const std::string& udid, const InDeviceSpawn& spawn,
                  std::function<void(int)> onExit);

}  // namespace simplat
