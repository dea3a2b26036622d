/*
 * Presents a CoreSimulator device set as simulators and relays state changes to a delegate.
 * Listings and lookups go to the device set and pass the devices they find through one vending
 * function. A notifier delivers changes on the main queue, where the simulator is looked up by
 * UDID, its HID connection is dropped in the background and the delegate is told. Sets are created
 * through the factory, because observing needs an object already owned by a shared pointer.
 */
#include "QZSimulatorControl/set/SimulatorSet.hpp"

#include "QZSimulatorControl/hid/SimulatorHIDCommands.hpp"

#include <algorithm>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "QZControlCore/runtime/ControlCoreGlobalConfiguration.hpp"
#include "QZSimulatorControl/access/SimulatorControlFrameworkLoader.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/CoreSimulatorNotifier.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;

std::shared_ptr<SimulatorSet> SimulatorSet::make(SimulatorControlConfiguration configuration,
                                                 std::shared_ptr<simplat::SimDeviceSet> deviceSet,
                                                 std::weak_ptr<TargetSetDelegate> delegate, LoggerPtr logger) {
  auto set = std::make_shared<SimulatorSet>(std::move(configuration), std::move(deviceSet), std::move(delegate),
                                            std::move(logger));
  // Kept out of the constructor, where shared_from_this would throw because no shared pointer owns
  // the object yet.
  set->startObserving();
  return set;
}

SimulatorSet::SimulatorSet(SimulatorControlConfiguration configuration,
                           std::shared_ptr<simplat::SimDeviceSet> deviceSet, std::weak_ptr<TargetSetDelegate> delegate,
                           LoggerPtr logger)
    : configuration_(std::move(configuration)),
      deviceSet_(std::move(deviceSet)),
      delegate_(std::move(delegate)),
      logger_(logger ? std::move(logger) : ControlCoreGlobalConfiguration::defaultLogger()) {
  // Uses logger_ because the parameter of nearly the same name may have been moved from; the
  // member also holds the default logger when null was given.
  SimulatorControlFrameworkLoader::essentialFrameworks().loadPrivateFrameworks(logger_);
}

SimulatorSet::~SimulatorSet() {
  // The observer is null when the set was constructed without startObserving.
  if (stateChangeObserver_) stateChangeObserver_->terminate();
}

void SimulatorSet::startObserving() {
  // A weak reference avoids a cycle: the set owns the notifier, so a strong one held in its
  // callback could keep the set from being destroyed.
  std::weak_ptr<SimulatorSet> weak = shared_from_this();
  stateChangeObserver_ = std::make_shared<CoreSimulatorNotifier>(
      deviceSet_->notificationManager(), workQueue(), [weak](const CoreSimulatorNotifier::Payload& payload) {
        // The locked pointer keeps the set alive through stateChanged. A notification that arrives
        // after the set is gone, or lacks either key, is dropped.
        auto set = weak.lock();
        auto device = payload.find("device");
        auto state = payload.find("new_state");
        if (!set || device == payload.end() || state == payload.end()) return;
        set->stateChanged(device->second, state->second);
      });
}

void SimulatorSet::stateChanged(const std::any& device, const std::any& newState) {
  // The pointer form of any_cast gives null on a type mismatch instead of throwing, so payloads of
  // another type are ignored. The new state is checked for its type, but its value is not used.
  auto simDevice = std::any_cast<std::shared_ptr<simplat::SimDevice>>(&device);
  if (!simDevice || !*simDevice || !std::any_cast<std::uint64_t>(&newState)) return;
  // Goes through the public lookup, so a device that is unavailable or no longer in the set causes
  // neither a disconnect nor a delegate call.
  auto found = simulator((*simDevice)->UDID());
  if (!found) return;
  // A state change invalidates the HID connection; the next connect()
  // negotiates again. Closing drains, so it runs off the main queue.
  asyncQueue()->async([simulator = found] { simulator->hid()->disconnect(); });
  // The delegate is copied under its lock and called after the release, so it may call setDelegate
  // from targetUpdated without deadlock.
  if (auto delegate = this->delegate().lock()) delegate->targetUpdated(*found, *this);
}

QueuePtr SimulatorSet::workQueue() const { return simplat::Dispatch::mainQueue(); }
QueuePtr SimulatorSet::asyncQueue() const { return simplat::Dispatch::globalQueue("default"); }

std::weak_ptr<TargetSetDelegate> SimulatorSet::delegate() const {
  std::lock_guard guard(delegateLock_);
  return delegate_;
}

void SimulatorSet::setDelegate(std::weak_ptr<TargetSetDelegate> delegate) {
  std::lock_guard guard(delegateLock_);
  delegate_ = std::move(delegate);
}

std::shared_ptr<Simulator> SimulatorSet::vend(const std::shared_ptr<simplat::SimDevice>& device) const {
  return Simulator::fromSimDevice(device, logger_, configuration_.hidEventLogging, configuration_.accessibilityTiming);
}

std::vector<std::shared_ptr<Simulator>> SimulatorSet::allSimulators() const {
  std::vector<std::shared_ptr<Simulator>> simulators;
  for (const auto& device : deviceSet_->availableDevices()) simulators.push_back(vend(device));
  // Stable, so simulators that compare as equal keep the order in which the device set lists them.
  std::stable_sort(simulators.begin(), simulators.end(),
                   [](const auto& a, const auto& b) { return a->compare(*b) == ComparisonResult::ascending; });
  return simulators;
}

namespace {
/// The canonical upper-case form of a UUID text, or nothing.
std::optional<std::string> parseUuid(const std::string& text) {
  // 32 hexadecimal digits and 4 dashes make 36 characters.
  if (text.size() != 36) return std::nullopt;
  std::string upper = text;
  for (std::size_t i = 0; i < upper.size(); ++i) {
    char c = upper[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Catches both mistakes at once: a dash in the wrong place, and another character at offset 8,
    // 13, 18 or 23.
    if (dash != (c == '-')) return std::nullopt;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // The cast matters because toupper is undefined for a negative char.
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return upper;
}
}  // namespace

std::shared_ptr<Simulator> SimulatorSet::simulator(const std::string& udid) const {
  auto uuid = parseUuid(udid);
  // Malformed text gives null just like an unknown or unavailable device. Lower-case input is
  // accepted, as the lookup uses the upper-case form.
  if (!uuid) return nullptr;
  auto devices = deviceSet_->devicesByUDID();
  auto found = devices.find(*uuid);
  if (found == devices.end() || !found->second->available()) return nullptr;
  return vend(found->second);
}

std::string SimulatorSet::description() const {
  std::vector<std::string> descriptions;
  for (const auto& s : allSimulators()) descriptions.push_back(s->description());
  return CollectionInformation::oneLineDescription(descriptions);
}

std::vector<std::shared_ptr<TargetInfo>> SimulatorSet::allTargetInfos() const {
  auto simulators = allSimulators();
  // Built from iterators because a vector of Simulator pointers does not convert to a vector of
  // TargetInfo pointers, although the elements do.
  return {simulators.begin(), simulators.end()};
}

std::shared_ptr<TargetInfo> SimulatorSet::target(const std::string& udid) const { return simulator(udid); }

}  // namespace QZSimulatorControl
