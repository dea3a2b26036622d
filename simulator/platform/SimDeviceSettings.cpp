// SimDevice's settings, privacy and media calls over the device's stores
// (see CoreSimulator.hpp).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "platform/AccessibilitySettingsStore.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/JSONStore.hpp"
#include "platform/NotifyBus.hpp"
#include "platform/PrivacyStore.hpp"

namespace simplat {

namespace fs = std::filesystem;

namespace {

constexpr const char* settingsWhat = "device settings store";
constexpr std::int64_t defaultInterfaceStyle = 1;
constexpr std::int64_t defaultContentSize = 4;

// Always returns false, so callers can write "return fail(...)"; the error is filled in only when
// the caller passed a place for it.
bool fail(ErrorPtr* error, std::int64_t code, std::string text) {
  if (error) *error = std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, std::move(text)});
  return false;
}

std::string settingsFile(const DeviceDirectory& directory) {
  return directory.simplatDirectory() + "/platform/settings.json";
}

/// The store's value under `key`, or `fallback` when it is absent or the
/// store cannot be read.
std::int64_t storedNumber(const DeviceDirectory& directory, const std::string& key, std::int64_t fallback) {
  // A value of another type also gives the fallback: 2 is accepted, while 2.0 and "2" are not. The
  // getters built on this therefore cannot tell an unset value from an unreadable store.
  try {
    auto json = JSONStore::read(settingsFile(directory), settingsWhat);
    if (auto found = json.find(key); found != json.end() && found->is_number_integer())
      return found->get<std::int64_t>();
  } catch (const std::exception&) {}
  return fallback;
}

/// Runs a store change, turning its failure into the call's error.
template <class Change>
bool store(ErrorPtr* error, Change&& change) {
  // Steps inside a change run in order and the first to throw ends it, so a notification posted
  // after a store update is skipped when the update fails. Nothing already written is rolled back.
  try {
    change();
    return true;
  } catch (const std::exception& e) {
    return fail(error, 1, e.what());
  }
}

// "cards/Team.VCF" gives ".vcf". A name without a dot gives an empty string, and so does a file
// named just ".vcf", since a leading dot starts no extension.
std::string lowercaseExtension(const std::string& path) {
  auto extension = fs::path(path).extension().string();
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return extension;
}

}  // namespace

// Checks the device state before the value, so a bad style on a device that is not booted reports
// the state error.
bool SimDevice::setUIInterfaceStyle(std::int64_t style, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set the interface style when the device is not booted");
  if (style != 1 && style != 2) return fail(error, 1, "Invalid user interface style " + std::to_string(style));
  return store(error, [&] {
    JSONStore::update(settingsFile(directory_), settingsWhat,
                      [&](nlohmann::json& json) { json["ui_interface_style"] = style; });
    // Posted after the update, so an observer that reads the setting on this notification finds
    // the new style.
    NotifyBus::forDevice(dataPath()).post("com.apple.UIKit.SystemUIServiceUserInterfaceStyleNotification");
  });
}

std::int64_t SimDevice::currentUIInterfaceStyle() const {
  return storedNumber(directory_, "ui_interface_style", defaultInterfaceStyle);
}

bool SimDevice::setContentSizeCategory(std::int64_t category, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set the content size when the device is not booted");
  // Both ends are accepted: 1 and 12 pass, 0 and 13 are refused before the store is touched.
  if (category < 1 || category > 12) return fail(error, 1, "Invalid content size category " + std::to_string(category));
  return store(error, [&] {
    JSONStore::update(settingsFile(directory_), settingsWhat,
                      [&](nlohmann::json& json) { json["content_size_category"] = category; });
    // As with the interface style, the value must be stored before observers are told to read it.
    NotifyBus::forDevice(dataPath()).post("ApplePreferredContentSizeCategoryChangedNotification");
  });
}

std::int64_t SimDevice::currentContentSizeCategory() const {
  return storedNumber(directory_, "content_size_category", defaultContentSize);
}

bool SimDevice::setIncreaseContrastEnabled(bool enabled, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set Increase Contrast when the device is not booted");
  return store(error, [&] { AccessibilitySettingsStore::set(dataPath(), "increase-contrast", enabled); });
}

std::int64_t SimDevice::currentIncreaseContrastMode() const {
  try {
    // Three results: 2 when enabled, 1 when disabled, and 0 below when the store cannot be read.
    return AccessibilitySettingsStore::enabled(dataPath(), "increase-contrast") ? 2 : 1;
  } catch (const std::exception&) {
    return 0;
  }
}

bool SimDevice::setHardwareKeyboardEnabled(bool enabled, std::uint32_t keyboardType, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set the hardware keyboard when the device is not booted");
  return store(error, [&] {
    // Replaces the whole "hardware_keyboard" object, so the flag and the type always change
    // together. No notification is posted.
    JSONStore::update(settingsFile(directory_), settingsWhat, [&](nlohmann::json& json) {
      json["hardware_keyboard"] = {{"enabled", enabled}, {"keyboard_type", keyboardType}};
    });
  });
}

// The parameter hides the method of the same name, hence this->state() for the device's state. The
// value is kept per name, and setting it posts nothing.
bool SimDevice::darwinNotificationSetState(std::uint64_t state, const std::string& name, ErrorPtr* error) {
  if (this->state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set a notification state when the device is not booted");
  return store(error, [&] {
    // Indexing creates the "darwin_notification_states" object on first use and leaves the other
    // names' values alone.
    JSONStore::update(settingsFile(directory_), settingsWhat,
                      [&](nlohmann::json& json) { json["darwin_notification_states"][name] = state; });
  });
}

bool SimDevice::darwinNotificationGetState(const std::string& name, std::uint64_t* state, ErrorPtr* error) const {
  if (this->state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to read a notification state when the device is not booted");
  try {
    auto json = JSONStore::read(settingsFile(directory_), settingsWhat);
    // Before the first state is set the key is absent, and the empty object stands in for it. A
    // name that was never set then reads as 0, with the call still succeeding.
    auto states = json.value("darwin_notification_states", nlohmann::json::object());
    auto found = states.find(name);
    *state = found != states.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
    return true;
  } catch (const std::exception& e) {
    return fail(error, 1, e.what());
  }
}

bool SimDevice::postDarwinNotification(const std::string& name, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to post a notification when the device is not booted");
  return store(error, [&] { NotifyBus::forDevice(dataPath()).post(name); });
}

// Unlike the settings above, privacy changes do not require a booted device; the same holds for
// the reset below.
bool SimDevice::setPrivacyAccessForService(const std::string& service, const std::string& bundleID, bool granted,
                                           ErrorPtr* error) {
  return store(error, [&] {
    PrivacyStore::set(dataPath(), bundleID, {service}, granted ? PrivacyStore::allowed : PrivacyStore::denied);
  });
}

bool SimDevice::resetPrivacyAccessForService(const std::string& service, const std::string& bundleID, ErrorPtr* error) {
  return store(error, [&] { PrivacyStore::reset(dataPath(), bundleID, {service}); });
}

// Imports the files in order and stops at the first failure. Files copied before it stay in place,
// so a false result can still mean a partial import.
bool SimDevice::addMedia(const std::vector<FileURL>& urls, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to add media when the device is not booted");
  static const std::set<std::string> contactExtensions{".vcf", ".vcard"};
  for (const auto& url : urls) {
    // Only the extension decides, without regard to case: "A.VCF" goes to the address book
    // directory, and anything else is treated as camera media.
    bool contact = contactExtensions.contains(lowercaseExtension(url.path));
    auto directory = dataPath() + (contact ? "/Library/AddressBook/Imported" : "/Media/DCIM/100APPLE");
    std::error_code failure;
    fs::create_directories(directory, failure);
    // The copy is tried only if the directory is there, so one error code serves both steps and
    // the message names whichever failed. Files are stored by their last path component: "a/1.png"
    // and "b/1.png" share a target, and the later one wins.
    if (!failure)
      fs::copy_file(url.path, directory + "/" + fs::path(url.path).filename().string(),
                    fs::copy_options::overwrite_existing, failure);
    if (failure) return fail(error, 1, "Failed to import " + url.path + ": " + failure.message());
  }
  return true;
}

namespace {

// Ties one observer to the device's notification bus. The watcher's callback filters by name and
// only queues the handler, so the handler itself runs on the observer's queue and without lock_
// held.
class BusToken final : public DarwinNotificationToken {
 public:
  BusToken(const std::string& dataPath, std::string name, QueuePtr queue, std::function<void()> handler)
      : name_(std::move(name)), queue_(std::move(queue)), handler_(std::move(handler)) {
    // Created in the constructor body, after the members its callback uses have been initialized,
    // because a post may arrive at once.
    watcher_ = std::make_unique<NotifyWatcher>(NotifyBus::forDevice(dataPath), [this](const std::string& posted) {
      if (posted != name_) return;
      std::lock_guard guard(lock_);
      if (handler_) queue_->async(handler_);
    });
  }
  // Clearing the handler under the lock stops later posts from being queued; a handler already on
  // the queue still runs. A second call finds nothing left to do, which lets the destructor call
  // it again.
  void invalidate() override {
    std::unique_ptr<NotifyWatcher> watcher;
    {
      std::lock_guard guard(lock_);
      handler_ = nullptr;
      // Moved out so that the watcher is destroyed after lock_ is released. Were it destroyed
      // under the lock, a callback waiting for lock_ could block a destructor that waits for that
      // callback.
      watcher = std::move(watcher_);
    }
  }
  ~BusToken() override { invalidate(); }

 private:
  std::mutex lock_;
  std::string name_;
  QueuePtr queue_;
  std::function<void()> handler_;
  std::unique_ptr<NotifyWatcher> watcher_;
};

}  // namespace

// Reports through the completion in both cases: a token and no error, or no token and an error.
void SimDevice::observeDarwinNotification(
    const std::string& name, QueuePtr queue, std::function<void()> handler,
    std::function<void(std::shared_ptr<DarwinNotificationToken>, ErrorPtr)> completion) {
  std::shared_ptr<DarwinNotificationToken> token;
  ErrorPtr error;
  if (state() != DeviceState::booted) {
    fail(&error, invalidStateCode, "Unable to observe a notification when the device is not booted");
  } else {
    // Watching starts here, before the completion is queued, so a post in between can queue the
    // handler first.
    token = std::make_shared<BusToken>(dataPath(), name, queue, std::move(handler));
  }
  // The task holds a reference to the token. If the completion does not keep a copy, the token
  // dies with the task and the observation ends.
  queue->async([completion = std::move(completion), token, error] { completion(token, error); });
}

}  // namespace simplat
