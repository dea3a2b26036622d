// Where the guest comes from and where it serves: the guest executable of a
// simulator, its staging as a minimal application bundle under a bundle
// identity, the one-shot launcher, and the private directory that holds the
// sockets of serving guests.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/process/SimulatorRuntimeToolCommands.hpp"

namespace QZSimulatorServices {

using QZSimulatorControl::InSimulatorToolOutput;
using QZSimulatorControl::SimulatorRuntimeToolCommands;

/// The guest executable for the simulator's product family, when the
/// resources hold it.
std::optional<std::string> venmoorPath(const QZSimulatorControl::Simulator& simulator);
/// "Venmoor-iOS", "Venmoor-tvOS" or "Venmoor-watchOS".
std::string venmoorFileName(QZControlCore::ProductFamily family);

namespace VenmoorStaging {
/// The text when it is usable as a bundle identity and a directory name:
/// ASCII letters, digits, "." and "-" only, and neither "." nor "..".
std::optional<std::string> bundleIdentity(const std::string& text);
/// Links (else copies) the guest into <staging>/<identity>/ beside an
/// Info.plist naming the identity; the staged executable's path.
std::string stagedExecutablePath(const std::string& bundledGuestPath, const std::string& bundleIdentity,
                                 const std::filesystem::path& stagingDirectory);
}  // namespace VenmoorStaging

namespace VenmoorSocket {
/// "<base>/zdx-vmr-v6", where base is $XDG_RUNTIME_DIR, else $TMPDIR, else
/// "/tmp"; fixed at first use.
const std::string& directory();
/// Creates the directory and makes sure it is private to this user (owned by
/// the user, mode 0700, not a link) before anything is served or adopted
/// there. Throws the IPC layer's errors.
void prepare(const std::string& directory);
/// "<directory>/<UDID without '-', upper case>.sock"
std::string sharedPath(const std::string& directory, const std::string& udid);
/// "<directory>/<fresh UUID>.sock"
std::string privatePath(const std::string& directory);
}  // namespace VenmoorSocket

/// Runs the guest once with its arguments and returns what it printed.
class BridgeGuestLauncher {
 public:
  virtual ~BridgeGuestLauncher() = default;
  virtual InSimulatorToolOutput launch(const std::vector<std::string>& arguments) = 0;
};

/// The launcher inside a simulator, staged under a bundle identity when one
/// is given, else from the resources.
class SimulatorBridgeGuestLauncher final : public BridgeGuestLauncher {
 public:
  SimulatorBridgeGuestLauncher(std::shared_ptr<QZSimulatorControl::Simulator> simulator,
                               std::optional<std::string> bundleIdentity)
      : simulator_(std::move(simulator)), bundleIdentity_(std::move(bundleIdentity)) {}
  InSimulatorToolOutput launch(const std::vector<std::string>& arguments) override;

 private:
  std::shared_ptr<QZSimulatorControl::Simulator> simulator_;
  std::optional<std::string> bundleIdentity_;
};

}  // namespace QZSimulatorServices
