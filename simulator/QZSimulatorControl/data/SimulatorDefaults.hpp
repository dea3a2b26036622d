// Preferences (user defaults) inside one simulator, read and written with
// the runtime's own `defaults` program run in the device, and the location
// daemon's client list (Library/Caches/locationd/clients.plist in the data
// directory), amended or pruned with the same program while the daemon is
// stopped. Location edits of one device are serialised (an flock in the
// simulator's auxiliary directory, so other processes are ordered too), each
// stages its entries in a temporary list of its own that is removed
// afterwards, and a booted device's location daemon is always started again
// before an edit's failure is reported.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZControlCore/target/Target.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

class Simulator;

class SimulatorDefaultsError : public SimulatorControlError {
 public:
  enum class Kind {
    couldNotCreateDirectory,
    couldNotWritePlist,
    invalidState,
    commandFailed,
    noDataDirectory,
    defaultsUnavailable
  };
  static SimulatorDefaultsError couldNotCreateDirectory(const std::string& plist, const std::string& underlying);
  static SimulatorDefaultsError couldNotWritePlist(const std::string& plist);
  static SimulatorDefaultsError invalidState(QZControlCore::TargetState state, const std::string& action);
  static SimulatorDefaultsError commandFailed(const std::string& command, std::int32_t exitCode,
                                              const std::string& stderrText);
  static SimulatorDefaultsError noDataDirectory();
  /// The `defaults` program cannot be located; nothing was run.
  static SimulatorDefaultsError defaultsUnavailable(const std::string& text);
  Kind kind() const { return kind_; }

 private:
  SimulatorDefaultsError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorDefaults {
 public:
  explicit SimulatorDefaults(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  static constexpr const char* defaultDomain = "Apple Global Domain";
  static constexpr const char* defaultType = "string";
  static constexpr const char* locationClients = "Library/Caches/locationd/clients.plist";
  static constexpr const char* locationService = "locationd";

  /// `defaults write <domain> <name> -<type> <value>`; a non-zero exit is
  /// commandFailed.
  void setPreference(const std::string& name, const std::string& value,
                     const std::optional<std::string>& type = std::nullopt,
                     const std::optional<std::string>& domain = std::nullopt) const;
  /// What `defaults read <domain> <name>` printed, without newlines at its
  /// ends; a non-zero exit is logged, not an error (empty for an unset one).
  std::string currentPreference(const std::string& name, const std::string& domain) const;
  std::string currentPreference(const std::string& name) const { return currentPreference(name, defaultDomain); }
  /// Authorises the bundles for location services (booted or shut down only).
  void approveLocationServices(const std::vector<std::string>& bundleIDs) const;
  /// Deletes the bundles' entries (booted or shut down only).
  void revokeLocationServices(const std::vector<std::string>& bundleIDs) const;

 private:
  struct Command {
    std::vector<std::string> arguments;
    bool acceptsAnyExitCode;
  };
  std::string run(const Command& command) const;
  std::string defaultsBinary() const;
  /// Checks the state and the data directory, then runs `edit` on the
  /// client list while the location daemon of a booted device is stopped.
  void editLocationClients(const std::string& action, const std::function<void(const std::string&)>& edit) const;
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
