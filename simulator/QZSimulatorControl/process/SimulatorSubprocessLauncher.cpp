/*
 * Spawns a subprocess through the simulator's device and turns CoreSimulator's callbacks into a
 * pid and an exit that can be waited for. The spawn blocks until the completion callback delivers
 * an error or a pid. The termination callback fills a shared exit record, which the returned
 * process reads through its closure. Either the exit or its waiter may come first, and the record
 * joins the two.
 */
#include "QZSimulatorControl/process/SimulatorSubprocessLauncher.hpp"

#include <cerrno>
#include <future>
#include <mutex>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

namespace {

using QZControlCore::WaitResult;

/// One process's end: stored when it arrives, handed to the one waiter.
class SimulatorExit {
 public:
  // Stores the status and takes the waiter out under the lock, but calls it after the lock is
  // released, so a waiter that comes back to this object does not deadlock on the non-recursive
  // mutex.
  void resolve(WaitResult status) {
    std::function<void(WaitResult)> waiter;
    {
      std::lock_guard guard(lock_);
      resolved_ = status;
      waiter = std::move(waiter_);
      // A moved-from std::function has an unspecified state, so it is emptied explicitly;
      // otherwise a second resolve could call the waiter again.
      waiter_ = nullptr;
    }
    if (waiter) waiter(status);
  }

  // Calls done at once, on this thread, if the exit is already stored; else parks it for resolve
  // to call. There is one slot, so a second call before the exit replaces the first waiter.
  void statLoc(std::function<void(WaitResult)> done) {
    std::optional<WaitResult> status;
    {
      std::lock_guard guard(lock_);
      if (!resolved_) {
        waiter_ = std::move(done);
        return;
      }
      status = resolved_;
    }
    done(*status);
  }

 private:
  std::mutex lock_;
  std::optional<WaitResult> resolved_;
  std::function<void(WaitResult)> waiter_;
};

}  // namespace

std::map<std::string, std::any> SimulatorSubprocessLauncher::launchOptions(
    const std::vector<std::string>& arguments, const std::map<std::string, std::string>& environment,
    bool waitForDebugger) {
  std::map<std::string, std::any> options{{"arguments", arguments}, {"environment", environment}};
  if (waitForDebugger) options["wait_for_debugger"] = std::int64_t{1};
  return options;
}

bool SimulatorSubprocessLauncher::shouldLaunchStandalone(const Simulator& simulator,
                                                         QZControlCore::Subprocess::LaunchMode mode) {
  using Mode = QZControlCore::Subprocess::LaunchMode;
  switch (mode) {
    case Mode::posixSpawn:
      return true;
    case Mode::launchd:
      return false;
    case Mode::defaultMode:
      break;
  }
  return targetStateOf(simulator.device()->state()) != QZControlCore::TargetState::booted;
}

std::map<std::string, std::any> SimulatorSubprocessLauncher::spawnOptions(const Simulator& simulator,
                                                                          const QZControlCore::Subprocess& subprocess,
                                                                          std::optional<int> standardOutput,
                                                                          std::optional<int> standardError) {
  // The executable path goes first as argv[0]: "/bin/ls" with {"-l"} is sent as {"/bin/ls", "-l"}.
  std::vector<std::string> arguments{subprocess.executable};
  arguments.insert(arguments.end(), subprocess.arguments.begin(), subprocess.arguments.end());
  std::map<std::string, std::any> options{{"arguments", arguments},
                                          {"environment", subprocess.environment.resolved({})}};
  // An absent descriptor leaves its key out of the options rather than sending a placeholder
  // number.
  if (standardOutput) options["stdout"] = static_cast<std::int32_t>(*standardOutput);
  if (standardError) options["stderr"] = static_cast<std::int32_t>(*standardError);
  options["standalone"] = shouldLaunchStandalone(simulator, subprocess.mode);
  return options;
}

QZControlCore::LaunchedProcess SimulatorSubprocessLauncher::spawn(const QZControlCore::Subprocess& subprocess,
                                                                  std::optional<int>, std::optional<int> standardOutput,
                                                                  std::optional<int> standardError,
                                                                  const QZControlCore::LoggerPtr&) {
  auto options = spawnOptions(*simulator_, subprocess, standardOutput, standardError);
  // Shared by the termination handler and the returned closure, so the record outlives this call
  // and an exit that arrives before somebody waits is kept.
  auto exit = std::make_shared<SimulatorExit>();
  // Must not be the main queue: this call blocks below, and if it were made on the main thread,
  // callbacks queued there could not run.
  auto queue = simplat::Dispatch::globalQueue("user-initiated");
  std::promise<std::pair<simplat::ErrorPtr, int>> completed;
  auto result = completed.get_future();
  simulator_->device()->spawnAsyncWithPath(
      subprocess.executable, options, queue,
      [exit](int status) {
        // A negative status: the device's runtime went away before the child's end was known.
        exit->resolve(status < 0 ? WaitResult(std::unexpected(ECHILD)) : WaitResult(status));
      },
      queue,
      [&completed](simplat::ErrorPtr error, int pid) {
        completed.set_value({error, pid});
      });
  // Turns the asynchronous spawn into a synchronous one: the calling thread waits here until the
  // completion callback has set both values.
  auto [error, pid] = result.get();
  if (error) throw CoreSimulatorError(error->domain, error->code, error->localizedDescription);
  return {pid, [exit](std::function<void(WaitResult)> done) { exit->statLoc(std::move(done)); }};
}

}  // namespace QZSimulatorControl
