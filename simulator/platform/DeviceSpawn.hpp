// Processes inside a simulated device. The device's runtime (simdeviced)
// serves data/simplat/runtime.sock: a client sends one spawn request (a
// 4-byte big-endian length and a JSON object, with the child's standard
// descriptors attached as SCM_RIGHTS), and reads back lines: {"pid":N} (or
// {"error":text,"errno":N}), then {"status":raw wait status} when the child
// has ended. The child runs with exactly the given environment plus HOME
// (the data directory) and SIMULATOR_UDID, in the data directory. A request
// with a label is a launchd job: the runtime lists it in the device's launchd
// table while it runs. A stand-in executable runs its host program with the
// stand-in's path as argv[0].
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace simplat {

/// A spawn that did not start; `code` is the errno when there is one.
class SpawnFailure : public std::runtime_error {
 public:
  SpawnFailure(const std::string& text, int code) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

struct SpawnRequest {
  std::string path;
  /// argv, the program's name first.
  std::vector<std::string> arguments;
  std::map<std::string, std::string> environment;
  /// Standard input, output and error; absent: the child has none there.
  std::array<std::optional<int>, 3> stdio;
  /// The launchd job's label, when the process is one.
  std::optional<std::string> label;
  /// The child stops (SIGSTOP) before the program runs.
  bool waitForDebugger = false;
};

namespace DeviceSpawnWire {
/// Sends the request over a connected socket. Throws SpawnFailure.
void send(int socket, const SpawnRequest& request);
/// Receives a request; its descriptors belong to the caller. Nothing when
/// the peer sent no valid request.
std::optional<SpawnRequest> receive(int socket);
}  // namespace DeviceSpawnWire

/// A process started inside a device. Its exit arrives once, on a thread of
/// the platform's reactor.
class SpawnedProcess {
 public:
  int pid() const { return pid_; }
  /// Calls `handler` with the raw wait status once the process has ended
  /// (at once when it already has); -1 when the runtime went away first.
  void onTermination(std::function<void(int)> handler);

  SpawnedProcess(int pid, int socket);
  ~SpawnedProcess();
  struct State;

 private:
  int pid_;
  std::shared_ptr<State> state_;
};

/// data/simplat/runtime.sock of the device whose data directory is `dataPath`.
std::string runtimeSocketPath(const std::string& dataPath);
/// Why the device's runtime socket cannot be served (its path does not fit
/// the 107 bytes of a Unix socket address), or nothing.
std::optional<std::string> runtimeSocketRefusal(const std::string& dataPath);

/// Spawns through the runtime socket of the device whose data directory is
/// `dataPath`. Throws SpawnFailure ("the device is not booted" when no
/// runtime serves it; the exec failure's text otherwise).
std::shared_ptr<SpawnedProcess> spawnInDevice(const std::string& dataPath, const SpawnRequest& request);

/// Adds the sanitizer options of this process (ASAN_OPTIONS, LSAN_OPTIONS,
/// UBSAN_OPTIONS, TSAN_OPTIONS) that the environment does not set itself:
/// a device's programs start with an exact environment, and in a sanitizer
/// build their reports must reach the run's report directory like everyone
/// else's. Nothing is added when this process has none.
void passSanitizerOptions(std::map<std::string, std::string>& environment);

}  // namespace simplat
