// A target whose every property is a plain field, for the tests.
#pragma once

#include <atomic>

#include "QZControlCore/artefacts/TemporaryDirectory.hpp"
#include "QZControlCore/target/Target.hpp"
#include "TestSupport.hpp"

namespace QZControlCore {

// Answers the Target interface from public fields that a test sets directly, so assigning a field
// changes what the next call returns. The command getters return null, and a few answers, such as
// the architectures and the root directories, are constants. One logger serves both the target and
// its temporary directory, and one queue is handed out as both the work queue and the async queue.
class FakeTarget final : public Target {
 public:
  std::string udidValue = "UDID-1";
  std::string nameValue = "iPhone";
  DeviceType deviceTypeValue = DeviceType::generic("iPhone 15");
  OSVersion osVersionValue = OSVersion::generic("iOS 17.0");
  TargetType type = TargetType::simulator;
  // Atomic, so a test can change the state on one thread while code that polls state() reads it on
  // another.
  std::atomic<TargetState> currentState{TargetState::shutdown};
  std::optional<std::string> deviceSet;
  std::string auxiliary;
  LoggerPtr targetLogger = std::make_shared<RecordingLogger>();
  // Must stay below targetLogger: members are initialised in declaration order, and this
  // initialiser reads the logger.
  TemporaryDirectory temporary{targetLogger};
  QueuePtr queue = SerialQueue::make("com.zembra.qzcontrolcore.test_target");

  // The unique identifier and the UDID come from the same field, so a test cannot make them differ
  // without a second field.
  std::string uniqueIdentifier() const override { return udidValue; }
  std::string udid() const override { return udidValue; }
  std::string name() const override { return nameValue; }
  DeviceType deviceType() const override { return deviceTypeValue; }
  std::vector<Architecture> architectures() const override { return {Architecture::arm64}; }
  OSVersion osVersion() const override { return osVersionValue; }
  std::map<std::string, std::any> extendedInformation() const override { return {}; }
  TargetType targetType() const override { return type; }
  TargetState state() const override { return currentState.load(); }
  std::shared_ptr<ApplicationCommands> application() override { return nullptr; }
  std::shared_ptr<CrashLogCommands> crashLog() override { return nullptr; }
  std::shared_ptr<DebugServerCommands> debugServer() override { return nullptr; }
  std::shared_ptr<FileCommands> file() override { return nullptr; }
  std::shared_ptr<LifecycleCommands> lifecycle() override { return nullptr; }
  std::shared_ptr<LocationCommands> location() override { return nullptr; }
  std::shared_ptr<LogCommands> log() override { return nullptr; }
  std::shared_ptr<PowerCommands> power() override { return nullptr; }
  std::shared_ptr<ScreenshotCommands> screenshot() override { return nullptr; }
  std::shared_ptr<XCTraceRecordCommands> xctraceRecord() override { return nullptr; }
  // Erasing leaves currentState and the other fields as they were.
  void erase() override {}
  LoggerPtr logger() const override { return targetLogger; }
  std::optional<std::string> customDeviceSetPath() const override { return deviceSet; }
  const TemporaryDirectory& temporaryDirectory() const override { return temporary; }
  std::string auxillaryDirectory() const override { return auxiliary; }
  std::string runtimeRootDirectory() const override { return "/runtime"; }
  std::string platformRootDirectory() const override { return "/platform"; }
  std::optional<TargetScreenInfo> screenInfo() const override { return std::nullopt; }
  QueuePtr workQueue() const override { return queue; }
  // This is the very queue workQueue() returns, so work sent to either one lands in the same
  // place.
  QueuePtr asyncQueue() const override { return queue; }
  bool requiresBundlesToBeSigned() const override { return true; }
  std::map<std::string, std::string> replacementMapping() const override { return {}; }
  std::map<std::string, std::string> environmentAdditions() const override { return {}; }
};

}  // namespace QZControlCore
