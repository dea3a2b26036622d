/*
 * Writes and reads a simulator's settings by sending each key to the mechanism that holds it:
 * device calls, preferences, a Darwin notification state or a request to a bridge guest. Writes
 * enter through apply and reads through currentSettingValue, and both switch on the key and leave
 * the accessibility switches to their default branch. Device codes are checked against the known
 * values before they become typed ones, and failed device calls become exceptions. The two change
 * streams capture what they need by value, so they do not depend on the commands object that made
 * them.
 */
#include "QZSimulatorServices/settings/SimulatorPreferencesCommands.hpp"

#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/data/SimulatorDefaults.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/notify/SimulatorDarwinNotificationObserver.hpp"
#include "QZSimulatorServices/bridge/VenmoorExecution.hpp"
#include "QZSimulatorServices/bridge/VenmoorPersistentTransport.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorServices {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorControl::SimulatorDefaults;

namespace {

// The wording for the mismatch error only; settings read back for callers say "enabled" or
// "disabled" instead.
std::string words(bool value) { return value ? "true" : "false"; }

// The four keys that are written and read through the bridge guest. Both guest paths test this
// before they send anything, so another key is refused without a guest request.
bool isAccessibilitySwitch(SimulatorSettingKey key) {
  return key == SimulatorSettingKey::reduceMotion || key == SimulatorSettingKey::reduceTransparency ||
         key == SimulatorSettingKey::buttonShapes || key == SimulatorSettingKey::voiceOver;
}

/// Fails with the device's error when a CoreSimulator call returned NO.
void check(bool succeeded, const simplat::ErrorPtr& error) {
  // The error is taken by reference on purpose. Callers pass the device call and the error it
  // fills in the same argument list, whose evaluation order is not fixed; a reference still sees
  // the error written by the call, where a copy might have been made too early.
  if (!succeeded) QZSimulatorControl::throwPlatformError(error);
}

/// The Bool of a device-setting answer; a guest failure or any other
/// answer is the bridge's guest failure.
bool settingEnabled(const BridgeAXAnswer& answer) {
  // The answer is a variant, tried as a setting first and as a failure next. A failure without a
  // message still gets a readable text.
  if (auto response = std::get_if<BridgeAXSettingResponse>(&answer.value)) return response->enabled;
  if (auto failure = std::get_if<BridgeAXFailure>(&answer.value))
    throw AXBridgeError::guestFailure(failure->message.value_or("the guest reported no detail"));
  // Reached when the guest answered with some other kind of response, so a mixed-up reply is never
  // taken for "off".
  throw AXBridgeError::guestFailure("device setting response was not a setting answer");
}

}  // namespace

SimulatorPreferencesError SimulatorPreferencesError::settingNotPreferenceBacked(const std::string& setting) {
  return {Kind::settingNotPreferenceBacked, "Setting '" + setting + "' is not backed by a preference"};
}
// For reduce-motion, requested on but reported off, the text reads "The simulator reported
// reduce-motion=false after true was requested".
SimulatorPreferencesError SimulatorPreferencesError::accessibilitySettingsReadbackMismatch(const std::string& setting,
                                                                                           bool expected, bool actual) {
  return {Kind::accessibilitySettingsReadbackMismatch,
          "The simulator reported " + setting + "=" + words(actual) + " after " + words(expected) + " was requested"};
}
SimulatorPreferencesError SimulatorPreferencesError::unexpectedAppearance(long long value) {
  return {Kind::unexpectedAppearance, "The simulator returned an unknown appearance value: " + std::to_string(value)};
}
SimulatorPreferencesError SimulatorPreferencesError::unexpectedContentSizeCategory(long long value) {
  return {Kind::unexpectedContentSizeCategory,
          "The simulator returned an unknown content size category: " + std::to_string(value)};
}
SimulatorPreferencesError SimulatorPreferencesError::unexpectedIncreaseContrastMode(long long value) {
  return {Kind::unexpectedIncreaseContrastMode,
          "The simulator returned an unknown Increase Contrast mode: " + std::to_string(value)};
}

// The key decides which alternative of the value is read. A setting whose value does not fit its
// key, such as appearance with a bool, makes std::get throw std::bad_variant_access before
// anything is written.
void SimulatorPreferencesCommands::apply(const SimulatorSetting& setting) const {
  auto& device = *simulator_->device();
  simplat::ErrorPtr error;
  switch (setting.key) {
    case SimulatorSettingKey::hardwareKeyboard:
      return setHardwareKeyboardEnabled(std::get<bool>(setting.value));
    case SimulatorSettingKey::slowAnimations:
      return setDarwinNotificationState(std::get<bool>(setting.value), slowAnimationsNotification);
    case SimulatorSettingKey::increaseContrast:
      return check(device.setIncreaseContrastEnabled(std::get<bool>(setting.value), &error), error);
    case SimulatorSettingKey::autoFillPasswords:
      // Preference values travel as text, so the bool is spelled out and the type "bool" is named
      // with it.
      return SimulatorDefaults(simulator_)
          .setPreference("AutoFillPasswords", std::get<bool>(setting.value) ? "true" : "false", "bool");
    case SimulatorSettingKey::appearance:
      // The enum's numbers are the device's own codes, light 1 and dark 2, so the cast needs no
      // table. The text size below works the same way with 1 to 12.
      return check(
          device.setUIInterfaceStyle(static_cast<long long>(std::get<SimulatorAppearance>(setting.value)), &error),
          error);
    case SimulatorSettingKey::contentSize:
      return check(device.setContentSizeCategory(
                       static_cast<long long>(std::get<SimulatorContentSizeCategory>(setting.value)), &error),
                   error);
    case SimulatorSettingKey::locale:
      return SimulatorDefaults(simulator_).setPreference("AppleLocale", std::get<std::string>(setting.value));
    default:
      // The keys left over are the four accessibility switches. A new key without its own case
      // would also land here and be refused with settingNotPreferenceBacked.
      return setAccessibilitySetting(setting.key, std::get<bool>(setting.value));
  }
}

void SimulatorPreferencesCommands::apply(const SimulatorSettingResolution& resolution) const {
  if (auto setting = std::get_if<SimulatorSetting>(&resolution.value)) return apply(*setting);
  // The variant has just two alternatives, so once it is not a curated setting it must be a
  // preference write.
  const auto& write = std::get<SimulatorPreferenceWrite>(resolution.value);
  SimulatorDefaults(simulator_).setPreference(write.name, write.value, write.type, write.domain);
}

std::string SimulatorPreferencesCommands::currentPreference(const std::string& name,
                                                            const std::optional<std::string>& domain) const {
  // A missing domain is replaced by the default one here, before the call.
  return SimulatorDefaults(simulator_).currentPreference(name, domain.value_or(SimulatorDefaults::defaultDomain));
}

std::optional<std::string> SimulatorPreferencesCommands::currentSettingValue(
    const std::string& name, const std::optional<std::string>& domain) const {
  auto key = SimulatorSettingKeys::fromRawValue(name);
  // A name that is not curated is read as a raw preference, which mirrors how such a name is
  // resolved for writing.
  if (!key) return currentPreference(name, domain);
  auto word = [](bool on) { return std::string(on ? "enabled" : "disabled"); };
  switch (*key) {
    case SimulatorSettingKey::increaseContrast:
      return word(currentIncreaseContrastEnabled());
    case SimulatorSettingKey::autoFillPasswords:
      // Read under the same preference name that apply writes. The caller's domain is ignored for
      // this key and for the locale, as it is when they are written.
      return currentPreference("AutoFillPasswords", std::nullopt);
    case SimulatorSettingKey::locale:
      return currentPreference("AppleLocale", std::nullopt);
    case SimulatorSettingKey::appearance:
      return SimulatorAppearances::argumentName(currentAppearance());
    case SimulatorSettingKey::contentSize:
      return SimulatorContentSizeCategories::argumentName(currentContentSizeCategory());
    default:
      // Each such read sends its own request to a one-shot guest, unlike the device calls above.
      if (isAccessibilitySwitch(*key)) return word(currentAccessibilitySettingEnabled(*key));
      return currentPreference(name, domain);
  }
}

std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorSettingsEvent>> SimulatorPreferencesCommands::settings()
    const {
  // The publisher is given a way to open the answers, not an open stream. The lambda captures the
  // simulator itself and not this object, which may be gone by the time it is called.
  SimulatorSettingsPublisher publisher([simulator = simulator_] {
    auto transport = venmoorTransport(simulator, BridgeServiceScope::exclusive);
    std::shared_ptr<AXAnswerStream> stream =
        transport->stream(BridgeAXRequest{BridgeAXRequests::DeviceSettingChanges{"state-settings"}});
    // Both functions share one stream, so cancel acts on the very stream that next reads from, and
    // the stream lives until both are released.
    return SimulatorSettingsAnswers{[stream] { return stream->next(); }, [stream] { stream->cancel(); }};
  });
  return publisher.events();
}

std::shared_ptr<QZSimulatorControl::LatestValueStream<SimulatorAppearance>>
SimulatorPreferencesCommands::appearanceChanges() const {
  namespace Observer = QZSimulatorControl::SimulatorDarwinNotificationObserver;
  auto subscription = Observer::subscribe(*simulator_, appearanceNotification);
  // The notification serves only as a signal: its bool is ignored and the appearance is read anew
  // from the device. The copy of this object keeps the simulator alive for the stream, and an
  // unknown code throws from inside that read.
  return Observer::values<SimulatorAppearance>(subscription, [self = *this](bool) { return self.currentAppearance(); });
}

SimulatorAppearance SimulatorPreferencesCommands::currentAppearance() const {
  auto style = simulator_->device()->currentUIInterfaceStyle();
  // The code is checked before it becomes an enum value, so a value such as 0 is an error that
  // names the number and is not passed off as light or dark.
  auto appearance = SimulatorAppearances::fromRawValue(style);
  if (!appearance) throw SimulatorPreferencesError::unexpectedAppearance(style);
  return *appearance;
}

SimulatorContentSizeCategory SimulatorPreferencesCommands::currentContentSizeCategory() const {
  auto code = simulator_->device()->currentContentSizeCategory();
  // Codes outside 1 to 12 are refused, which also protects the name lookup that uses the category
  // as an index.
  auto category = SimulatorContentSizeCategories::fromRawValue(code);
  if (!category) throw SimulatorPreferencesError::unexpectedContentSizeCategory(code);
  return *category;
}

void SimulatorPreferencesCommands::step(const std::string& waitsFor, const std::function<void()>& change) const {
  // The steps capture their caller's variables by reference, so a supplied runner must run the
  // change before it returns and must not keep it for later. An exception from the change reaches
  // the caller only if the runner lets it through.
  if (deviceStep_) return deviceStep_(waitsFor, change);
  change();
}

void SimulatorPreferencesCommands::setHardwareKeyboardEnabled(bool enabled) const {
  // Turning the keyboard on takes two steps, the preference first and the device call second; if
  // the first throws, the device call is not made. Turning it off skips the preference and leaves
  // it as it was.
  if (enabled) {
    step("its defaults tool to write the keyboard preference", [&] {
      SimulatorDefaults(simulator_)
          .setPreference("AutomaticMinimizationEnabled", "true", "bool", "com.apple.keyboard.preferences");
    });
  }
  step("the hardware keyboard setting to be written", [&] {
    simplat::ErrorPtr error;
    check(simulator_->device()->setHardwareKeyboardEnabled(enabled, 0, &error), error);
  });
}

void SimulatorPreferencesCommands::setDarwinNotificationState(bool on, const std::string& name) const {
  auto& device = *simulator_->device();
  simplat::ErrorPtr error;
  // The state is set before the notification is posted, so a listener that reads the state on
  // waking finds the new value. If setting it fails, check throws and nothing is posted.
  check(device.darwinNotificationSetState(on ? 1 : 0, name, &error), error);
  check(device.postDarwinNotification(name, &error), error);
}

void SimulatorPreferencesCommands::setAccessibilitySetting(SimulatorSettingKey key, bool enabled) const {
  auto name = SimulatorSettingKeys::rawValue(key);
  if (!isAccessibilitySwitch(key)) throw SimulatorPreferencesError::settingNotPreferenceBacked(name);
  auto reply = AXBridgeOneshotTransport(simulator_).send({BridgeAXRequests::DeviceSettingWrite{name, enabled}});
  // The guest's reply to the write carries the state it reports, so the check needs no second
  // request. A guest failure throws here, before the comparison.
  bool reported = settingEnabled(reply.answer);
  if (reported != enabled)
    throw SimulatorPreferencesError::accessibilitySettingsReadbackMismatch(name, enabled, reported);
}

bool SimulatorPreferencesCommands::currentIncreaseContrastEnabled() const {
  auto mode = simulator_->device()->currentIncreaseContrastMode();
  // The device answers with a mode and not a bool: 1 is off and 2 is on. Any other number is an
  // error and is not read as off.
  if (mode == 1) return false;
  if (mode == 2) return true;
  throw SimulatorPreferencesError::unexpectedIncreaseContrastMode(mode);
}

bool SimulatorPreferencesCommands::currentAccessibilitySettingEnabled(SimulatorSettingKey key) const {
  auto name = SimulatorSettingKeys::rawValue(key);
  if (!isAccessibilitySwitch(key)) throw SimulatorPreferencesError::settingNotPreferenceBacked(name);
  auto reply = AXBridgeOneshotTransport(simulator_).send({BridgeAXRequests::DeviceSettingRead{name}});
  return settingEnabled(reply.answer);
}

}  // namespace QZSimulatorServices
