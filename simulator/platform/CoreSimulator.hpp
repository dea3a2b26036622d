// The simulated CoreSimulator: the classes and messages that the simulator
// access code sends, over the world on disk. A SimDeviceSet is a directory of
// device directories (DeviceRecord.hpp); a SimDevice reads its record afresh
// on every call; boot starts simdeviced, which steps the device through its
// boot states. Completion handlers run on the queue the caller names;
// notification handlers on the queue given at registration.
// PlatformError stands in for NSError.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/World.hpp"

namespace simplat {

using QZControlCore::QueuePtr;

/// The platform's error object: domain, code and localized description.
struct PlatformError {
  std::string domain;
  std::int64_t code = 0;
  std::string localizedDescription;
};
using ErrorPtr = std::shared_ptr<PlatformError>;
inline constexpr const char* simErrorDomain = "com.apple.CoreSimulator.SimError";
/// CoreSimulator's code for "the device is already shut down".
inline constexpr std::int64_t alreadyShutdownCode = 164;
inline constexpr std::int64_t invalidStateCode = 405;
/// A service the device lists could not be reached.
inline constexpr std::int64_t lookupFailedCode = 2;

/// The process's main queue and global queues, as dispatch offers them.
namespace Dispatch {
QueuePtr mainQueue();
QueuePtr globalQueue(const std::string& qualityOfService);
}  // namespace Dispatch

class SimDevice;
class SimDeviceSet;
class SimDeviceIOClient;

/// A payload of a notification: "notification" (string), "device"
/// (shared_ptr<SimDevice>), "new_state" (std::uint64_t), "old_state".
using NotificationPayload = std::map<std::string, std::any>;
using NotificationHandler = std::function<void(const NotificationPayload&)>;

/// What emits notifications (SimDeviceNotifier).
class SimDeviceNotifier {
 public:
  virtual ~SimDeviceNotifier() = default;
  virtual std::uint64_t registerNotificationHandlerOnQueue(QueuePtr queue, NotificationHandler handler) = 0;
  virtual bool unregisterNotificationHandler(std::uint64_t handle, ErrorPtr* error) = 0;
};

class SimDeviceType {
 public:
  explicit SimDeviceType(DeviceTypeInfo info) : info_(std::move(info)) {}
  std::optional<std::string> identifier() const { return info_.identifier; }
  std::optional<std::string> name() const { return info_.name; }
  std::uint64_t productFamilyID() const { return info_.productFamilyID; }
  /// In points, as CoreSimulator reports it.
  std::pair<double, double> mainScreenSize() const { return {info_.widthPixels, info_.heightPixels}; }
  double mainScreenScale() const { return info_.scale; }
  /// The path of the type's bundle; nothing when it has none.
  std::optional<std::string> bundlePath() const { return info_.bundlePath; }
  const DeviceTypeInfo& info() const { return info_; }
  std::string description() const { return "<SimDeviceType: " + info_.identifier + ">"; }

 private:
  DeviceTypeInfo info_;
};

class SimRuntime {
 public:
  SimRuntime(RuntimeInfo info, std::string root) : info_(std::move(info)), root_(std::move(root)) {}
  std::optional<std::string> identifier() const { return info_.identifier; }
  std::optional<std::string> name() const { return info_.name; }
  std::optional<std::string> versionString() const { return info_.version; }
  std::optional<std::string> buildVersionString() const { return info_.build; }
  bool available() const { return info_.available; }
  std::string root() const { return root_; }
  bool supportsDeviceType(const SimDeviceType& type) const;
  std::string description() const { return "<SimRuntime: " + info_.identifier + " " + info_.version + ">"; }

 private:
  RuntimeInfo info_;
  std::string root_;
};

/// Boot-status information of a booting device (SimDeviceBootInfo).
class SimDeviceBootInfo {
 public:
  explicit SimDeviceBootInfo(BootStatusRecord record) : record_(std::move(record)) {}
  std::uint32_t status() const { return record_.status; }
  double bootElapsedTime() const { return record_.elapsed; }
  std::optional<std::string> migrationPhaseDescription() const { return record_.migrationPhase; }
  double migrationElapsedTime() const { return record_.migrationElapsed; }
  bool isTerminalStatus() const { return record_.terminal; }
  bool isEqual(const SimDeviceBootInfo& other) const { return record_ == other.record_; }

 private:
  BootStatusRecord record_;
};

using Completion = std::function<void(ErrorPtr)>;
/// A file URL, as CoreSimulator hands over paths in dictionaries.
struct FileURL {
  std::string path;
};
using OptionsDictionary = std::map<std::string, std::any>;
/// Completion of a spawn or a launch: an error, or the process id.
using ProcessCompletion = std::function<void(ErrorPtr, int)>;

/// A Darwin notification observation of a device; invalidate() ends it.
class DarwinNotificationToken {
 public:
  virtual ~DarwinNotificationToken() = default;
  virtual void invalidate() = 0;
};

class SimDevice : public std::enable_shared_from_this<SimDevice> {
 public:
  SimDevice(std::string setPath, std::string udid);
  static std::shared_ptr<SimDevice> make(const std::string& setPath, const std::string& udid) {
    return std::make_shared<SimDevice>(setPath, udid);
  }

  /// Upper-case UUID text.
  const std::string& UDID() const { return udid_; }
  std::string name() const;
  std::uint64_t state() const;
  bool available() const;
  std::shared_ptr<SimDeviceType> deviceType() const;
  std::shared_ptr<SimRuntime> runtime() const;
  std::string dataPath() const { return directory_.dataPath(); }
  std::shared_ptr<SimDeviceSet> deviceSet() const;
  std::shared_ptr<SimDeviceNotifier> notificationManager() const;
  std::optional<SimDeviceBootInfo> bootStatus() const;
  /// The device's IO client (its display ports while it runs).
  std::shared_ptr<SimDeviceIOClient> io() const;
  const DeviceDirectory& directory() const { return directory_; }

  /// options: "persist" (bool) and "env" (map<string,string>).
  void bootAsyncWithOptions(const std::map<std::string, std::any>& options, QueuePtr queue, Completion completion);
  void shutdownAsyncWithCompletionQueue(QueuePtr queue, Completion completion);
  void eraseContentsAndSettingsAsyncWithCompletionQueue(QueuePtr queue, Completion completion);
  bool openURL(const std::string& url, ErrorPtr* error);
  /// `lookup:error:`: a send right to a service of the device's bootstrap
  /// namespace, or 0 with `error` set (code 405 when the device does not
  /// vend the service).
  std::uint32_t lookup(const std::string& service, ErrorPtr* error) const;

  /// `spawnAsyncWithPath:…`. Options: "arguments" (vector<string>, argv),
  /// "environment" (map<string,string>), "stdout"/"stderr" (int host
  /// descriptors), "standalone" (bool; a launchd job needs a booted device).
  void spawnAsyncWithPath(const std::string& path, const OptionsDictionary& options, QueuePtr terminationQueue,
                          std::function<void(int)> terminationHandler, QueuePtr completionQueue,
                          ProcessCompletion completionHandler);

  // Applications (SimDeviceApplications.cpp): a booted device keeps its
  // installed apps in data/simplat/apps.json and runs each launched app as
  // the launchd job "UIKitApplication:<bundle id>[…]".
  bool isAvailableWithError(ErrorPtr* error) const;
  /// Options: "CFBundleIdentifier" (string).
  bool installApplication(const FileURL& url, const OptionsDictionary& options, ErrorPtr* error);
  bool uninstallApplication(const std::string& bundleID, const OptionsDictionary& options, ErrorPtr* error);
  /// Bundle identifier to the application's information dictionary.
  std::optional<OptionsDictionary> installedAppsWithError(ErrorPtr* error) const;
  bool applicationIsInstalled(const std::string& bundleID, std::string* type, ErrorPtr* error) const;
  /// "CFBundleName", "CFBundleIdentifier", "Path", "ApplicationType"
  /// (strings) and "DataContainer" (FileURL).
  std::optional<OptionsDictionary> propertiesOfApplication(const std::string& bundleID, ErrorPtr* error) const;
  bool terminateApplicationWithID(const std::string& bundleID, ErrorPtr* error);
  /// Options: "arguments" (vector<string>, without the program),
  /// "environment", "wait_for_debugger" (int64 1), "stdout"/"stderr"
  /// (paths, relative ones taken from the data path).
  void launchApplicationAsyncWithID(const std::string& bundleID, const OptionsDictionary& options,
                                    QueuePtr completionQueue, ProcessCompletion completion);

  /// `setLocationWithLatitude:andLongitude:error:`: a booted device keeps it
  /// in data/simplat/location.json.
  bool setLocationWithLatitude(double latitude, double longitude, ErrorPtr* error);

  /// `sendPushNotificationForBundleID:jsonPayload:error:` (SimDeviceNotifications.cpp):
  /// a booted device delivers the payload's alert (aps.alert, a text or
  /// title/subtitle/body; aps.thread-id) into the app's delivered
  /// notifications in the notification daemon's store.
  bool sendPushNotificationForBundleID(const std::string& bundleID, const nlohmann::json& payload, ErrorPtr* error);

  // Settings, privacy and media (SimDeviceSettings.cpp). The interface
  // style (1 light, 2 dark; default 1), the content-size category (1 to 12;
  // default 4), the hardware keyboard and the Darwin notification states
  // live in data/simplat/platform/settings.json (posts go to the device's
  // notify bus); Increase Contrast in the
  // accessibility settings store (mode 1 off, 2 on); privacy decisions in the
  // privacy store. Setters need a booted device; a new interface style or
  // content size is announced on the notify bus as the system does.
  bool setUIInterfaceStyle(std::int64_t style, ErrorPtr* error);
  std::int64_t currentUIInterfaceStyle() const;
  bool setContentSizeCategory(std::int64_t category, ErrorPtr* error);
  std::int64_t currentContentSizeCategory() const;
  bool setIncreaseContrastEnabled(bool enabled, ErrorPtr* error);
  std::int64_t currentIncreaseContrastMode() const;
  bool setHardwareKeyboardEnabled(bool enabled, std::uint32_t keyboardType, ErrorPtr* error);
  bool darwinNotificationSetState(std::uint64_t state, const std::string& name, ErrorPtr* error);
  /// The state word of the name (0 when never set); false with `error` on failure.
  bool darwinNotificationGetState(const std::string& name, std::uint64_t* state, ErrorPtr* error) const;
  bool postDarwinNotification(const std::string& name, ErrorPtr* error);
  bool setPrivacyAccessForService(const std::string& service, const std::string& bundleID, bool granted,
                                  ErrorPtr* error);
  bool resetPrivacyAccessForService(const std::string& service, const std::string& bundleID, ErrorPtr* error);
  /// `observeDarwinNotification:onQueue:handler:completionHandler:`: every
  /// post of `name` on the device's notify bus calls `handler` on `queue`
  /// until the token given to `completion` (on `queue`) is invalidated.
  void observeDarwinNotification(const std::string& name, QueuePtr queue, std::function<void()> handler,
                                 std::function<void(std::shared_ptr<DarwinNotificationToken>, ErrorPtr)> completion);
  /// Photos and videos go to the media library (data/Media/DCIM/100APPLE),
  /// contact cards to the address book (data/Library/AddressBook/Imported),
  /// chosen by the file's extension; an unreadable file fails the call.
  bool addMedia(const std::vector<FileURL>& urls, ErrorPtr* error);

  /// `sendAccessibilityRequestAsync:completionQueue:completionHandler:`
  /// (SimDeviceAccessibility.cpp): a translator request in its archived form
  /// (ax/AXTranslatorService.hpp), answered by the booted device's
  /// accessibility service on `queue`; nothing when the device is not
  /// booted or the answer does not parse. A withheld answer never comes.
  void sendAccessibilityRequestAsync(const std::string& archivedRequest, QueuePtr queue,
                                     std::function<void(std::optional<std::string>)> completion) const;

  bool isEqual(const SimDevice& other) const { return directory_.path() == other.directory_.path(); }
  std::size_t hash() const;
  std::string description() const;

 private:
  std::string setPath_;
  std::string udid_;
  DeviceDirectory directory_;
};

using DeviceCompletion = std::function<void(std::shared_ptr<SimDevice>, ErrorPtr)>;

class SimDeviceSet : public std::enable_shared_from_this<SimDeviceSet> {
 public:
  explicit SimDeviceSet(std::string setPath);
  /// The same object for the same path within the process.
  static std::shared_ptr<SimDeviceSet> atPath(const std::string& setPath);

  /// Class messages, sent by name; nothing when the class does not answer.
  static std::optional<std::string> defaultSetPath();
  static std::shared_ptr<SimDeviceSet> defaultSet();

  const std::string& setPath() const { return setPath_; }
  std::vector<std::shared_ptr<SimDevice>> availableDevices() const;
  /// Every device of the set, available or not.
  std::map<std::string, std::shared_ptr<SimDevice>> devicesByUDID() const;
  std::shared_ptr<SimDeviceNotifier> notificationManager() const;

  void createDeviceAsyncWithType(std::shared_ptr<SimDeviceType> type, std::shared_ptr<SimRuntime> runtime,
                                 std::string name, QueuePtr queue, DeviceCompletion completion);
  void cloneDeviceAsync(std::shared_ptr<SimDevice> device, std::string name, std::shared_ptr<SimDeviceSet> toSet,
                        QueuePtr queue, DeviceCompletion completion);
  void deleteDeviceAsync(std::shared_ptr<SimDevice> device, QueuePtr queue, Completion completion);

 private:
  std::string setPath_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<SimDeviceNotifier> notifier_;
};

class SimServiceContext {
 public:
  /// The class message; nothing (and `error` set) when the directory is no
  /// developer directory of this world.
  static std::shared_ptr<SimServiceContext> sharedServiceContextForDeveloperDir(const std::string& developerDirectory,
                                                                                ErrorPtr* error);
  explicit SimServiceContext(std::string developerDirectory) : developerDirectory_(std::move(developerDirectory)) {}
  const std::string& developerDirectory() const { return developerDirectory_; }

  std::shared_ptr<SimDeviceSet> defaultDeviceSetWithError(ErrorPtr* error) const;
  std::shared_ptr<SimDeviceSet> deviceSetWithPath(const std::string& path, ErrorPtr* error) const;
  std::vector<std::shared_ptr<SimDeviceType>> supportedDeviceTypes() const;
  std::vector<std::shared_ptr<SimRuntime>> supportedRuntimes() const;

 private:
  std::string developerDirectory_;
};

/// The simdeviced program that boot starts: SIMPLAT_SIMDEVICED, else the
/// one built beside this library.
std::string simdevicedPath();

}  // namespace simplat
