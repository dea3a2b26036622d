// The device's process supervisor: spawns the in-device processes that
// clients of runtime.sock ask for (DeviceSpawn.hpp), reports each one's pid
// and then its wait status, and kills the ones still running when the
// device shuts down. Labelled processes are launchd jobs: listed in the
// device's launchd table from their spawn to their end.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/DeviceRecord.hpp"

namespace simdeviced {

class Supervisor {
 public:
  Supervisor(simplat::DeviceDirectory directory, std::string udid)
      : directory_(std::move(directory)), dataPath_(directory_.dataPath()), udid_(std::move(udid)) {}
  ~Supervisor();

  /// Serves one accepted client: reads its request, spawns, answers.
  void serve(int client);
  /// The descriptors to poll for exits (one pidfd per running child).
  std::vector<pollfd> descriptors() const;
  /// Handles a ready descriptor from descriptors().
  void ready(int fd);
  /// SIGKILLs and reaps every child still running.
  void killAll();

 private:
  struct Child {
    pid_t pid;
    int client;
    std::optional<std::string> label;
  };
  /// Reports the end and drops the child's job.
  void finished(const Child& child, int status);
  /// Writes the pids of the programs running (data/simplat/children.json),
  /// and of the one `starting`, so the next boot can clear what they left
  /// when this runtime was killed.
  void recordChildren(std::optional<pid_t> starting = std::nullopt) const;

  simplat::DeviceDirectory directory_;
  std::string dataPath_;
  std::string udid_;
  std::map<int, Child> children_;  // by pidfd
};

}  // namespace simdeviced
