// Loading CoreSimulator and opening the device set: the process-wide service
// context (made once, under a lock, for the selected developer directory),
// the device set a configuration names, and the bootstrap that builds the
// SimulatorSet the rest of the system works with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorControl/access/SimulatorControlConfiguration.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace simplat {
class SimServiceContext;
class SimDeviceSet;
class SimDeviceType;
class SimRuntime;
}  // namespace simplat

namespace QZSimulatorControl {

class SimulatorSet;

class SimulatorServiceContextError : public SimulatorControlError {
 public:
  enum class Kind {
    serviceContextUnavailable,
    defaultDeviceSetUnavailable,
    deviceSetUnavailable,
    deviceSetDirectoryCreationFailed,
    deviceSetPathResolutionFailed,
    serviceContextClassUnavailable,
    noFullXcodeSelected
  };
  static SimulatorServiceContextError serviceContextUnavailable(const std::string& developerDirectory,
                                                                const std::optional<std::string>& reason);
  static SimulatorServiceContextError defaultDeviceSetUnavailable(const std::optional<std::string>& reason);
  static SimulatorServiceContextError deviceSetUnavailable(const std::string& configuration,
                                                           const std::optional<std::string>& reason);
  static SimulatorServiceContextError deviceSetDirectoryCreationFailed(const std::string& path,
                                                                       const std::string& reason);
  static SimulatorServiceContextError deviceSetPathResolutionFailed(const std::string& path, const std::string& reason);
  static SimulatorServiceContextError serviceContextClassUnavailable();
  static SimulatorServiceContextError noFullXcodeSelected();
  Kind kind() const { return kind_; }

 private:
  SimulatorServiceContextError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorServiceContext {
 public:
  /// The shared context, made on first success; a failure leaves no trace.
  static std::shared_ptr<SimulatorServiceContext> sharedServiceContext();
  static std::shared_ptr<SimulatorServiceContext> sharedServiceContext(const QZControlCore::LoggerPtr& logger);

  explicit SimulatorServiceContext(std::shared_ptr<simplat::SimServiceContext> context)
      : context_(std::move(context)) {}

  std::shared_ptr<simplat::SimDeviceSet> createDeviceSet(const SimulatorControlConfiguration& configuration) const;
  std::vector<std::shared_ptr<simplat::SimDeviceType>> supportedDeviceTypes() const;
  std::vector<std::shared_ptr<simplat::SimRuntime>> supportedRuntimes() const;
  const std::shared_ptr<simplat::SimServiceContext>& context() const { return context_; }

  /// Creates the directory (with parents) and resolves it to its real path.
  static std::string fullyQualifiedDeviceSetPath(const std::string& path);

 private:
  std::shared_ptr<simplat::SimServiceContext> context_;
};

class SimulatorControlBootstrap {
 public:
  /// Loads CoreSimulator, takes the shared context and opens the set; the
  /// first failure is thrown.
  explicit SimulatorControlBootstrap(SimulatorControlConfiguration configuration);
  const SimulatorControlConfiguration& configuration() const { return configuration_; }
  const std::shared_ptr<SimulatorSet>& set() const { return set_; }

 private:
  SimulatorControlConfiguration configuration_;
  std::shared_ptr<SimulatorServiceContext> serviceContext_;
  std::shared_ptr<SimulatorSet> set_;
};

}  // namespace QZSimulatorControl
