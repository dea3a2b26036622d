// A simulator's application commands: installed applications and their
// records (from CoreSimulator), running applications and their pids (from
// the simulator's launchd through launchctl), termination, install and
// uninstall (SimulatorApplicationInstall.cpp) and launch
// (SimulatorApplicationLaunch.cpp). Holds only its simulator.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "QZControlCore/target/TargetCommands.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationErrors.hpp"

namespace simplat {
struct PlatformError;
}

namespace QZSimulatorControl {

class Simulator;

class SimulatorApplicationCommands final : public QZControlCore::ApplicationCommands {
 public:
  explicit SimulatorApplicationCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  QZControlCore::InstalledApplication install(const std::string& path) override;
  void uninstall(const std::string& bundleID) override;
  void kill(const std::string& bundleID) override;
  std::vector<QZControlCore::InstalledApplication> installed() override;
  QZControlCore::InstalledApplication installed(const std::string& bundleID) override;
  std::map<std::string, std::int32_t> running() override;
  /// -1 for a job that launchd lists without a process.
  std::int32_t processID(const std::string& bundleID) override;
  std::shared_ptr<QZControlCore::LaunchedApplication> launch(
      const QZControlCore::ApplicationLaunchConfiguration& configuration) override;

  static QZControlCore::InstalledApplication installedApplication(const std::map<std::string, std::any>& info);
  /// A path relative to `directory` that leads to the absolute `path`;
  /// relative paths and nothing are returned unchanged.
  static std::optional<std::string> translateAbsolutePath(const std::optional<std::string>& path,
                                                          const std::string& directory);
  static std::map<std::string, std::any> simDeviceLaunchOptions(
      const QZControlCore::ApplicationLaunchConfiguration& configuration, const std::optional<std::string>& stdOutPath,
      const std::optional<std::string>& stdErrPath);

 private:
  QZControlCore::InstalledApplication fetchInstalledApplication(const std::string& bundleID) const;
  void confirmApplicationInstallTargetIsReady() const;
  QZControlCore::BundleDescriptor confirmCompatibilityOfApplication(const std::string& path) const;
  void confirmApplicationInstallPreconditions(const std::string& bundleID);
  void confirmApplicationLaunchState(const std::string& bundleID, QZControlCore::ApplicationLaunchMode mode,
                                     bool waitForDebugger);
  std::int32_t launchProcess(const QZControlCore::ApplicationLaunchConfiguration& configuration,
                             const std::optional<std::string>& stdOutPath,
                             const std::optional<std::string>& stdErrPath);

  std::shared_ptr<Simulator> simulator_;
};

/// A CoreSimulator error as thrown by this module, or a generic one.
[[noreturn]] void throwPlatformError(const std::shared_ptr<simplat::PlatformError>& error);
/// "Error Domain=<domain> Code=<code> "<description>"".
std::string platformErrorText(const std::exception& error);

}  // namespace QZSimulatorControl
