/*
 * Presents device sets, device types and runtimes as objects over directories and settings on
 * disk. A service context checks paths and hands out device sets; a set lists devices by reading
 * their records, and creates, clones and deletes them on detached threads that report back on the
 * caller's queue. Device sets are shared per path and contexts per developer directory, each table
 * under its own mutex. A device's state is taken from its record on disk, which is why clone and
 * delete read that record before they act.
 */
#include "platform/CoreSimulator.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"
#include "platform/NotificationManager.hpp"
#include "platform/Registry.hpp"

namespace simplat {

namespace fs = std::filesystem;

namespace Dispatch {
// The static is initialised once even when several threads call first, so all callers share one
// queue.
QueuePtr mainQueue() {
  static QueuePtr queue = QZControlCore::SerialQueue::make("com.apple.main-thread");
  return queue;
}
QueuePtr globalQueue(const std::string& qualityOfService) {
  static std::mutex lock;
  static std::map<std::string, QueuePtr> queues;
  std::lock_guard guard(lock);
  // A new name inserts a null entry that is filled under the same lock, so each quality of service
  // gets one queue. For "utility" its label is "com.apple.root.utility-qos".
  auto& queue = queues[qualityOfService];
  if (!queue) queue = QZControlCore::SerialQueue::make("com.apple.root." + qualityOfService + "-qos");
  return queue;
}
}  // namespace Dispatch

namespace {

ErrorPtr makeError(std::int64_t code, std::string text) {
  return std::make_shared<PlatformError>(PlatformError{simErrorDomain, code, std::move(text)});
}

/// Runs `work` away from the caller, as CoreSimulator's asynchronous calls do.
void background(std::function<void()> work) { std::thread(std::move(work)).detach(); }

// The walk meets a directory before its contents, so each parent exists by the time a file is
// copied into it. Entries that are neither directories nor regular files, such as sockets, are
// skipped. A failed create or copy throws, which the clone turns into its error.
void copyData(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(from, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    // Rebases the entry: with from "/a/data" and to "/b/data", "/a/data/Library/x" lands at
    // "/b/data/Library/x".
    auto target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
    }
  }
}

// Fields not set here keep the defaults of DeviceRecord.
DeviceRecord newRecord(std::string udid, std::string name, std::string type, std::string runtime, std::uint64_t state) {
  DeviceRecord record;
  record.udid = std::move(udid);
  record.name = std::move(name);
  record.deviceType = std::move(type);
  record.runtime = std::move(runtime);
  record.state = state;
  return record;
}

/// Removes the device's directory with its record last: a removal that
/// fails leaves the device listed, so the delete can be tried again.
std::optional<std::string> removeDeviceDirectory(const DeviceDirectory& directory) {
  // The entries are gathered before the first removal, so the directory does not change while it
  // is being listed. A listing error returns before anything has been removed.
  std::error_code error;
  std::vector<std::string> entries;
  for (fs::directory_iterator it(directory.path(), error), end; !error && it != end; it.increment(error))
    if (it->path() != directory.recordFile()) entries.push_back(it->path().string());
  if (error) return "could not remove " + directory.path() + ": " + error.message();
  for (const auto& entry : entries)
    if (auto failed = removeTree(entry)) return failed;
  // The record goes only here, once every other entry is gone.
  return removeTree(directory.path());
}

/// A device whose record cannot be used is left out of its set, with a log
/// line (once per process and reason) that says why.
void reportUnusable(const std::string& recordFile, const std::string& why) {
  static std::mutex lock;
  static std::set<std::string> reported;
  std::lock_guard guard(lock);
  // The key joins file and reason, so a device that becomes unusable for a new reason is reported
  // again, while a repeated listing with the same reason stays quiet.
  if (!reported.insert(recordFile + "\n" + why).second) return;
  std::fprintf(stderr, "simulated platform: the device %s is not listed: %s %s\n",
               fs::path(recordFile).parent_path().filename().c_str(), recordFile.c_str(), why.c_str());
}

}  // namespace

// Compares identifiers as exact text against the runtime's own list.
bool SimRuntime::supportsDeviceType(const SimDeviceType& type) const {
  const auto& supported = info_.supportedDeviceTypes;
  return std::find(supported.begin(), supported.end(), type.info().identifier) != supported.end();
}

SimDeviceSet::SimDeviceSet(std::string setPath) : setPath_(std::move(setPath)) {}

// The table holds weak pointers, so it does not keep a set alive: once the last owner lets go, the
// next call makes a new object. Paths are compared as text, so "/a" and "/a/" give two sets.
std::shared_ptr<SimDeviceSet> SimDeviceSet::atPath(const std::string& setPath) {
  static std::mutex lock;
  static std::map<std::string, std::weak_ptr<SimDeviceSet>> sets;
  std::lock_guard guard(lock);
  if (auto existing = sets[setPath].lock()) return existing;
  auto made = std::make_shared<SimDeviceSet>(setPath);
  sets[setPath] = made;
  return made;
}

// The registry decides whether the class answers this message, so callers must handle an empty
// result.
std::optional<std::string> SimDeviceSet::defaultSetPath() {
  if (!Registry::shared()->respondsTo("SimDeviceSet", "+defaultSetPath")) return std::nullopt;
  return World::current().devicesDirectory();
}

// Goes through atPath(), so callers share one set object and its notifier. The directory is not
// created here, unlike in defaultDeviceSetWithError().
std::shared_ptr<SimDeviceSet> SimDeviceSet::defaultSet() {
  if (!Registry::shared()->respondsTo("SimDeviceSet", "+defaultSet")) return nullptr;
  return atPath(World::current().devicesDirectory());
}

std::map<std::string, std::shared_ptr<SimDevice>> SimDeviceSet::devicesByUDID() const {
  std::map<std::string, std::shared_ptr<SimDevice>> devices;
  std::error_code error;
  // With the error code given, a set directory that cannot be opened yields an empty map instead
  // of an exception.
  for (const auto& entry : fs::directory_iterator(setPath_, error)) {
    auto udid = entry.path().filename().string();
    DeviceDirectory directory(entry.path().string());
    std::string why;
    // A failed read that gives no reason is skipped silently; one with a reason is logged.
    if (directory.readRecord(why)) {
      // The directory's name serves as the UDID. Each call makes new SimDevice objects, so compare
      // devices with isEqual() and not by pointer.
      devices[udid] = SimDevice::make(setPath_, udid);
    } else if (!why.empty()) {
      reportUnusable(directory.recordFile(), why);
    }
  }
  return devices;
}

// The devices come out in UDID order, since the map is sorted by that key.
std::vector<std::shared_ptr<SimDevice>> SimDeviceSet::availableDevices() const {
  std::vector<std::shared_ptr<SimDevice>> devices;
  for (auto& [udid, device] : devicesByUDID()) {
    if (device->available()) devices.push_back(device);
  }
  return devices;
}

// Made on first use and kept as long as the set lives; the lock keeps two first callers from
// making two notifiers.
std::shared_ptr<SimDeviceNotifier> SimDeviceSet::notificationManager() const {
  std::lock_guard guard(lock_);
  if (!notifier_) notifier_ = std::make_shared<NotificationManager>(setPath_, std::nullopt);
  return notifier_;
}

void SimDeviceSet::createDeviceAsyncWithType(std::shared_ptr<SimDeviceType> type, std::shared_ptr<SimRuntime> runtime,
                                             std::string name, QueuePtr queue, DeviceCompletion completion) {
  // Holding `self` keeps the set alive until the thread is done. The set must already be owned by
  // a shared_ptr, as those from atPath() are, or shared_from_this() throws.
  background([self = shared_from_this(), type, runtime, name, queue, completion] {
    std::shared_ptr<SimDevice> device;
    ErrorPtr error;
    // The null checks come first because the support check dereferences both pointers.
    if (!type || !runtime || !runtime->supportsDeviceType(*type)) {
      error = makeError(invalidStateCode, "Incompatible device type and runtime");
    } else {
      auto udid = QZControlCore::makeUuidString();
      DeviceDirectory directory(self->setPath_, udid);
      try {
        // Refused before anything is written, so a data path that cannot be used leaves no
        // directory behind. The throw shares the catch below with the other failures.
        if (auto refusal = runtimeSocketRefusal(directory.dataPath())) throw std::runtime_error(*refusal);
        // The record is written as creating and then moved to shutdown, so a reader in between can
        // see the device in its creating state.
        directory.create(newRecord(udid, name, type->info().identifier, *runtime->identifier(), DeviceState::creating));
        directory.update([](DeviceRecord& r) { r.state = DeviceState::shutdown; });
        device = SimDevice::make(self->setPath_, udid);
      } catch (const std::exception& e) {
        error = makeError(1, std::string("Could not create the device: ") + e.what());
      }
    }
    // Success and failure both end here, so the completion is queued once, with either a device or
    // an error.
    queue->async([completion, device, error] { completion(device, error); });
  });
}

void SimDeviceSet::cloneDeviceAsync(std::shared_ptr<SimDevice> device, std::string name,
                                    std::shared_ptr<SimDeviceSet> toSet, QueuePtr queue, DeviceCompletion completion) {
  background([device, name, toSet, queue, completion] {
    std::shared_ptr<SimDevice> clone;
    ErrorPtr error;
    // Read once, so the state check and the copied type and runtime come from the same record.
    auto source = device->directory().record();
    if (!source) {
      error = makeError(1, "The device to clone does not exist");
    } else if (source->state != DeviceState::shutdown) {
      error = makeError(invalidStateCode, "Unable to clone device in current state: " + std::to_string(source->state));
    } else {
      auto udid = QZControlCore::makeUuidString();
      DeviceDirectory directory(toSet->setPath(), udid);
      try {
        if (auto refusal = runtimeSocketRefusal(directory.dataPath())) throw std::runtime_error(*refusal);
        fs::create_directories(directory.path());
        // The data is copied before the record is created, so a failed copy leaves a directory to
        // which no record was written.
        copyData(device->dataPath(), directory.dataPath());
        // The clone takes type and runtime from the source but gets its own UDID and the given
        // name. It starts directly as shutdown, with no creating stage.
        directory.create(newRecord(udid, name, source->deviceType, source->runtime, DeviceState::shutdown));
        clone = SimDevice::make(toSet->setPath(), udid);
      } catch (const std::exception& e) {
        error = makeError(1, std::string("Could not clone the device: ") + e.what());
      }
    }
    queue->async([completion, clone, error] { completion(clone, error); });
  });
}

// Accepts devices in the shutdown or creating state, so one whose creation stopped halfway can
// still be removed. Other states give invalidStateCode.
void SimDeviceSet::deleteDeviceAsync(std::shared_ptr<SimDevice> device, QueuePtr queue, Completion completion) {
  background([device, queue, completion] {
    ErrorPtr error;
    auto record = device->directory().record();
    if (!record) {
      error = makeError(1, "The device does not exist");
    } else if (record->state != DeviceState::shutdown && record->state != DeviceState::creating) {
      error =
          makeError(invalidStateCode, "Unable to delete a device in current state: " + std::to_string(record->state));
    } else if (!device->directory().faults().listedAfterDelete) {
      // Under the listedAfterDelete fault this removal is skipped: the completion still gets no
      // error, yet the device stays on disk.
      if (auto failed = removeDeviceDirectory(device->directory()))
        error = makeError(1, "Could not delete the device: " + *failed);
    }
    queue->async([completion, error] { completion(error); });
  });
}

std::shared_ptr<SimServiceContext> SimServiceContext::sharedServiceContextForDeveloperDir(
    const std::string& developerDirectory, ErrorPtr* error) {
  static std::mutex lock;
  static std::map<std::string, std::shared_ptr<SimServiceContext>> contexts;
  std::error_code fsError;
  // Checked on every call and before the table is touched, so a directory that has since vanished
  // is refused even if a context exists for it, and a bad path adds no entry.
  if (developerDirectory.empty() || !fs::is_directory(developerDirectory, fsError)) {
    if (error) *error = makeError(2, "The developer directory " + developerDirectory + " does not exist");
    return nullptr;
  }
  std::lock_guard guard(lock);
  // These are strong pointers, so a context lives until the process ends, unlike the device sets
  // in atPath().
  auto& context = contexts[developerDirectory];
  if (!context) context = std::make_shared<SimServiceContext>(developerDirectory);
  return context;
}

std::shared_ptr<SimDeviceSet> SimServiceContext::defaultDeviceSetWithError(ErrorPtr* error) const {
  auto path = World::current().devicesDirectory();
  std::error_code fsError;
  // Makes the directory and its missing parents; one that already exists is no error.
  fs::create_directories(path, fsError);
  if (fsError) {
    if (error) *error = makeError(3, "Could not open the default device set: " + fsError.message());
    return nullptr;
  }
  return SimDeviceSet::atPath(path);
}

// The directory must already exist here, whereas the default set's directory is created on demand.
std::shared_ptr<SimDeviceSet> SimServiceContext::deviceSetWithPath(const std::string& path, ErrorPtr* error) const {
  std::error_code fsError;
  if (!fs::is_directory(path, fsError)) {
    if (error) *error = makeError(3, "No device set directory at " + path);
    return nullptr;
  }
  return SimDeviceSet::atPath(path);
}

std::vector<std::shared_ptr<SimDeviceType>> SimServiceContext::supportedDeviceTypes() const {
  std::vector<std::shared_ptr<SimDeviceType>> types;
  try {
    // Each type gets its own copy of the settings' entry. An exception while the settings are read
    // ends the list instead of reaching the caller.
    for (auto& info : World::current().platform().deviceTypes) types.push_back(std::make_shared<SimDeviceType>(info));
  } catch (const std::exception&) {}
  return types;
}

std::vector<std::shared_ptr<SimRuntime>> SimServiceContext::supportedRuntimes() const {
  std::vector<std::shared_ptr<SimRuntime>> runtimes;
  auto world = World::current();
  try {
    for (auto& info : world.platform().runtimes) {
      // Unavailable runtimes are listed as well, so callers must ask available(). The root comes
      // from the same world object as the info.
      runtimes.push_back(std::make_shared<SimRuntime>(info, world.runtimeRoot(info.identifier)));
    }
  } catch (const std::exception&) {}
  return runtimes;
}

}  // namespace simplat
