// The host's workspace as the simulated platform offers it: the running
// applications (platform.json "running_apps"), activating one, and opening
// an application bundle, which adds it to the running applications.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/CoreSimulator.hpp"

namespace simplat {

class RunningApplication {
 public:
  explicit RunningApplication(RunningAppInfo info) : info_(std::move(info)) {}
  const std::optional<std::string>& bundleIdentifier() const { return info_.bundleIdentifier; }
  const std::string& description() const { return info_.description; }
  bool activateWithOptions(std::uint64_t options) const;

 private:
  RunningAppInfo info_;
};

struct WorkspaceOpenConfiguration {
  bool activates = false;
};

namespace Workspace {
std::vector<RunningApplication> runningApplications();
/// Completes (on another thread) with nothing, or the error of a missing bundle.
void openApplicationAtURL(const std::string& path, WorkspaceOpenConfiguration configuration,
                          std::function<void(ErrorPtr)> completion);
}  // namespace Workspace

}  // namespace simplat
