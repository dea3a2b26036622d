/*
 * Keeps the simulated host's state as files under one root directory and turns them into structs
 * and back. World::current picks the root from the environment, init lays out the directories, and
 * platform and faults read their JSON files afresh on each call, so a change by another process
 * shows at the next read. toJson and fromJson must stay in step, key by key. The owner file ties a
 * world to one process: setOwner records pid and start time, and openOwner checks both before it
 * returns a pidfd.
 */
#include "platform/World.hpp"
#include "platform/StandIn.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "QZControlCore/subprocess/ProcStat.hpp"
#include "QZControlCore/subprocess/ToolPaths.hpp"
#include "platform/DeviceRecord.hpp"
#include "platform/DeviceSpawn.hpp"
#include "platform/Files.hpp"

namespace simplat {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

const std::map<std::string, std::string>& frameworkPaths() {
  static const std::map<std::string, std::string> paths{
      {"CoreSimulator", "/Library/Developer/PrivateFrameworks/CoreSimulator.framework"},
      {"AccessibilityPlatformTranslation",
       "/System/Library/PrivateFrameworks/AccessibilityPlatformTranslation.framework"},
      {"SimulatorKit", "/Applications/Xcode.app/Contents/Developer/Library/PrivateFrameworks/SimulatorKit.framework"},
  };
  return paths;
}

constexpr const char* developerDirectoryPath = "/Applications/Xcode.app/Contents/Developer";

ordered_json toJson(const PlatformInfo& p) {
  ordered_json j;
  j["core_simulator_version"] = p.coreSimulatorVersion;
  // Written as null, not left out, because fromJson reads this key with at(), which throws when
  // the key is absent.
  j["core_device_version"] = p.coreDeviceVersion ? ordered_json(*p.coreDeviceVersion) : ordered_json(nullptr);
  j["frameworks"] = p.frameworks;
  j["developer_directory"] = p.developerDirectory;
  j["user"] = p.user;
  j["boot_step_seconds"] = p.bootStepSeconds;
  j["frame_rate"] = p.frameRate;
  j["device_types"] = ordered_json::array();
  for (const auto& t : p.deviceTypes) {
    j["device_types"].push_back({{"identifier", t.identifier},
                                 {"name", t.name},
                                 {"product_family_id", t.productFamilyID},
                                 {"width_pixels", t.widthPixels},
                                 {"height_pixels", t.heightPixels},
                                 {"scale", t.scale},
                                 {"display_profile", t.displayProfile}});
    // This key is left out when there is no path; fromJson tests for it with contains().
    if (t.bundlePath) j["device_types"].back()["bundle_path"] = *t.bundlePath;
  }
  j["runtimes"] = ordered_json::array();
  for (const auto& r : p.runtimes) {
    j["runtimes"].push_back({{"identifier", r.identifier},
                             {"name", r.name},
                             {"version", r.version},
                             {"build", r.build},
                             {"available", r.available},
                             {"supported_device_types", r.supportedDeviceTypes}});
  }
  j["display_profiles"] = ordered_json::object();
  for (const auto& [name, displays] : p.displayProfiles) {
    // The assignment creates the key even for a profile without displays, so the empty "legacy"
    // profile survives a round trip.
    auto& list = j["display_profiles"][name] = ordered_json::array();
    for (const auto& d : displays) {
      list.push_back({{"name", d.name},
                      {"width_pixels", d.widthPixels},
                      {"height_pixels", d.heightPixels},
                      {"scale", d.scale},
                      {"integrated", d.integrated},
                      {"primary", d.primary}});
    }
  }
  j["running_apps"] = ordered_json::array();
  for (const auto& app : p.runningApps) {
    ordered_json entry;
    if (app.bundleIdentifier) entry["bundle_identifier"] = *app.bundleIdentifier;
    entry["description"] = app.description;
    entry["activates"] = app.activates;
    j["running_apps"].push_back(entry);
  }
  return j;
}

// Keys read with at() are required, and a missing one throws a JSON exception that World::platform
// rewords. Keys read with value() may be absent and then take the given fallback, for several of
// them the default already in the struct. A new key should be optional if existing platform files
// are to stay readable.
PlatformInfo fromJson(const nlohmann::json& j) {
  PlatformInfo p;
  p.coreSimulatorVersion = j.at("core_simulator_version").get<std::string>();
  const auto& coreDevice = j.at("core_device_version");
  p.coreDeviceVersion = coreDevice.is_null() ? std::nullopt : std::optional(coreDevice.get<std::string>());
  p.frameworks = j.at("frameworks").get<std::vector<std::string>>();
  p.developerDirectory = j.at("developer_directory").get<std::string>();
  p.user = j.value("user", p.user);
  p.bootStepSeconds = j.value("boot_step_seconds", p.bootStepSeconds);
  p.frameRate = j.value("frame_rate", p.frameRate);
  for (const auto& t : j.at("device_types")) {
    // Filled by position, so the order must match the struct's members. The closing empty braces
    // are the bundle path, set below when the file has one.
    p.deviceTypes.push_back({t.at("identifier"),
                             t.at("name"),
                             t.at("product_family_id"),
                             t.at("width_pixels"),
                             t.at("height_pixels"),
                             t.at("scale"),
                             t.value("display_profile", "single"),
                             {}});
    if (t.contains("bundle_path")) p.deviceTypes.back().bundlePath = t.at("bundle_path").get<std::string>();
  }
  for (const auto& r : j.at("runtimes")) {
    p.runtimes.push_back({r.at("identifier"), r.at("name"), r.at("version"), r.at("build"), r.value("available", true),
                          r.at("supported_device_types").get<std::vector<std::string>>()});
  }
  // Kept in a named variable because items() refers to the object it is called on; calling it on
  // the temporary would leave the loop with a dangling reference.
  auto profiles = j.value("display_profiles", nlohmann::json::object());
  for (const auto& [name, displays] : profiles.items()) {
    auto& list = p.displayProfiles[name];
    for (const auto& d : displays) {
      list.push_back({d.at("name"), d.at("width_pixels"), d.at("height_pixels"), d.at("scale"),
                      d.value("integrated", true), d.value("primary", false)});
    }
  }
  for (const auto& app : j.value("running_apps", nlohmann::json::array())) {
    RunningAppInfo info;
    if (app.contains("bundle_identifier")) info.bundleIdentifier = app.at("bundle_identifier").get<std::string>();
    info.description = app.value("description", "");
    info.activates = app.value("activates", true);
    p.runningApps.push_back(std::move(info));
  }
  return p;
}

// Lenient by intent of its checks: a missing key, a value that is not an array or an item that is
// not a string adds nothing, and no exception is thrown for it.
std::set<std::string> stringSet(const nlohmann::json& j, const char* key) {
  std::set<std::string> out;
  if (j.contains(key) && j.at(key).is_array()) {
    for (const auto& item : j.at(key)) {
      if (item.is_string()) out.insert(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace

std::string absoluteRoot(const std::string& root) {
  std::error_code error;
  auto path = fs::absolute(root, error);
  if (error) return root;
  // Purely textual, so the path need not exist and symlinks are not resolved: "/tmp/a/../w/"
  // becomes "/tmp/w/" here and "/tmp/w" after the loop. A lone "/" is kept.
  auto normal = path.lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

std::optional<std::string> rootRefusal(const std::string& root) {
  // No device needs to exist for this test. UUID strings all have the same length, so the data
  // path of this made-up device is as long as that of a real one under the same root.
  auto sample = World(root).devicesDirectory() + "/" + QZControlCore::makeUuidString();
  return runtimeSocketRefusal(DeviceDirectory(sample).dataPath());
}

// SIMPLAT_ROOT wins and is used as the root itself; the other two only give a state directory to
// which a fixed suffix is added. An empty variable counts as unset. Without XDG_STATE_HOME and
// HOME the state directory is "/.local/state".
World World::current() {
  if (const char* root = std::getenv("SIMPLAT_ROOT"); root && *root) return World(absoluteRoot(root));
  std::string state;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
    state = xdg;
  } else {
    const char* home = std::getenv("HOME");
    state = std::string(home ? home : "") + "/.local/state";
  }
  return World(absoluteRoot(state + "/plaxon/simplat"));
}

std::optional<std::string> frameworkPlatformPath(const std::string& frameworkName) {
  auto found = frameworkPaths().find(frameworkName);
  if (found == frameworkPaths().end()) return std::nullopt;
  return found->second;
}

PlatformInfo defaultPlatform(const std::string& root) {
  PlatformInfo p;
  p.frameworks = {"CoreSimulator", "AccessibilityPlatformTranslation", "SimulatorKit"};
  // The developer directory lies inside the root, so the paths derived from it, such as the device
  // type bundles, do too.
  p.developerDirectory = root + developerDirectoryPath;
  const std::string type = "com.apple.CoreSimulator.SimDeviceType.";
  p.deviceTypes = {
      {type + "iPhone-15", "iPhone 15", 1, 1179, 2556, 3, "single", {}},
      {type + "iPhone-15-Pro", "iPhone 15 Pro", 1, 1179, 2556, 3, "single", {}},
      {type + "iPad-Pro-12-9-inch-6th-generation",
       "iPad Pro (12.9-inch) (6th generation)",
       2,
       2048,
       2732,
       2,
       "tv-out",
       {}},
      {type + "Apple-TV-4K-3rd-generation-4K", "Apple TV 4K (3rd generation)", 3, 3840, 2160, 1, "single", {}},
      {type + "Apple-Watch-Series-9-45mm", "Apple Watch Series 9 (45mm)", 4, 396, 484, 2, "single", {}},
  };
  // Derived from the display name, not the identifier: "iPhone 15" gives a directory "iPhone
  // 15.simdevicetype".
  for (auto& t : p.deviceTypes)
    t.bundlePath = p.developerDirectory +
                   "/Platforms/iPhoneOS.platform/Library/Developer/CoreSimulator/Profiles/DeviceTypes/" + t.name +
                   ".simdevicetype";
  const std::string runtime = "com.apple.CoreSimulator.SimRuntime.";
  std::vector<std::string> phones{type + "iPhone-15", type + "iPhone-15-Pro",
                                  type + "iPad-Pro-12-9-inch-6th-generation"};
  // The supported types repeat identifiers from the device type list above, so renaming one there
  // means renaming it here.
  p.runtimes = {
      {runtime + "iOS-17-2", "iOS 17.2", "17.2", "21C62", true, phones},
      {runtime + "iOS-17-5", "iOS 17.5", "17.5", "21F79", true, phones},
      {runtime + "tvOS-17-2", "tvOS 17.2", "17.2", "21K364", true, {type + "Apple-TV-4K-3rd-generation-4K"}},
      {runtime + "watchOS-10-2", "watchOS 10.2", "10.2", "21S364", true, {type + "Apple-Watch-Series-9-45mm"}},
  };
  p.displayProfiles = {
      {"single", {{"Main", 0, 0, 0, true, true}}},
      {"dual", {{"Main", 0, 0, 0, true, true}, {"Secondary", 0, 0, 0, true, false}}},
      {"tv-out", {{"Main", 0, 0, 0, true, true}, {"TV Out", 1920, 1080, 1, false, false}}},
      {"legacy", {}},
  };
  return p;
}

bool World::initialized() const {
  // With the error_code overload a failed check does not throw; it counts as not initialized.
  std::error_code error;
  return fs::exists(platformFile(), error);
}

void World::init(bool overwrite) const {
  // Checked before anything is created, so a refused root leaves no files behind.
  if (auto refusal = rootRefusal(root_)) throw std::runtime_error(*refusal);
  fs::create_directories(root_);
  if (overwrite || !initialized()) writePlatform(defaultPlatform(root_));
  // Read back from disk, since without `overwrite` an existing file is kept and may differ from
  // the defaults. The directories below follow what that file says.
  auto info = platform();
  for (const auto& name : info.frameworks) {
    // A framework name without a known path is skipped silently.
    if (auto path = frameworkPlatformPath(name)) fs::create_directories(hostPath(*path));
  }
  fs::create_directories(info.developerDirectory + "/Applications/Simulator.app");
  for (const auto& type : info.deviceTypes)
    if (type.bundlePath) fs::create_directories(*type.bundlePath);
  fs::create_directories(fs::path(xcodeSelectLink()).parent_path());
  std::error_code error;
  // The link must go first, because creating a symlink over an existing name fails. This removes
  // the link and not its target, and lets a second init point it at a changed developer directory.
  // If the removal fails, the creation on the next line throws.
  fs::remove(xcodeSelectLink(), error);
  fs::create_directory_symlink(info.developerDirectory, xcodeSelectLink());
  fs::create_directories(devicesDirectory());
  for (const auto& runtime : info.runtimes) {
    fs::create_directories(runtimeRoot(runtime.identifier));
    // The list ends with a null pointer. Tools are rewritten on each init, so a new
    // SIMPLAT_RUNTIME_TOOL value takes effect in existing runtime roots as well.
    for (auto tool = runtimeToolPaths(); *tool; ++tool) {
      writeStandInExecutable(runtimeRoot(runtime.identifier) + "/" + *tool, runtimeToolProgram());
    }
  }
}

// Throws both for a missing file and for one with bad JSON or missing required keys, with
// different texts; callers that can do without a platform must catch this.
PlatformInfo World::platform() const {
  auto text = readFile(platformFile());
  if (!text) throw std::runtime_error("No simulated platform at " + root_ + " (run simplatctl init)");
  try {
    return fromJson(nlohmann::json::parse(*text));
  } catch (const nlohmann::json::exception& e) {
    throw std::runtime_error("Malformed " + platformFile() + ": " + e.what());
  }
}

// Replaces the whole file and takes no lock itself. A caller that reads, changes and writes back
// has to hold platform.lock around all three steps, as openApplicationAtURL does.
void World::writePlatform(const PlatformInfo& info) const {
  writeAtomically(platformFile(), toJson(info).dump(2) + "\n");
}

WorldFaults World::faults() const {
  WorldFaults faults;
  auto text = readFile(faultsFile());
  if (!text) return faults;
  // Parsing with exceptions off yields a discarded value for bad text, which is not an object. A
  // missing or broken faults file therefore means no faults, unlike a broken platform file.
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (!j.is_object()) return faults;
  faults.missingFrameworks = stringSet(j, "missing_frameworks");
  faults.missingClasses = stringSet(j, "missing_classes");
  faults.missingSelectors = stringSet(j, "missing_selectors");
  faults.missingSymbols = stringSet(j, "missing_symbols");
  return faults;
}

void World::writeFaults(const WorldFaults& faults) const {
  ordered_json j{{"missing_frameworks", faults.missingFrameworks},
                 {"missing_classes", faults.missingClasses},
                 {"missing_selectors", faults.missingSelectors},
                 {"missing_symbols", faults.missingSymbols}};
  writeAtomically(faultsFile(), j.dump(2) + "\n");
}

namespace {

/// The start time of process `pid` (clock ticks since boot), which tells it
/// from a later process given the same pid; nothing when it has ended.
std::optional<std::string> processStart(int pid) {
  auto stat = QZControlCore::readProcStat(pid);
  auto start = stat ? stat->unsignedField(22) : std::nullopt;
  if (!start) return std::nullopt;
  // Kept as text, the form in which the owner file stores it, so openOwner can compare the two
  // strings directly.
  return std::to_string(*start);
}

}  // namespace

// The start time is read before the write, so a pid that has already ended throws and leaves an
// earlier owner file untouched.
void World::setOwner(int pid) const {
  auto start = processStart(pid);
  if (!start) throw std::runtime_error("No process " + std::to_string(pid) + " to own the world");
  writeAtomically(ownerFile(), ordered_json{{"pid", pid}, {"start", *start}}.dump() + "\n");
}

// Has three outcomes: nothing when there is no owner file, an open pidfd that the caller must
// close, or an exception. A damaged file throws instead of passing for an unowned world, and each
// message about the file or an ended owner says how to remove it.
std::optional<int> World::openOwner() const {
  const auto path = ownerFile();
  const std::string remedy = "; remove " + path + " to boot devices in a world nobody owns";
  bool missing = false;
  std::string unusable;
  auto text = readWorldFile(path, maximumOwnerFileBytes, missing, unusable);
  if (missing) return std::nullopt;
  if (!text) throw std::runtime_error("the world's owner file " + path + " " + unusable + remedy);
  auto j = nlohmann::json::parse(*text, nullptr, false);
  auto malformed = [&](const std::string& what) {
    return std::runtime_error("the world's owner file " + path + " " + what +
                              " (it holds {\"pid\":N,\"start\":\"…\"}, the owner's pid and start time)" + remedy);
  };
  if (j.is_discarded()) throw malformed("is not JSON");
  if (!j.is_object()) throw malformed("is not a JSON object");
  if (!j.contains("pid") || !j["pid"].is_number_integer()) throw malformed("has no integer \"pid\"");
  if (!j.contains("start") || !j["start"].is_string()) throw malformed("has no text \"start\"");
  const auto& named = j["pid"];
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each is
  // compared in its own type. Converting to int first could let 4294967297 wrap to 1 and name a
  // wrong process. Zero passes the unsigned branch and is caught by the next test.
  bool inRange = named.is_number_unsigned() ? named.get<std::uint64_t>() <= std::uint64_t(INT_MAX)
                                            : named.get<std::int64_t>() > 0 && named.get<std::int64_t>() <= INT_MAX;
  if (!inRange || named.get<std::int64_t>() == 0) throw malformed("names no process (pid " + named.dump() + ")");
  int pid = named.get<int>();
  auto ended = [&](const std::string& how) {
    return std::runtime_error("the world's owner, pid " + std::to_string(pid) + ", has ended" + how + " (" + path +
                              "): the devices of its world end with it" + remedy);
  };
  int owner = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (owner < 0) {
    // ESRCH means that no such process exists, so the owner has ended; any other error says
    // nothing about the owner and is reported as a failure to watch it.
    if (errno == ESRCH) throw ended("");
    throw std::runtime_error("the world's owner, pid " + std::to_string(pid) + " (" + path +
                             "), cannot be watched: " + std::strerror(errno));
  }
  // Opened, the pidfd holds whichever process had the pid: the owner only
  // when it started when the owner did.
  auto start = processStart(pid);
  // The order matters. A match shows the owner still had the pid after the open, so the pidfd is
  // the owner's; with the start time read first, the owner could end and its pid be reused before
  // the open. An empty start, from a process that ended meanwhile, also compares unequal.
  if (start != j["start"].get<std::string>()) {
    ::close(owner);
    // The text depends on whether the pid is in use: a start time that differs belongs to a later
    // process, none at all means the pid is free.
    throw ended(start ? "; pid " + std::to_string(pid) + " is now another process" : "");
  }
  return owner;
}

}  // namespace simplat
