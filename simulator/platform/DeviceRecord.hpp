// One device of a simulated device set on disk: <set>/<UDID>/device.json
// (name, type, runtime, state number, boot status, the pid of its
// simdeviced) and <set>/<UDID>/data/ (its data path and HOME). The device's
// own faults sit in data/simplat/faults.json. Changes go through update(),
// which holds the device's flock while it reads, edits and atomically
// rewrites device.json.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

namespace simplat {

/// CoreSimulator's state numbers.
namespace DeviceState {
inline constexpr std::uint64_t creating = 0, shutdown = 1, booting = 2, booted = 3, shuttingDown = 4;
}

struct BootStatusRecord {
  std::uint32_t status = 0;
  double elapsed = 0;
  std::optional<std::string> migrationPhase;
  double migrationElapsed = 0;
  bool terminal = false;
  bool operator==(const BootStatusRecord&) const = default;
};

/// The boot status numbers simdeviced steps through.
namespace BootStatus {
inline constexpr std::uint32_t booting = 0, waitingOnBackboard = 1, waitingOnSystemApp = 4, finished = 0xFFFFFFFFu;
}

struct DeviceRecord {
  std::string udid, name, deviceType, runtime;
  std::uint64_t state = DeviceState::creating;
  bool available = true;
  std::optional<int> pid;  ///< simdeviced while booted
  std::optional<BootStatusRecord> bootStatus;
};

struct DeviceFaults {
  bool stuckBooting = false;              ///< boot never gets past the first status
  std::optional<std::string> bootError;   ///< the boot request fails with this reason
  std::set<std::string> silentServices;   ///< XPC services that take requests and never answer
  std::set<std::string> refusedServices;  ///< CoreDevice features that answer every request with an error
  bool screensNeverReported = false;      ///< screen adapters never call their completion handler
  std::set<std::string> missingServices;  ///< services the runtime does not vend (lookups fail with 405)
  int hidMissedProbes = 0;                ///< liveness probes the HID daemon leaves unanswered (counts down)
  bool purpleStalled = false;             ///< SpringBoard stops draining the Purple port
  std::optional<bool> deviceMotionState;  ///< overrides what the motion-capability query reports
  bool listedAfterDelete = false;         ///< a deletion succeeds but the device stays in its set
  int infoPlistInstallFailures = 0;       ///< installs that fail unable to load the Info.plist (counts down)
  /// The display pauses this long after drawing the background and each of
  /// the first three rectangles of a frame (a slow repaint).
  int slowPaintMilliseconds = 0;
  /// When the main display moves to a new surface, the old surface's last
  /// frame is still being published: for this long before the new surface
  /// is announced (the old one is still current) and for this long after.
  int surfaceChangeHoldMilliseconds = 0;
  /// Until this wall-clock time (seconds since 1970) the device's IO ports
  /// lack the main display, which then comes back on a new surface.
  std::optional<double> mainDisplayMissingUntil;
  /// What the guest's registries lose: framework paths, class names,
  /// selectors ("Class.selector" or a bare selector for every class) and
  /// symbol names.
  std::set<std::string> guestMissingFrameworks, guestMissingClasses, guestMissingSelectors, guestMissingSymbols;
  /// The guest's shared concurrent queue can start no thread (as at the
  /// process's thread limit): work given to it is refused.
  bool guestNoThreads = false;
  /// Calls of the guest's frameworks that answer nothing (nil, NULL):
  /// "Class.selector" or a bare selector.
  std::set<std::string> guestNilAnswers;
  /// AXRuntime functions of the guest that answer this AX error number.
  std::map<std::string, std::int32_t> guestAXErrors;
  /// Calls of the guest's frameworks that raise, with this reason (empty:
  /// none).
  std::map<std::string, std::string> guestRaises;
};

class DeviceDirectory {
 public:
  explicit DeviceDirectory(std::string path) : path_(std::move(path)) {}
  DeviceDirectory(const std::string& setPath, const std::string& udid) : path_(setPath + "/" + udid) {}

  const std::string& path() const { return path_; }
  std::string recordFile() const { return path_ + "/device.json"; }
  std::string dataPath() const { return path_ + "/data"; }
  std::string simplatDirectory() const { return dataPath() + "/simplat"; }

  /// Nothing when device.json is missing or unreadable.
  std::optional<DeviceRecord> record() const;
  /// The record; nothing with what makes device.json unusable in `why`
  /// ("is not JSON", "lacks \"name\"", "is a FIFO, not a regular file"),
  /// or with `why` empty when there is none.
  std::optional<DeviceRecord> readRecord(std::string& why) const;
  static constexpr std::size_t maximumRecordBytes = 1 << 20;
  /// Creates the directory, data/ and the record.
  void create(const DeviceRecord& record) const;
  /// Reads, edits and writes the record under the device's lock; returns
  /// the record written. Throws std::runtime_error when there is none.
  DeviceRecord update(const std::function<void(DeviceRecord&)>& edit) const;

  DeviceFaults faults() const;
  void writeFaults(const DeviceFaults& faults) const;
  /// Takes one from a counted fault under the faults' lock; false when it
  /// is used up.
  bool takeCountedFault(int DeviceFaults::*count) const;

 private:
  std::string path_;
};

}  // namespace simplat
