/*
 * Describes simulators by device type and runtime, and picks the pair that fits a creation
 * request. Configurations are built from CoreSimulator objects and compared by identifier where
 * there is one, by name otherwise. CoreSimulatorRuntimeIndex copies the platform's objects into
 * plain records, on which resolve and availablePairs work without calling the platform again.
 * Their results are positions in the record lists, which the constructor keeps in step with its
 * lists of platform objects.
 */
#include "QZSimulatorControl/configuration/SimulatorConfiguration.hpp"

#include <cctype>
#include <functional>

#include "QZControlCore/runtime/CollectionInformation.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using QZControlCore::ProductFamily;

namespace {

ProductFamily familyOf(std::uint64_t productFamilyID) {
  switch (productFamilyID) {
    case 1:
      return ProductFamily::iPhone;
    case 2:
      return ProductFamily::iPad;
    case 3:
      return ProductFamily::appleTV;
    case 4:
      return ProductFamily::appleWatch;
    case 5:
      return ProductFamily::mac;
    default:
      return ProductFamily::unknown;
  }
}

// Shifts of the running seed enter the mix, so the order of the calls matters and must be the same
// for equal configurations.
void combine(std::size_t& seed, std::size_t value) {
  seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace

SimulatorConfiguration::SimulatorConfiguration(QZControlCore::DeviceType device, QZControlCore::OSVersion os,
                                               std::optional<std::string> deviceTypeIdentifier,
                                               std::optional<std::string> runtimeIdentifier,
                                               std::optional<std::string> runtimeBuildVersion)
    : device(std::move(device)),
      os(std::move(os)),
      deviceTypeIdentifier(std::move(deviceTypeIdentifier)),
      runtimeIdentifier(std::move(runtimeIdentifier)),
      runtimeBuildVersion(std::move(runtimeBuildVersion)) {}

// Either pointer may be null. Missing names become "unknown" and a missing version an empty
// string, but missing identifiers stay empty so that comparison can tell them apart and fall back
// to names.
SimulatorConfiguration SimulatorConfiguration::of(const simplat::SimDeviceType* type,
                                                  const simplat::SimRuntime* runtime) {
  QZControlCore::DeviceType device{{type && type->name() ? *type->name() : "unknown"},
                                   type ? familyOf(type->productFamilyID()) : ProductFamily::unknown};
  QZControlCore::OSVersion os(
      {runtime && runtime->name() ? *runtime->name() : "unknown"},
      std::optional<std::string>(runtime && runtime->versionString() ? *runtime->versionString() : ""));
  return SimulatorConfiguration(device, os, type ? type->identifier() : std::nullopt,
                                runtime ? runtime->identifier() : std::nullopt,
                                runtime ? runtime->buildVersionString() : std::nullopt);
}

SimulatorConfiguration SimulatorConfiguration::of(const simplat::SimDevice& device) {
  // The local owners keep both objects alive while the raw pointers are in use.
  auto type = device.deviceType();
  auto runtime = device.runtime();
  return of(type.get(), runtime.get());
}

// The device counts by type identifier, or by model name without one. Runtimes match by identifier
// when both sides have it, by name and version when neither has, and not at all when just one has.
// The display name is therefore ignored between configurations that carry identifiers.
bool SimulatorConfiguration::operator==(const SimulatorConfiguration& other) const {
  auto key = [](const SimulatorConfiguration& c) { return c.deviceTypeIdentifier.value_or(c.device.model.rawValue); };
  if (key(*this) != key(other)) return false;
  if (runtimeIdentifier.has_value() != other.runtimeIdentifier.has_value()) return false;
  if (runtimeIdentifier) {
    if (*runtimeIdentifier != *other.runtimeIdentifier) return false;
  } else if (os.name().rawValue != other.os.name().rawValue || os.versionString() != other.os.versionString()) {
    return false;
  }
  // Two absent builds are equal; an absent one differs from any present one, even an empty string.
  return runtimeBuildVersion == other.runtimeBuildVersion;
}

// Reads the same fields with the same fallbacks as operator==, so equal configurations hash alike.
// A change to one must be made in the other.
std::size_t SimulatorConfiguration::hash() const {
  std::hash<std::string> text;
  std::size_t seed = text(deviceTypeIdentifier.value_or(device.model.rawValue));
  if (runtimeIdentifier) {
    // The tag, 0 here and 1 below, separates a runtime known by identifier from one known by name
    // and version.
    combine(seed, 0);
    combine(seed, text(*runtimeIdentifier));
  } else {
    combine(seed, 1);
    combine(seed, text(os.name().rawValue));
    combine(seed, text(os.versionString()));
  }
  // Adding 1 keeps a build whose text hashes to 0 apart from an absent build.
  combine(seed, runtimeBuildVersion ? text(*runtimeBuildVersion) + 1 : 0);
  return seed;
}

std::string SimulatorConfiguration::description() const {
  return "Device '" + device.model.rawValue + "' | OS Version '" + os.name().rawValue + "'";
}

std::string SimulatorSelector::description() const {
  return (kind == Kind::identifier ? "identifier '" : "name '") + value + "'";
}

std::string SimulatorCreationRequest::description() const {
  return "Device " + device.description() + " | Runtime " + (runtime ? runtime->description() : std::string("any"));
}

SimulatorConfigurationError SimulatorConfigurationError::noMatchingRuntime(const std::string& available) {
  return {Kind::noMatchingRuntime, "Could not obtain matching SimRuntime, no matches. Available Runtimes " + available};
}
SimulatorConfigurationError SimulatorConfigurationError::noMatchingDeviceType(const std::string& available) {
  return {Kind::noMatchingDeviceType,
          "Could not obtain matching DeviceTypes, no matches. Available Device Types " + available};
}
SimulatorConfigurationError SimulatorConfigurationError::ambiguousDeviceType(const std::string& matches) {
  return {Kind::ambiguousDeviceType, "Matching Device Types is ambiguous: " + matches};
}

std::string SimulatorRuntimeIndex::Device::description() const {
  return "Device(identifier: " + identifier + ", name: " + name + ")";
}

std::string SimulatorRuntimeIndex::Runtime::description() const {
  return "Runtime(identifier: " + identifier + ", name: " + name + ", version: " + version + ", build: " + build +
         ", available: " + (available ? "true" : "false") + ")";
}

// Compares digit runs by value and other characters one by one, returning -1, 0 or 1. "22A99"
// comes before "22A100": "22" and "A" tie, then 99 has fewer digits than 100. Runs stay strings,
// so long ones cannot overflow.
int compareNumerically(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      auto si = i, sj = j;
      while (i < a.size() && std::isdigit(static_cast<unsigned char>(a[i]))) ++i;
      while (j < b.size() && std::isdigit(static_cast<unsigned char>(b[j]))) ++j;
      auto x = a.substr(si, i - si), y = b.substr(sj, j - sj);
      // Leading zeros do not count, so "007" equals "7". For a run of zeros find_first_not_of
      // returns npos, which min cuts to the length, leaving an empty string; "0" and "00" are thus
      // equal.
      x.erase(0, std::min(x.find_first_not_of('0'), x.size()));
      y.erase(0, std::min(y.find_first_not_of('0'), y.size()));
      // Without leading zeros the longer number is the larger, and at equal length text order is
      // numeric order.
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (x != y) return x < y ? -1 : 1;
    } else {
      if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // At most one side has text left here; the one that ran out sorts first, as "22A" before "22A1".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

// Orders by version, then build, then identifier. The last step settles ties, so the choice
// between runtimes with distinct identifiers does not depend on their order in the list.
bool SimulatorRuntimeIndex::precedes(const Runtime& a, const Runtime& b) {
  auto va = QZControlCore::OSVersion::operatingSystemVersion(a.version);
  auto vb = QZControlCore::OSVersion::operatingSystemVersion(b.version);
  if (va != vb) return va < vb;
  if (int builds = compareNumerically(a.build, b.build); builds != 0) return builds < 0;
  return a.identifier < b.identifier;
}

// Settles the device first, which must match exactly one entry, then takes the latest runtime that
// is available, supports it and fits the request. With usable runtimes 17.0, 18.1 and 17.5 and
// none requested, the pick moves from 17.0 to 18.1 and stays there.
SimulatorRuntimeIndex::Match SimulatorRuntimeIndex::resolve(const SimulatorCreationRequest& request) const {
  auto selects = [](const SimulatorSelector& s, const std::string& identifier, const std::string& name) {
    return s.value == (s.kind == SimulatorSelector::Kind::identifier ? identifier : name);
  };
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (selects(request.device, devices[i].identifier, devices[i].name)) candidates.push_back(i);
  }
  if (candidates.empty()) {
    throw SimulatorConfigurationError::noMatchingDeviceType(
        QZControlCore::CollectionInformation::oneLineDescription(devices));
  }
  // A name can be shared by several device types; the error lists the matches rather than taking
  // the first.
  if (candidates.size() > 1) {
    std::vector<Device> matched;
    for (auto i : candidates) matched.push_back(devices[i]);
    throw SimulatorConfigurationError::ambiguousDeviceType(
        QZControlCore::CollectionInformation::oneLineDescription(matched));
  }
  const auto& device = devices[candidates.front()];
  std::optional<std::size_t> pick;
  for (std::size_t i = 0; i < runtimes.size(); ++i) {
    const auto& r = runtimes[i];
    // Applies to a runtime named in the request too: if it is unavailable or does not support the
    // device, the request fails instead of falling back to another runtime.
    if (!r.available || !r.supportedDevices.contains(device.identifier)) continue;
    if (request.runtime && !selects(*request.runtime, r.identifier, r.name)) continue;
    if (!pick || precedes(runtimes[*pick], r)) pick = i;
  }
  if (!pick) {
    // Lists every runtime, including unavailable ones, whose description shows why they were
    // passed over.
    throw SimulatorConfigurationError::noMatchingRuntime(
        QZControlCore::CollectionInformation::oneLineDescription(runtimes));
  }
  return {candidates.front(), *pick};
}

// Pairs come grouped by runtime, in list order, with the device position first in each pair. An
// unavailable runtime contributes none.
std::vector<SimulatorRuntimeIndex::Match> SimulatorRuntimeIndex::availablePairs() const {
  std::vector<Match> pairs;
  for (std::size_t r = 0; r < runtimes.size(); ++r) {
    if (!runtimes[r].available) continue;
    for (std::size_t d = 0; d < devices.size(); ++d) {
      if (runtimes[r].supportedDevices.contains(devices[d].identifier)) pairs.push_back({d, r});
    }
  }
  return pairs;
}

CoreSimulatorRuntimeIndex::CoreSimulatorRuntimeIndex(
    const std::vector<std::shared_ptr<simplat::SimDeviceType>>& deviceTypes,
    const std::vector<std::shared_ptr<simplat::SimRuntime>>& runtimes) {
  for (const auto& type : deviceTypes) {
    if (!type || !type->identifier()) continue;
    // Both lists grow together, and entries that are null or lack an identifier are left out of
    // both, so one position addresses the object and its record.
    deviceTypes_.push_back(type);
    index_.devices.push_back({*type->identifier(), type->name().value_or(*type->identifier())});
  }
  for (const auto& runtime : runtimes) {
    if (!runtime || !runtime->identifier()) continue;
    runtimes_.push_back(runtime);
    SimulatorRuntimeIndex::Runtime record{*runtime->identifier(),
                                          runtime->name().value_or(*runtime->identifier()),
                                          runtime->versionString().value_or(""),
                                          runtime->buildVersionString().value_or(""),
                                          runtime->available(),
                                          {}};
    // Needs the finished device list, so device types have to be read before runtimes. Skipped
    // device types are not asked about.
    for (const auto& type : deviceTypes_) {
      if (runtime->supportsDeviceType(*type)) record.supportedDevices.insert(*type->identifier());
    }
    index_.runtimes.push_back(std::move(record));
  }
}

}  // namespace QZSimulatorControl
