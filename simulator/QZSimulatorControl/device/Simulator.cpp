/*
 * Hands out shared simulator objects, one live object per device UDID, and reads facts such as
 * name and state from the SimDevice at each call. fromSimDevice looks in a weak, mutex-guarded map
 * first, and builds, binds and records a simulator only when it finds no live one. Some accessors
 * then build a fresh command object, while others go through the command cache so that repeated
 * calls share one. Those that use shared_from_this need the simulator to be owned by a shared_ptr,
 * or std::bad_weak_ptr is thrown.
 */
#include "QZSimulatorControl/device/Simulator.hpp"

#include "QZSimulatorControl/device/SimulatorStatusBarCommands.hpp"

#include <cstdlib>
#include <map>

#include "QZControlCore/artefacts/XcodeConfiguration.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZControlCore/target/XCTraceRecord.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/application/SimulatorDebugServerCommands.hpp"
#include "QZSimulatorControl/application/SimulatorLaunchCtlCommands.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDeviceClient.hpp"
#include "QZSimulatorControl/data/SimulatorCrashLogCommands.hpp"
#include "QZSimulatorControl/data/SimulatorFileCommands.hpp"
#include "QZSimulatorControl/data/SimulatorLocationCommands.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayBindings.hpp"
#include "QZSimulatorControl/display/SimulatorDisplayCommands.hpp"
#include "QZSimulatorControl/framebuffer/SimulatorScreenshotCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"
#include "QZSimulatorControl/hid/SimulatorPurpleHIDTransport.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorControl/process/SimulatorLogCommands.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

namespace {

std::mutex registryLock;
// Callers hold registryLock for as long as they use the map or a reference into it.
std::map<std::string, std::weak_ptr<Simulator>>& registry() {
  // Never destroyed: threads that vend simulators (a device set's
  // notifications) may still run while the process exits.
  static auto* simulators = new std::map<std::string, std::weak_ptr<Simulator>>;
  return *simulators;
}

std::string homeDirectory() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

}  // namespace

TargetState targetStateOf(std::uint64_t rawState) { return targetState(rawState).value_or(TargetState::unknown); }

std::shared_ptr<Simulator> Simulator::fromSimDevice(const std::shared_ptr<simplat::SimDevice>& device, LoggerPtr logger,
                                                    SimulatorHIDEventLogging hidEventLogging,
                                                    SimulatorAccessibilityTiming accessibilityTiming) {
  // The lock spans lookup, construction and recording, so two threads asking for one UDID at once
  // cannot each build a simulator. The mutex is not recursive: nothing called from here may come
  // back into fromSimDevice on the same thread.
  std::lock_guard guard(registryLock);
  auto& slot = registry()[device->UDID()];
  // A live simulator is returned as it is; the logger, event logging and timing passed with this
  // call are then ignored.
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<Simulator>(device, std::move(logger), hidEventLogging, accessibilityTiming);
  // Displays are bound before the slot is filled. If building or binding throws, the slot stays
  // expired and the next call starts over.
  bindSimulatorDisplays(made);
  // The slot must be filled before the sweep below: an expired slot would be swept too, leaving
  // the reference dangling.
  slot = made;
  // Entries of simulators that are gone are dropped on the way.
  std::erase_if(registry(), [](const auto& entry) { return entry.second.expired(); });
  return made;
}

// device_ is declared first in the class and so initialised first; the later initialisers read it
// because the parameter has been moved from by then. The device must not be null. A null logger
// falls back to the default one, named by the UDID either way.
Simulator::Simulator(std::shared_ptr<simplat::SimDevice> device, LoggerPtr logger,
                     SimulatorHIDEventLogging hidEventLogging, SimulatorAccessibilityTiming accessibilityTiming)
    : device_(std::move(device)),
      configuration_(SimulatorConfiguration::of(*device_)),
      logger_((logger ? logger : ControlCoreGlobalConfiguration::defaultLogger())->withName(device_->UDID())),
      auxillaryDirectory_(device_->dataPath() + "/qzsimulatorcontrol"),
      hidEventLogging_(hidEventLogging),
      accessibilityTiming_(accessibilityTiming) {}

std::string Simulator::udid() const { return device_->UDID(); }
std::string Simulator::name() const { return device_->name(); }
TargetState Simulator::state() const { return targetStateOf(device_->state()); }

std::vector<Architecture> Simulator::architectures() const {
  auto compatible = TargetConfiguration::baseArchsToCompatibleArch({Architecture::arm64});
  return {compatible.begin(), compatible.end()};
}

ProductFamily Simulator::productFamily() const {
  auto type = device_->deviceType();
  if (!type) return ProductFamily::unknown;
  switch (type->productFamilyID()) {
    case 1:
      return ProductFamily::iPhone;
    case 2:
      return ProductFamily::iPad;
    case 3:
      return ProductFamily::appleTV;
    case 4:
      return ProductFamily::appleWatch;
    default:
      return ProductFamily::unknown;
  }
}

std::optional<std::string> Simulator::dataDirectory() const { return device_->dataPath(); }

std::string Simulator::coreSimulatorLogsDirectory() const {
  return homeDirectory() + "/Library/Logs/CoreSimulator/" + udid();
}

// Nothing is returned both for a device without a set and for one in a default set, so a value
// means a set other than the defaults. Paths are compared as plain text, with no links resolved.
std::optional<std::string> Simulator::customDeviceSetPath() const {
  auto set = device_->deviceSet();
  if (!set) return std::nullopt;
  // The user's default set: ~/Library/Developer/CoreSimulator/Devices on the
  // platform, the world's own device directory here.
  if (set->setPath() == homeDirectory() + "/Library/Developer/CoreSimulator/Devices" ||
      set->setPath() == simplat::World::current().devicesDirectory()) {
    return std::nullopt;
  }
  return set->setPath();
}

// Made on first use; the lock keeps two first callers from each emplacing one and invalidating the
// other's reference. The reference points into this simulator and is good only while it lives.
const TemporaryDirectory& Simulator::temporaryDirectory() const {
  std::lock_guard guard(temporaryDirectoryLock_);
  if (!temporaryDirectory_) temporaryDirectory_.emplace(logger_);
  return *temporaryDirectory_;
}

std::string Simulator::runtimeRootDirectory() const {
  auto runtime = device_->runtime();
  return runtime ? runtime->root() : "";
}

std::string Simulator::platformRootDirectory() const {
  return XcodeConfiguration::developerDirectory() + "/Platforms/iPhoneSimulator.platform";
}

std::optional<TargetScreenInfo> Simulator::screenInfo() const {
  auto type = device_->deviceType();
  if (!type) return std::nullopt;
  // The test below negates a list of accepted ranges because every comparison with NaN is false:
  // NaN is turned away, where asking for values below zero would let it through. The upper bound
  // also stops infinity and keeps the casts defined.
  auto [width, height] = type->mainScreenSize();
  // Sizes that are not whole positive numbers cannot be pixel counts.
  if (!(width >= 0 && height >= 0 && width < 1e15 && height < 1e15)) return std::nullopt;
  // Zero passes, and the casts cut fractions off: 1170.9 would become 1170.
  return TargetScreenInfo{static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height),
                          static_cast<float>(type->mainScreenScale())};
}

QueuePtr Simulator::workQueue() const { return simplat::Dispatch::mainQueue(); }
QueuePtr Simulator::asyncQueue() const { return simplat::Dispatch::globalQueue("user-initiated"); }

std::map<std::string, std::string> Simulator::replacementMapping() const {
  return {{"%%SIM_ROOT%%", device_->dataPath()}};
}

std::shared_ptr<LifecycleCommands> Simulator::lifecycle() { return lifecycleCommands(); }
std::shared_ptr<PowerCommands> Simulator::power() { return powerCommands(); }

std::shared_ptr<SimulatorLifecycleCommands> Simulator::lifecycleCommands() {
  return std::make_shared<SimulatorLifecycleCommands>(shared_from_this());
}

std::shared_ptr<SimulatorPowerCommands> Simulator::powerCommands() {
  return std::make_shared<SimulatorPowerCommands>(shared_from_this());
}

std::shared_ptr<SimulatorCoreDeviceClient> Simulator::coreDevice() {
  return commandCache_.resolve<SimulatorCoreDeviceClient>(
      [this] { return std::make_shared<SimulatorCoreDeviceClient>(udid(), SimulatorXPCConnector::simulator(*this)); });
}

std::shared_ptr<SimulatorDisplayCommands> Simulator::displays() {
  return SimulatorDisplayCommands::of(shared_from_this());
}

std::shared_ptr<ScreenshotCommands> Simulator::screenshot() {
  // The cache belongs to this simulator, so a cached object holding it strongly would form a cycle
  // that keeps the registry entry from expiring. The screenshot commands are therefore handed a
  // weak pointer.
  std::weak_ptr<Simulator> weak = shared_from_this();
  return commandCache_.resolve<SimulatorScreenshotCommands>(
      [weak] { return std::make_shared<SimulatorScreenshotCommands>(weak); });
}

std::shared_ptr<SimulatorHIDCommands> Simulator::hid() {
  // Unlike shared_from_this, weak_from_this does not throw for a simulator outside any shared_ptr;
  // it yields an empty pointer.
  std::weak_ptr<Simulator> weak = weak_from_this();
  return commandCache_.resolve<SimulatorHIDCommands>([weak] { return std::make_shared<SimulatorHIDCommands>(weak); });
}

std::shared_ptr<SimulatorPurpleHIDTransport> Simulator::purpleHID() {
  std::weak_ptr<Simulator> weak = weak_from_this();
  return commandCache_.resolve<SimulatorPurpleHIDTransport>(
      [weak] { return std::make_shared<SimulatorPurpleHIDTransport>(SimulatorPurpleHID{}, weak); });
}

std::shared_ptr<ApplicationCommands> Simulator::application() {
  return std::make_shared<SimulatorApplicationCommands>(shared_from_this());
}

std::shared_ptr<DebugServerCommands> Simulator::debugServer() {
  return std::make_shared<SimulatorDebugServerCommands>(shared_from_this());
}

std::shared_ptr<SimulatorLaunchCtlCommands> Simulator::launchCtl() {
  return std::make_shared<SimulatorLaunchCtlCommands>(shared_from_this());
}

std::shared_ptr<SimulatorDapServerCommand> Simulator::dapServer() {
  return std::make_shared<SimulatorDapServerCommand>(shared_from_this());
}

SimulatorStatusBarCommands Simulator::statusBar() { return SimulatorStatusBarCommands(shared_from_this()); }

std::shared_ptr<CrashLogCommands> Simulator::crashLog() {
  return commandCache_.resolve<SimulatorCrashLogCommands>(
      [this] { return std::make_shared<SimulatorCrashLogCommands>(shared_from_this()); });
}

std::shared_ptr<FileCommands> Simulator::file() { return std::make_shared<SimulatorFileCommands>(shared_from_this()); }

std::shared_ptr<LocationCommands> Simulator::location() {
  return std::make_shared<SimulatorLocationCommands>(shared_from_this());
}

std::shared_ptr<LogCommands> Simulator::log() { return std::make_shared<SimulatorLogCommands>(shared_from_this()); }

std::shared_ptr<XCTraceRecordCommands> Simulator::xctraceRecord() {
  return std::make_shared<TargetXCTraceRecordCommands>(shared_from_this());
}

TargetDetails Simulator::details(const std::set<TargetDetailKey>& keys) {
  // The requested keys start as unsupported, and displays is the one key answered here.
  auto details = TargetDetails::unsupported(keys);
  if (keys.contains(TargetDetailKey::displays)) {
    // A simulator that is not booted gives an empty list as a successful read, which callers can
    // tell from unsupported or failed; its displays are not queried.
    details.displays = state() == TargetState::booted ? displays()->describedDisplays()
                                                      : TargetDetail<std::vector<TargetDisplayDescription>>::read({});
  }
  return details;
}

// Equality and hash both come from the device, so they agree as long as the device's do, and a
// simulator built outside the registry equals the registered one for an equal device.
bool Simulator::operator==(const Simulator& other) const { return device_->isEqual(*other.device_); }
std::size_t Simulator::hash() const { return device_->hash(); }

}  // namespace QZSimulatorControl
