// SimulatorSet: one CoreSimulator device set, the only way the system
// obtains Simulator objects (listed in target order, looked up by UDID), the
// observer of its device-state notifications, and the management of its
// devices: create, clone, shut down, delete (SimulatorSetManagement.cpp).
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"
#include "QZSimulatorControl/configuration/SimulatorConfiguration.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace simplat {
class SimDeviceSet;
}

namespace QZSimulatorControl {

class Simulator;
class CoreSimulatorNotifier;

// The constructor is private, so an instance comes from one of the factories below, which pair a
// kind with its text. Callers can branch on kind() and leave the text for people to read.
class SimulatorSetError : public SimulatorControlError {
 public:
  enum class Kind {
    deviceTypeOrRuntimeUnavailable,
    shutdownAfterCreateFailed,
    simulatorNotInflated,
    simulatorHasNoSet,
    deviceCreationFailed,
    deviceCloneFailed,
    // The delete itself completed, but the set still listed the device at the deadline.
    removalTimedOut
  };
  // Both factories with an optional reason append it after ": " and leave the text bare when there
  // is none.
  static SimulatorSetError deviceTypeOrRuntimeUnavailable(const std::string& configuration,
                                                          const std::optional<std::string>& reason);
  static SimulatorSetError shutdownAfterCreateFailed(const std::optional<std::string>& reason);
  static SimulatorSetError simulatorNotInflated(const std::string& udid);
  static SimulatorSetError simulatorHasNoSet(const std::string& udid);
  static SimulatorSetError deviceCreationFailed();
  static SimulatorSetError deviceCloneFailed();
  static SimulatorSetError removalTimedOut();
  Kind kind() const { return kind_; }

 private:
  SimulatorSetError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

// An instance has to be owned by a shared_ptr, since shared_from_this throws std::bad_weak_ptr
// otherwise.
class SimulatorSet final : public QZControlCore::TargetSet, public std::enable_shared_from_this<SimulatorSet> {
 public:
  /// Loads CoreSimulator (its failure is thrown) and starts observing.
  static std::shared_ptr<SimulatorSet> make(SimulatorControlConfiguration configuration,
                                            std::shared_ptr<simplat::SimDeviceSet> deviceSet,
                                            std::weak_ptr<QZControlCore::TargetSetDelegate> delegate,
                                            QZControlCore::LoggerPtr logger);
  SimulatorSet(SimulatorControlConfiguration configuration, std::shared_ptr<simplat::SimDeviceSet> deviceSet,
               std::weak_ptr<QZControlCore::TargetSetDelegate> delegate, QZControlCore::LoggerPtr logger);
  ~SimulatorSet() override;

  std::vector<std::shared_ptr<Simulator>> allSimulators() const;
  std::shared_ptr<Simulator> simulator(const std::string& udid) const;
  std::string description() const;

  // TargetSet
  std::weak_ptr<QZControlCore::TargetSetDelegate> delegate() const override;
  void setDelegate(std::weak_ptr<QZControlCore::TargetSetDelegate> delegate) override;
  std::vector<std::shared_ptr<QZControlCore::TargetInfo>> allTargetInfos() const override;
  std::shared_ptr<QZControlCore::TargetInfo> target(const std::string& udid) const override;

  const SimulatorControlConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<simplat::SimDeviceSet>& deviceSet() const { return deviceSet_; }
  const QZControlCore::LoggerPtr& logger() const { return logger_; }
  QZControlCore::QueuePtr workQueue() const;
  QZControlCore::QueuePtr asyncQueue() const;

  // Management
  std::shared_ptr<Simulator> createSimulator(const SimulatorCreationRequest& request, std::stop_token cancel = {});
  // This set asks for the copy, but the result is looked up in `destination`, so the returned
  // Simulator belongs to that set. Passing this same set as the destination puts the clone beside
  // its source.
  std::shared_ptr<Simulator> cloneSimulator(const Simulator& simulator, SimulatorSet& destination,
                                            std::stop_token cancel = {});
  // The simulator must be owned by a shared_ptr although it is passed by reference, because the
  // implementation takes shared ownership of it while it shuts down.
  void shutdown(const Simulator& simulator, std::stop_token cancel = {});
  /// Waits up to removalTimeout seconds (the regular 30) for the device to
  /// leave the set.
  void remove(const std::shared_ptr<Simulator>& simulator, std::stop_token cancel = {},
              double removalTimeout = QZControlCore::ControlCoreGlobalConfiguration::regularTimeout);
  // Works through the list in order, one full remove at a time. The first exception ends the loop,
  // so simulators before it are gone and those after it are untouched. Each removal gets its own
  // regular timeout, so three simulators may spend up to about 90 seconds in confirmation alone.
  // An empty list does nothing.
  void removeAll(const std::vector<std::shared_ptr<Simulator>>& simulators, std::stop_token cancel = {});
  // Removes what allSimulators returns at the moment of the call; a device created during the run
  // is not picked up.
  void removeAll(std::stop_token cancel = {});

 private:
  std::shared_ptr<Simulator> vend(const std::shared_ptr<simplat::SimDevice>& device) const;
  void startObserving();
  void stateChanged(const std::any& device, const std::any& newState);
  // Polls the device set and returns once `udid` is no longer listed, throws removalTimedOut at
  // the deadline, or stops on cancellation.
  void confirmRemoved(const std::string& udid, std::stop_token cancel, double timeout);

  SimulatorControlConfiguration configuration_;
  std::shared_ptr<simplat::SimDeviceSet> deviceSet_;
  // Mutable so that const methods can lock it.
  mutable std::mutex delegateLock_;
  // Held weakly, so the set does not keep its delegate alive; lock it and check for null before
  // use.
  std::weak_ptr<QZControlCore::TargetSetDelegate> delegate_;
  QZControlCore::LoggerPtr logger_;
  std::shared_ptr<CoreSimulatorNotifier> stateChangeObserver_;
};

}  // namespace QZSimulatorControl
