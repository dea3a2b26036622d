/*
 * Lists, awaits and prunes crash reports through the notifier's store. A directory scan made by
 * either a listing or a prune sets one shared flag, so later cached listings can skip it. Waiting
 * for the next report goes straight to the notifier.
 */
#include "QZSimulatorControl/data/SimulatorCrashLogCommands.hpp"

#include <filesystem>

#include "QZSimulatorControl/device/Simulator.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

std::vector<CrashLogInfoPtr> SimulatorCrashLogCommands::crashes(const CrashLogPredicate& predicate, bool useCache) {
  if (!hasPerformedInitialIngestion_ || !useCache) {
    notifier_.store().ingestAllExistingInDirectory();
    hasPerformedInitialIngestion_ = true;
  }
  return notifier_.store().ingestedCrashLogs(predicate);
}

CrashLogInfoPtr SimulatorCrashLogCommands::notifyOfCrash(const CrashLogPredicate& predicate) {
  return notifier_.nextCrashLog(predicate);
}

std::vector<CrashLogInfoPtr> SimulatorCrashLogCommands::prune(const CrashLogPredicate& predicate) {
  auto simulator = simulator_.lock();
  if (!simulator) throw WeakTargetError::simulator();
  auto combined = CrashLogPredicate::simulatorUDID(simulator->udid()) && predicate;
  notifier_.store().ingestAllExistingInDirectory();
  hasPerformedInitialIngestion_ = true;
  auto removed = notifier_.store().pruneCrashLogs(combined);
  for (const auto& log : removed) {
    std::error_code error;
    // remove returns false without an error code when the file is already gone, so that counts as
    // pruned; only a real failure throws.
    if (!std::filesystem::remove(log->crashPath, error) && error) throw PosixError(error.value());
  }
  return removed;
}

void SimulatorCrashLogCommands::withFiles(const std::function<void(AsyncFileContainer&)>&) {
  throw SimulatorCrashLogError::fileAccessUnsupported();
}

}  // namespace QZSimulatorControl
