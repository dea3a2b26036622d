// A simulator's view of the crash reports the host collects: listings from
// the shared store (rescanned on first use or on request), the next
// matching crash, and pruning of this simulator's own reports.
#pragma once

#include <atomic>
#include <memory>

#include "QZControlCore/crashlog/CrashLogStore.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

/// "crashLogFiles not supported on simulators".
class SimulatorCrashLogError : public SimulatorControlError {
 public:
  static SimulatorCrashLogError fileAccessUnsupported() { return SimulatorCrashLogError(); }

 private:
  SimulatorCrashLogError() : SimulatorControlError("crashLogFiles not supported on simulators") {}
};

class SimulatorCrashLogCommands final : public QZControlCore::CrashLogCommands {
 public:
  explicit SimulatorCrashLogCommands(
      const std::shared_ptr<Simulator>& simulator,
      QZControlCore::CrashLogNotifier& notifier = QZControlCore::CrashLogNotifier::sharedInstance())
      : simulator_(simulator), notifier_(notifier) {}

  std::vector<QZControlCore::CrashLogInfoPtr> crashes(const QZControlCore::CrashLogPredicate& predicate,
                                                      bool useCache) override;
  QZControlCore::CrashLogInfoPtr notifyOfCrash(const QZControlCore::CrashLogPredicate& predicate) override;
  /// Removes this simulator's matching reports from the store and the disk.
  std::vector<QZControlCore::CrashLogInfoPtr> prune(const QZControlCore::CrashLogPredicate& predicate) override;
  void withFiles(const std::function<void(QZControlCore::AsyncFileContainer&)>& body) override;

 private:
  std::weak_ptr<Simulator> simulator_;
  QZControlCore::CrashLogNotifier& notifier_;
  std::atomic<bool> hasPerformedInitialIngestion_ = false;
};

}  // namespace QZSimulatorControl
