// What a simulator is and what can be made: the device type and runtime of
// one simulator (SimulatorConfiguration), creation requests with their
// selectors, and the runtime index that resolves a request against the
// platform's device types and runtimes (newest fitting runtime wins).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "QZControlCore/target/OSVersion.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace simplat {
class SimDevice;
class SimDeviceType;
class SimRuntime;
}  // namespace simplat

namespace QZSimulatorControl {

struct SimulatorConfiguration {
  QZControlCore::DeviceType device;
  QZControlCore::OSVersion os;
  std::optional<std::string> deviceTypeIdentifier;
  std::optional<std::string> runtimeIdentifier;
  std::optional<std::string> runtimeBuildVersion;

  SimulatorConfiguration(QZControlCore::DeviceType device, QZControlCore::OSVersion os,
                         std::optional<std::string> deviceTypeIdentifier = std::nullopt,
                         std::optional<std::string> runtimeIdentifier = std::nullopt,
                         std::optional<std::string> runtimeBuildVersion = std::nullopt);
  static SimulatorConfiguration of(const simplat::SimDeviceType* deviceType, const simplat::SimRuntime* runtime);
  static SimulatorConfiguration of(const simplat::SimDevice& device);

  bool operator==(const SimulatorConfiguration& other) const;
  std::size_t hash() const;
  /// "Device '<model>' | OS Version '<name>'".
  std::string description() const;
};

struct SimulatorSelector {
  enum class Kind { identifier, name };
  Kind kind;
  std::string value;
  static SimulatorSelector identifier(std::string v) { return {Kind::identifier, std::move(v)}; }
  static SimulatorSelector name(std::string v) { return {Kind::name, std::move(v)}; }
  bool operator==(const SimulatorSelector&) const = default;
  std::string description() const;
};

struct SimulatorCreationRequest {
  SimulatorSelector device;
  std::optional<SimulatorSelector> runtime;
  bool operator==(const SimulatorCreationRequest&) const = default;
  /// "Device <selector> | Runtime <selector or any>".
  std::string description() const;
};

class SimulatorConfigurationError : public SimulatorControlError {
 public:
  enum class Kind { noMatchingRuntime, noMatchingDeviceType, ambiguousDeviceType };
  static SimulatorConfigurationError noMatchingRuntime(const std::string& available);
  static SimulatorConfigurationError noMatchingDeviceType(const std::string& available);
  static SimulatorConfigurationError ambiguousDeviceType(const std::string& matches);
  Kind kind() const { return kind_; }

 private:
  SimulatorConfigurationError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

struct SimulatorRuntimeIndex {
  struct Device {
    std::string identifier, name;
    bool operator==(const Device&) const = default;
    std::string description() const;
  };
  struct Runtime {
    std::string identifier, name, version, build;
    bool available = false;
    std::set<std::string> supportedDevices;
    bool operator==(const Runtime&) const = default;
    std::string description() const;
  };
  struct Match {
    std::size_t device, runtime;
    bool operator==(const Match&) const = default;
  };

  std::vector<Device> devices;
  std::vector<Runtime> runtimes;

  Match resolve(const SimulatorCreationRequest& request) const;
  std::vector<Match> availablePairs() const;
  /// The older of two runtimes precedes: version, then build (digit runs
  /// numerically), then identifier.
  static bool precedes(const Runtime& a, const Runtime& b);
};

class CoreSimulatorRuntimeIndex {
 public:
  CoreSimulatorRuntimeIndex(const std::vector<std::shared_ptr<simplat::SimDeviceType>>& deviceTypes,
                            const std::vector<std::shared_ptr<simplat::SimRuntime>>& runtimes);
  const std::vector<std::shared_ptr<simplat::SimDeviceType>>& deviceTypes() const { return deviceTypes_; }
  const std::vector<std::shared_ptr<simplat::SimRuntime>>& runtimes() const { return runtimes_; }
  const SimulatorRuntimeIndex& index() const { return index_; }

 private:
  std::vector<std::shared_ptr<simplat::SimDeviceType>> deviceTypes_;
  std::vector<std::shared_ptr<simplat::SimRuntime>> runtimes_;
  SimulatorRuntimeIndex index_;
};

/// Compares two texts with runs of digits read as numbers ("9A1" < "10A1").
int compareNumerically(const std::string& a, const std::string& b);

}  // namespace QZSimulatorControl
