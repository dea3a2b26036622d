// SimDevice's in-device processes and applications: spawns, the installed
// applications of data/simplat/apps.json (bundles copied below
// data/Containers/Bundle/Application, data containers below
// data/Containers/Data/Application, app-group containers below
// data/Containers/Shared/AppGroup), launches as launchd jobs and their
// termination. An app's groups are the "com.apple.security.application-groups"
// of its bundle's archived-expanded-entitlements.xcent; apps that list the
// same group share its container, which goes with the last of them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZControlCore/artefacts/PropertyList.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "platform/CoreSimulator.hpp"
#include "platform/DeviceProcesses.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/JSONStore.hpp"

namespace simplat {

namespace fs = std::filesystem;

namespace {

// The methods below share one error domain, so a caller tells failures apart by the code:
// invalidStateCode for a device that is not booted, 3 for an application that is not running, 1
// for the rest.
ErrorPtr makeError(std::int64_t code, std::string text) {
  return std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, std::move(text)});
}

// The stored type must be exactly T: the pointer form of any_cast gives null on a mismatch instead
// of throwing, so an int stored where std::int64_t is asked for counts as absent.
template <class T>
std::optional<T> option(const OptionsDictionary& options, const std::string& key) {
  auto found = options.find(key);
  if (found == options.end()) return std::nullopt;
  if (auto value = std::any_cast<T>(&found->second)) return *value;
  return std::nullopt;
}

// Returns false so that a bool method can report and leave in one statement; a null `error` drops
// the details.
bool fail(ErrorPtr* error, std::int64_t code, std::string text) {
  if (error) *error = makeError(code, std::move(text));
  return false;
}

// Launches put this in front of their job labels and applicationJob finds them by it, so both must
// keep the same form.
const std::string applicationPrefix = "UIKitApplication:";

/// The apps registry of a device: bundle identifier to its record.
class AppsRegistry {
 public:
  // The directory is made first because the lock file and the registry both live in it.
  explicit AppsRegistry(const DeviceDirectory& directory)
      : file_(directory.simplatDirectory() + "/apps.json"), lock_(directory.simplatDirectory() + "/apps.lock") {
    fs::create_directories(directory.simplatDirectory());
  }
  /// Lists no app when it cannot be read.
  nlohmann::json read() const {
    auto text = readFile(file_);
    // Parsing without exceptions turns broken text into a discarded value, which is not an object
    // and so ends as the empty registry below.
    auto json = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::object();
    return json.is_object() ? json : nlohmann::json::object();
  }
  /// For a change (under the lock): a registry that cannot be read throws
  /// std::runtime_error, so that no change replaces the apps it records.
  nlohmann::json readForChange() const { return JSONStore::read(file_, "the apps registry"); }
  void write(const nlohmann::json& apps) const { writeAtomically(file_, apps.dump(2) + "\n"); }
  const std::string& lockFile() const { return lock_; }

 private:
  std::string file_, lock_;
};

// The dictionary that listings and property queries hand out. Absent strings become empty and an
// absent type becomes "User", while DataContainer and GroupContainers are left out when the record
// has none.
OptionsDictionary infoOf(const std::string& bundleID, const nlohmann::json& app) {
  OptionsDictionary info{{"CFBundleName", app.value("name", std::string())},
                         {"CFBundleIdentifier", bundleID},
                         {"Path", app.value("path", std::string())},
                         {"ApplicationType", app.value("type", std::string("User"))}};
  if (app.contains("container")) info["DataContainer"] = FileURL{app["container"].get<std::string>()};
  if (auto groups = app.find("groups"); groups != app.end() && groups->is_object()) {
    std::map<std::string, FileURL> containers;
    for (auto group = groups->begin(); group != groups->end(); ++group)
      if (group->is_string()) containers[group.key()] = FileURL{group->get<std::string>()};
    info["GroupContainers"] = std::move(containers);
  }
  return info;
}

/// The app groups the bundle's entitlements name.
std::vector<std::string> applicationGroups(const std::string& bundlePath) {
  // Missing or unreadable entitlements, or a groups entry that is not an array, mean no groups
  // rather than an error.
  std::vector<std::string> groups;
  auto entitlements = QZControlCore::readPropertyListDictionary(bundlePath + "/archived-expanded-entitlements.xcent");
  if (!entitlements) return groups;
  auto listed = entitlements->find("com.apple.security.application-groups");
  if (listed == entitlements->end() || !listed->second.array()) return groups;
  for (const auto& group : *listed->second.array())
    if (group.string()) groups.push_back(*group.string());
  return groups;
}

/// The container of `group` that an installed app other than `except`
/// already has, if any.
std::optional<std::string> groupContainer(const nlohmann::json& apps, const std::string& group,
                                          const std::string& except = {}) {
  // Install asks without `except`, so an application being replaced finds its own earlier
  // container again. Cleanup passes the application's own identifier, since its record is still in
  // `apps` and would otherwise count as another user of the container.
  for (auto app = apps.begin(); app != apps.end(); ++app) {
    if (app.key() == except || !app->is_object() || !app->contains("groups")) continue;
    const auto& groups = (*app)["groups"];
    if (groups.is_object() && groups.contains(group) && groups[group].is_string())
      return groups[group].get<std::string>();
  }
  return std::nullopt;
}

/// The job of a running application, with its pid.
std::optional<std::pair<std::string, int>> applicationJob(const DeviceDirectory& directory,
                                                          const std::string& bundleID) {
  // The identifier is the label's text between the prefix and the first bracket:
  // "UIKitApplication:com.example.app[1A2B][rb-legacy]" gives "com.example.app". Comparing the
  // whole of it keeps "com.example.app" from matching "com.example.app2". A job without a pid is
  // not running and is passed over.
  for (const auto& [label, pid] : LaunchdTable(directory).jobs()) {
    if (!label.starts_with(applicationPrefix) || !pid) continue;
    auto rest = label.substr(applicationPrefix.size());
    if (rest.substr(0, rest.find('[')) == bundleID) return std::pair{label, *pid};
  }
  return std::nullopt;
}

}  // namespace

// Starts the process on the calling thread; only the two handlers go through queues. A refused or
// failed spawn reaches the completion handler with pid 0, and the termination handler is then not
// registered.
void SimDevice::spawnAsyncWithPath(const std::string& path, const OptionsDictionary& options, QueuePtr terminationQueue,
                                   std::function<void(int)> terminationHandler, QueuePtr completionQueue,
                                   ProcessCompletion completionHandler) {
  ErrorPtr error;
  int pid = 0;
  // The "standalone" option lifts the need for a booted device.
  if (!option<bool>(options, "standalone").value_or(false) && state() != DeviceState::booted) {
    error = makeError(invalidStateCode, "Unable to spawn a launchd job in current state: the device is not booted");
  } else {
    SpawnRequest request;
    request.path = path;
    // Passed on as given: unlike an application launch, the path is not put in front of the
    // arguments.
    request.arguments = option<std::vector<std::string>>(options, "arguments").value_or(std::vector<std::string>{});
    request.environment = option<std::map<std::string, std::string>>(options, "environment")
                              .value_or(std::map<std::string, std::string>{});
    // These descriptors belong to the caller and are not closed here.
    if (auto fd = option<std::int32_t>(options, "stdout")) request.stdio[1] = *fd;
    if (auto fd = option<std::int32_t>(options, "stderr")) request.stdio[2] = *fd;
    try {
      auto process = spawnInDevice(dataPath(), request);
      pid = process->pid();
      process->onTermination([terminationQueue, terminationHandler](int status) {
        terminationQueue->async([terminationHandler, status] { terminationHandler(status); });
      });
    } catch (const SpawnFailure& e) {
      error = makeError(1, e.what());
    }
  }
  completionQueue->async([completionHandler, error, pid] { completionHandler(error, error ? 0 : pid); });
}

bool SimDevice::isAvailableWithError(ErrorPtr* error) const {
  if (available()) return true;
  return fail(error, 1, "The device " + udid_ + " is unavailable");
}

// Checks the bundle, then under the registry's lock replaces the old bundle, keeps or makes the
// containers, and writes the record last. A return before that write leaves apps.json as it was.
bool SimDevice::installApplication(const FileURL& url, const OptionsDictionary& options, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to install applications when the device is not booted");
  auto bundle = QZControlCore::PlatformBundle::open(url.path);
  auto identifier = bundle ? bundle->bundleIdentifier() : std::nullopt;
  // A fault still to be used up drops the identifier, so the install fails just as for a bundle
  // whose Info.plist gives none.
  if (directory_.takeCountedFault(&DeviceFaults::infoPlistInstallFailures)) identifier.reset();
  if (!identifier) return fail(error, 1, "Failed to load Info.plist from bundle at path " + url.path);
  // The caller may name the identifier it expects; without that option the bundle's own is taken.
  if (auto wanted = option<std::string>(options, "CFBundleIdentifier"); wanted && *wanted != *identifier) {
    return fail(error, 1, "The bundle identifier " + *identifier + " does not match " + *wanted);
  }
  AppsRegistry registry(directory_);
  // Held until the method returns, so that another install or uninstall under this lock cannot
  // change the registry between the read and the write.
  FileLock lock(registry.lockFile());
  nlohmann::json apps;
  try {
    apps = registry.readForChange();
  } catch (const std::runtime_error& unreadable) {
    return fail(error, 1, unreadable.what());
  }
  // For a new application this inserts a null entry, and the is_object checks below tell it from a
  // replacement. The reference stays valid because no other key is added before the write.
  auto& app = apps[*identifier];
  if (app.is_object() && app.value("type", "") == "System")
    return fail(error, 1, "Cannot replace a system application");
  std::error_code fsError;
  // Each bundle sits in a directory named by a UUID, so the parent of the recorded path is
  // removed, not just the bundle: for "Application/<UUID>/My.app" that is "Application/<UUID>".
  if (app.is_object() && app.contains("path"))
    fs::remove_all(fs::path(app["path"].get<std::string>()).parent_path(), fsError);
  auto destination = fs::path(dataPath()) / "Containers/Bundle/Application" / QZControlCore::makeUuidString() /
                     fs::path(url.path).filename();
  fs::create_directories(destination, fsError);
  fs::copy(url.path, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing, fsError);
  if (fsError) return fail(error, 1, "Could not copy " + url.path + ": " + fsError.message());
  // A replacement keeps its data container, and with it the application's files; only a first
  // install gets a new one.
  std::string container =
      app.is_object() && app.contains("container")
          ? app["container"].get<std::string>()
          : (fs::path(dataPath()) / "Containers/Data/Application" / QZControlCore::makeUuidString()).string();
  fs::create_directories(container + "/Documents", fsError);
  fs::create_directories(container + "/Library/Preferences", fsError);
  fs::create_directories(container + "/tmp", fsError);
  auto groups = nlohmann::json::object();
  // The groups are read from the installed copy. If application A already has a container for a
  // group, B listing the same group is given that path; a new UUID directory is made only when no
  // record has one.
  for (const auto& group : applicationGroups(destination.string())) {
    auto path =
        groupContainer(apps, group)
            .value_or((fs::path(dataPath()) / "Containers/Shared/AppGroup" / QZControlCore::makeUuidString()).string());
    fs::create_directories(path + "/Library/Preferences", fsError);
    groups[group] = path;
  }
  // Must run before `app` is assigned below, as it reads the groups of the old record. An old
  // group that the new version still lists is skipped, so its container stays.
  if (app.is_object() && app.contains("groups") && app["groups"].is_object()) {
    // Groups the new version no longer lists go when no other app keeps them.
    for (auto old = app["groups"].begin(); old != app["groups"].end(); ++old)
      if (!groups.contains(old.key()) && old->is_string() && !groupContainer(apps, old.key(), *identifier))
        fs::remove_all(old->get<std::string>(), fsError);
  }
  // Replaces the whole record, so any field of the old one that is not named here is dropped.
  app = {{"name", bundle->infoString("CFBundleName").value_or(fs::path(url.path).stem().string())},
         {"path", destination.string()},
         {"type", "User"},
         {"container", container},
         {"groups", groups}};
  registry.write(apps);
  return true;
}

// Works in any device state. The directories are found through the record, so it is erased only
// after they have been removed.
bool SimDevice::uninstallApplication(const std::string& bundleID, const OptionsDictionary&, ErrorPtr* error) {
  AppsRegistry registry(directory_);
  FileLock lock(registry.lockFile());
  nlohmann::json apps;
  try {
    apps = registry.readForChange();
  } catch (const std::runtime_error& unreadable) {
    return fail(error, 1, unreadable.what());
  }
  if (!apps.contains(bundleID)) return fail(error, 1, "The application " + bundleID + " is not installed");
  std::error_code fsError;
  fs::remove_all(fs::path(apps[bundleID].value("path", "")).parent_path(), fsError);
  if (apps[bundleID].contains("container")) fs::remove_all(apps[bundleID]["container"].get<std::string>(), fsError);
  // A group's container goes only when no other record names it: with A and B sharing one,
  // removing A leaves it, and removing B later deletes it.
  if (auto groups = apps[bundleID].find("groups"); groups != apps[bundleID].end() && groups->is_object()) {
    for (auto group = groups->begin(); group != groups->end(); ++group)
      if (group->is_string() && !groupContainer(apps, group.key(), bundleID))
        fs::remove_all(group->get<std::string>(), fsError);
  }
  apps.erase(bundleID);
  registry.write(apps);
  return true;
}

// A device that is not booted gives nullopt and an error, while a booted one without applications
// gives an empty dictionary.
std::optional<OptionsDictionary> SimDevice::installedAppsWithError(ErrorPtr* error) const {
  if (state() != DeviceState::booted) {
    fail(error, invalidStateCode, "Unable to list applications when the device is not booted");
    return std::nullopt;
  }
  OptionsDictionary result;
  auto apps = AppsRegistry(directory_).read();
  for (auto entry = apps.begin(); entry != apps.end(); ++entry) result[entry.key()] = infoOf(entry.key(), *entry);
  return result;
}

// Needs no booted device. `type` may be null, and is left untouched when the application is not
// installed.
bool SimDevice::applicationIsInstalled(const std::string& bundleID, std::string* type, ErrorPtr* error) const {
  auto apps = AppsRegistry(directory_).read();
  if (!apps.contains(bundleID)) return fail(error, 1, "The application " + bundleID + " is not installed");
  if (type) *type = apps[bundleID].value("type", "User");
  return true;
}

// Gives the same dictionary as one entry of installedAppsWithError, but without requiring a booted
// device.
std::optional<OptionsDictionary> SimDevice::propertiesOfApplication(const std::string& bundleID,
                                                                    ErrorPtr* error) const {
  auto apps = AppsRegistry(directory_).read();
  if (!apps.contains(bundleID)) {
    fail(error, 1, "The application " + bundleID + " is not installed");
    return std::nullopt;
  }
  return infoOf(bundleID, apps[bundleID]);
}

// Finds the process through the launchd jobs, not the registry, so an application that is
// installed but not running gets code 3. It returns once the signal is sent, without waiting for
// the process to end.
bool SimDevice::terminateApplicationWithID(const std::string& bundleID, ErrorPtr* error) {
  auto job = applicationJob(directory_, bundleID);
  if (!job) return fail(error, 3, "found nothing to terminate: " + bundleID + " is not running");
  if (::kill(job->second, SIGKILL) != 0) return fail(error, 1, "Could not terminate " + bundleID);
  return true;
}

// Looks the application up in the registry and spawns its executable on the calling thread. The
// label it builds is what terminateApplicationWithID later finds the process by.
void SimDevice::launchApplicationAsyncWithID(const std::string& bundleID, const OptionsDictionary& options,
                                             QueuePtr completionQueue, ProcessCompletion completion) {
  // Early refusals take this path too, so the caller gets them on its queue in the same way as the
  // final result.
  auto finish = [&](ErrorPtr error, int pid) {
    completionQueue->async([completion, error, pid] { completion(error, pid); });
  };
  if (state() != DeviceState::booted)
    return finish(makeError(invalidStateCode, "Unable to launch applications when the device is not booted"), 0);
  auto apps = AppsRegistry(directory_).read();
  if (!apps.contains(bundleID)) return finish(makeError(1, "The application " + bundleID + " is not installed"), 0);
  auto bundle = QZControlCore::PlatformBundle::open(apps[bundleID].value("path", ""));
  auto executable = bundle ? bundle->executablePath() : std::nullopt;
  if (!executable) return finish(makeError(1, "The application " + bundleID + " has no executable"), 0);
  SpawnRequest request;
  request.path = *executable;
  // The executable's path comes first, as argv[0] by convention, and the caller's arguments follow
  // it.
  request.arguments = {*executable};
  for (auto& argument : option<std::vector<std::string>>(options, "arguments").value_or(std::vector<std::string>{})) {
    request.arguments.push_back(argument);
  }
  request.environment =
      option<std::map<std::string, std::string>>(options, "environment").value_or(std::map<std::string, std::string>{});
  // The option must be stored as std::int64_t with the value 1; a bool or an int reads as absent
  // and means no waiting.
  request.waitForDebugger = option<std::int64_t>(options, "wait_for_debugger").value_or(0) == 1;
  // Four characters of a new UUID tell apart the labels of repeated launches of one application.
  request.label = applicationPrefix + bundleID + "[" + QZControlCore::makeUuidString().substr(0, 4) + "][rb-legacy]";
  // Output paths are relative to the data directory; standard input is /dev/null.
  std::vector<int> opened;
  // Notes each descriptor it opens so that all can be closed after the spawn. A relative
  // "tmp/out.txt" becomes that path below the data directory, and a failed open leaves the stream
  // unset. O_CLOEXEC keeps the descriptors out of programs that other threads start meanwhile.
  auto open = [&](const std::string& path, int flags) {
    auto full = fs::path(path).is_absolute() ? fs::path(path) : fs::path(dataPath()) / path;
    int fd = ::open(full.c_str(), flags | O_CLOEXEC, 0644);
    if (fd >= 0) opened.push_back(fd);
    return fd >= 0 ? std::optional<int>(fd) : std::nullopt;
  };
  request.stdio[0] = open("/dev/null", O_RDONLY);
  if (auto path = option<std::string>(options, "stdout")) request.stdio[1] = open(*path, O_WRONLY | O_CREAT | O_APPEND);
  if (auto path = option<std::string>(options, "stderr")) request.stdio[2] = open(*path, O_WRONLY | O_CREAT | O_APPEND);
  ErrorPtr error;
  int pid = 0;
  try {
    // Only the pid is kept: unlike spawnAsyncWithPath, no termination handler is registered.
    pid = spawnInDevice(dataPath(), request)->pid();
  } catch (const SpawnFailure& e) {
    error = makeError(1, e.what());
  }
  // Reached after a SpawnFailure as well, so the descriptors are closed on both outcomes; closing
  // them earlier would hand the spawn dead numbers.
  for (int fd : opened) ::close(fd);
  finish(error, pid);
}

bool SimDevice::setLocationWithLatitude(double latitude, double longitude, ErrorPtr* error) {
  if (state() != DeviceState::booted)
    return fail(error, invalidStateCode, "Unable to set the location when the device is not booted");
  // Each call replaces the previous location, so the file holds one object, such as
  // {"latitude":48.5,"longitude":2.25}, not a history.
  writeAtomically(directory_.simplatDirectory() + "/location.json",
                  nlohmann::json{{"latitude", latitude}, {"longitude", longitude}}.dump() + "\n");
  return true;
}

}  // namespace simplat
