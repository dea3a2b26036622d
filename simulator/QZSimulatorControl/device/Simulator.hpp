// Simulator: one CoreSimulator device with its facts, its state (read anew
// on every call) and its command objects, as the control core's Target.
// All vending paths go through one process-wide registry keyed by UDID that
// holds simulators weakly, so every caller shares one object (and its
// cached command objects) per live device. Lifecycle and power commands
// live in lifecycle/; the set that vends simulators in set/.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QZControlCore/artefacts/TemporaryDirectory.hpp"
#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"
#include "QZSimulatorControl/configuration/SimulatorConfiguration.hpp"

namespace simplat {
class SimDevice;
}

namespace QZSimulatorControl {

class SimulatorLifecycleCommands;
class SimulatorPowerCommands;
class SimulatorCoreDeviceClient;
class SimulatorDisplayCommands;
class SimulatorHIDCommands;
class SimulatorPurpleHIDTransport;
class SimulatorLaunchCtlCommands;
class SimulatorDapServerCommand;
class SimulatorStatusBarCommands;

class Simulator final : public QZControlCore::Target, public std::enable_shared_from_this<Simulator> {
 public:
  /// The registry's simulator for the device, made when absent.
  static std::shared_ptr<Simulator> fromSimDevice(
      const std::shared_ptr<simplat::SimDevice>& device, QZControlCore::LoggerPtr logger = nullptr,
      SimulatorHIDEventLogging hidEventLogging = SimulatorHIDEventLogging::redacted,
      SimulatorAccessibilityTiming accessibilityTiming = {});
  /// A new object outside the registry (the registry's own builder).
  Simulator(std::shared_ptr<simplat::SimDevice> device, QZControlCore::LoggerPtr logger,
            SimulatorHIDEventLogging hidEventLogging, SimulatorAccessibilityTiming accessibilityTiming);

  // TargetInfo
  std::string uniqueIdentifier() const override { return udid(); }
  std::string udid() const override;
  std::string name() const override;
  QZControlCore::DeviceType deviceType() const override { return configuration_.device; }
  std::vector<QZControlCore::Architecture> architectures() const override;
  QZControlCore::OSVersion osVersion() const override { return configuration_.os; }
  std::map<std::string, std::any> extendedInformation() const override { return {}; }
  QZControlCore::TargetType targetType() const override { return QZControlCore::TargetType::simulator; }
  QZControlCore::TargetState state() const override;

  // Target
  /// A new SimulatorApplicationCommands on every access.
  std::shared_ptr<QZControlCore::ApplicationCommands> application() override;
  /// Made once, kept in the command cache.
  std::shared_ptr<QZControlCore::CrashLogCommands> crashLog() override;
  /// A new SimulatorDebugServerCommands on every access.
  std::shared_ptr<QZControlCore::DebugServerCommands> debugServer() override;
  std::shared_ptr<QZControlCore::FileCommands> file() override;
  std::shared_ptr<QZControlCore::LifecycleCommands> lifecycle() override;
  std::shared_ptr<QZControlCore::LocationCommands> location() override;
  std::shared_ptr<QZControlCore::LogCommands> log() override;
  std::shared_ptr<QZControlCore::PowerCommands> power() override;
  std::shared_ptr<QZControlCore::ScreenshotCommands> screenshot() override;
  std::shared_ptr<QZControlCore::XCTraceRecordCommands> xctraceRecord() override;
  /// Shuts down, then erases contents and settings.
  void erase() override { erase({}); }
  void erase(std::stop_token cancel);
  QZControlCore::TargetDetails details(const std::set<QZControlCore::TargetDetailKey>& keys) override;
  QZControlCore::LoggerPtr logger() const override { return logger_; }
  std::optional<std::string> customDeviceSetPath() const override;
  const QZControlCore::TemporaryDirectory& temporaryDirectory() const override;
  std::string auxillaryDirectory() const override { return auxillaryDirectory_; }
  std::string runtimeRootDirectory() const override;
  std::string platformRootDirectory() const override;
  std::optional<QZControlCore::TargetScreenInfo> screenInfo() const override;
  QZControlCore::QueuePtr workQueue() const override;
  QZControlCore::QueuePtr asyncQueue() const override;
  bool requiresBundlesToBeSigned() const override { return true; }
  std::map<std::string, std::string> replacementMapping() const override;
  std::map<std::string, std::string> environmentAdditions() const override { return {}; }

  // Simulator
  const std::shared_ptr<simplat::SimDevice>& device() const { return device_; }
  const SimulatorConfiguration& configuration() const { return configuration_; }
  QZControlCore::TargetCommandCache& commandCache() const { return commandCache_; }
  SimulatorHIDEventLogging hidEventLogging() const { return hidEventLogging_; }
  const SimulatorAccessibilityTiming& accessibilityTiming() const { return accessibilityTiming_; }
  QZControlCore::TargetStateString stateString() const { return QZControlCore::targetStateString(state()); }
  QZControlCore::ProductFamily productFamily() const;
  std::optional<std::string> dataDirectory() const;
  std::string coreSimulatorLogsDirectory() const;
  std::shared_ptr<SimulatorLifecycleCommands> lifecycleCommands();
  std::shared_ptr<SimulatorPowerCommands> powerCommands();
  /// The simulator's CoreDevice client, made once.
  std::shared_ptr<SimulatorCoreDeviceClient> coreDevice();
  /// The simulator's display commands, made once.
  std::shared_ptr<SimulatorDisplayCommands> displays();
  /// The HID commands and the Purple transport, made once and kept in the
  /// command cache.
  std::shared_ptr<SimulatorHIDCommands> hid();
  std::shared_ptr<SimulatorPurpleHIDTransport> purpleHID();
  /// A new object on every access, holding this simulator.
  std::shared_ptr<SimulatorLaunchCtlCommands> launchCtl();
  std::shared_ptr<SimulatorDapServerCommand> dapServer();
  /// A plain value holding this simulator.
  SimulatorStatusBarCommands statusBar();

  bool operator==(const Simulator& other) const;
  std::size_t hash() const;
  std::string description() const { return targetDescription(); }

 private:
  std::shared_ptr<simplat::SimDevice> device_;
  SimulatorConfiguration configuration_;
  mutable QZControlCore::TargetCommandCache commandCache_;
  QZControlCore::LoggerPtr logger_;
  std::string auxillaryDirectory_;
  SimulatorHIDEventLogging hidEventLogging_;
  SimulatorAccessibilityTiming accessibilityTiming_;
  mutable std::mutex temporaryDirectoryLock_;
  mutable std::optional<QZControlCore::TemporaryDirectory> temporaryDirectory_;
};

/// A CoreSimulator state number as a TargetState (unknown when it is none).
QZControlCore::TargetState targetStateOf(std::uint64_t rawState);

}  // namespace QZSimulatorControl
