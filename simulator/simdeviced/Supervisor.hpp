// The device's process supervisor: spawns the in-device processes that
// clients of runtime.sock ask for (DeviceSpawn.hpp), reports each one's pid
// and then its wait status, and kills the ones still running when the
// device shuts down.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace simdeviced {

class Supervisor {
 public:
  Supervisor(std::string dataPath, std::string udid) : dataPath_(std::move(dataPath)), udid_(std::move(udid)) {}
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
  };
  std::string dataPath_;
  std::string udid_;
  std::map<int, Child> children_;  // by pidfd
};

}  // namespace simdeviced
