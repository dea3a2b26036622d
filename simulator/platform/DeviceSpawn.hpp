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
//
// A spawn carries its requester's limit: the request names the latest moment
// it may start, and the runtime starts it only before then and only while its
// requester is still connected. A requester that gives up (its deadline
// passed, its cancellation stopped) hangs up, so a spawn that reaches a
// runtime stopped meanwhile is answered as not started when it resumes, and
// never runs.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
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
  /// The latest moment it may start; absent: the limit of the requester on
  /// this thread (RequesterLimit), else none.
  std::optional<std::chrono::steady_clock::time_point> startBy;
};

/// The limit of whoever asks for spawns on this thread, for the scope: a
/// spawn it asks for starts only before `deadline()` and while `cancel` has
/// not stopped. spawnInDevice stops waiting for the runtime when `cancel`
/// stops (or, when it cannot, at the deadline).
class RequesterLimit {
 public:
  using Clock = std::chrono::steady_clock;
  RequesterLimit(std::function<Clock::time_point()> deadline, std::stop_token cancel);
  /// The limit of this thread, to hand to a thread that works on for the
  /// same requester (RequesterLimit(carried) there); nothing without one.
  struct Carried {
    std::function<Clock::time_point()> deadline;
    std::stop_token cancel;
  };
  static std::optional<Carried> carry();
  explicit RequesterLimit(const Carried& carried) : RequesterLimit(carried.deadline, carried.cancel) {}
  ~RequesterLimit();
  RequesterLimit(const RequesterLimit&) = delete;
  RequesterLimit& operator=(const RequesterLimit&) = delete;

  /// The innermost limit on this thread, or null.
  static const RequesterLimit* current();
  Clock::time_point deadline() const { return deadline_(); }
  const std::stop_token& cancel() const { return cancel_; }

 private:
  std::function<Clock::time_point()> deadline_;
  std::stop_token cancel_;
  const RequesterLimit* outer_;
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
/// runtime serves it; the exec failure's text otherwise; ECANCELED when the
/// requester's limit passed or it was cancelled before the runtime started
/// the program).
std::shared_ptr<SpawnedProcess> spawnInDevice(const std::string& dataPath, const SpawnRequest& request);

/// Adds the sanitizer options of this process (ASAN_OPTIONS, LSAN_OPTIONS,
/// UBSAN_OPTIONS, TSAN_OPTIONS) that the environment does not set itself:
/// a device's programs start with an exact environment, and in a sanitizer
/// build their reports must reach the run's report directory like everyone
/// else's. Nothing is added when this process has none.
void passSanitizerOptions(std::map<std::string, std::string>& environment);

}  // namespace simplat
