// The simulated platform's world: the root directory (SIMPLAT_ROOT), its
// platform description (platform.json: versions, frameworks, developer
// directory, the device-type and runtime catalogues, display profiles) and
// the world-wide faults (faults.json). Every read goes to disk, so every
// process that shares the root sees the same world. Devices live in
// DeviceRecord.hpp; the CoreSimulator classes in CoreSimulator.hpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace simplat {

struct DisplayProfileEntry {
  std::string name;
  double widthPixels = 0, heightPixels = 0, scale = 1;
  bool integrated = true, primary = true;
};

struct DeviceTypeInfo {
  std::string identifier, name;
  std::uint64_t productFamilyID = 0;
  double widthPixels = 0, heightPixels = 0, scale = 1;  ///< main screen
  std::string displayProfile;                           ///< key of PlatformInfo::displayProfiles
  std::optional<std::string> bundlePath;                ///< the type's .simdevicetype bundle, when it has one
};

struct RuntimeInfo {
  std::string identifier, name, version, build;
  bool available = true;
  std::vector<std::string> supportedDeviceTypes;  ///< device-type identifiers
};

/// An application running on the host (the workspace's list).
struct RunningAppInfo {
  std::optional<std::string> bundleIdentifier;
  std::string description;
  bool activates = true;  ///< what activating it answers
};

struct PlatformInfo {
  std::string coreSimulatorVersion = "1155.4";
  std::optional<std::string> coreDeviceVersion = "397.8";
  std::vector<std::string> frameworks;  ///< names present, e.g. "CoreSimulator"
  std::string developerDirectory;       ///< inside the root
  std::string user = "simplat";         ///< the user the platform reports
  double bootStepSeconds = 0.2;         ///< pause between boot status steps
  double frameRate = 10;                ///< frames per second a booted device renders while watched
  std::vector<DeviceTypeInfo> deviceTypes;
  std::vector<RuntimeInfo> runtimes;
  std::map<std::string, std::vector<DisplayProfileEntry>> displayProfiles;
  std::vector<RunningAppInfo> runningApps;
};

/// Faults of the whole world, read on every call.
struct WorldFaults {
  std::set<std::string> missingFrameworks, missingClasses, missingSelectors, missingSymbols;
};

class World {
 public:
  explicit World(std::string root) : root_(std::move(root)) {}
  /// SIMPLAT_ROOT, else <XDG_STATE_HOME or ~/.local/state>/plaxon/simplat,
  /// made absolute.
  static World current();

  const std::string& root() const { return root_; }
  std::string platformFile() const { return root_ + "/platform.json"; }
  std::string faultsFile() const { return root_ + "/faults.json"; }
  /// The default device set.
  std::string devicesDirectory() const { return root_ + "/Devices"; }
  /// Where a platform path (an absolute path on the real platform) lies.
  std::string hostPath(const std::string& platformPath) const { return root_ + platformPath; }
  std::string xcodeSelectLink() const { return root_ + "/var/db/xcode_select_link"; }
  std::string runtimeRoot(const std::string& runtimeIdentifier) const {
    return root_ + "/Runtimes/" + runtimeIdentifier + "/root";
  }

  bool initialized() const;
  /// Writes the default platform.json (unless one exists and !overwrite), the
  /// framework and developer directories and the default device set. Throws
  /// std::runtime_error with rootRefusal's reason for a root too long.
  void init(bool overwrite = false) const;
  /// Throws std::runtime_error when platform.json is missing or malformed.
  PlatformInfo platform() const;
  void writePlatform(const PlatformInfo& info) const;

  WorldFaults faults() const;
  void writeFaults(const WorldFaults& faults) const;

  /// The process that owns the world (owner.json), when one does: a test's
  /// world, whose devices end with it.
  std::string ownerFile() const { return root_ + "/owner.json"; }
  /// Makes `pid` the world's owner: every device booted in the world, by
  /// whichever program, shuts down once that process has ended.
  void setOwner(int pid) const;
  /// A pidfd of the world's owner; nothing for a world nobody owns (a
  /// person's, whose devices run until shut down). Throws
  /// std::runtime_error, naming the file and what to do, when the owner has
  /// ended or the file cannot be used (not a regular file of at most
  /// maximumOwnerFileBytes, not an owner's pid and start time): no device
  /// boots in such a world.
  std::optional<int> openOwner() const;
  static constexpr std::size_t maximumOwnerFileBytes = 4096;

 private:
  std::string root_;
};

/// A root as the user names it (relative to the working directory, "./W",
/// "W/"), absolute: every program of the world and every device's HOME
/// derives from it, whatever its working directory.
std::string absoluteRoot(const std::string& root);

/// Why a world at `root` cannot hold devices (a device's runtime socket
/// path there would not fit a Unix socket address), or nothing.
std::optional<std::string> rootRefusal(const std::string& root);

/// The catalogue a fresh world starts with.
PlatformInfo defaultPlatform(const std::string& root);

/// The platform path of each framework the world knows by name.
std::optional<std::string> frameworkPlatformPath(const std::string& frameworkName);

}  // namespace simplat
