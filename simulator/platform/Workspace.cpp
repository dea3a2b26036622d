/*
 * Lists and extends the running applications stored in the platform file, which is read anew on
 * each call.
 */
#include "platform/Workspace.hpp"

#include <filesystem>
#include <thread>

#include "platform/Files.hpp"

namespace simplat {

bool RunningApplication::activateWithOptions(std::uint64_t) const { return info_.activates; }

namespace Workspace {

// A world that cannot be read yields an empty list, not an exception.
std::vector<RunningApplication> runningApplications() {
  std::vector<RunningApplication> apps;
  try {
    for (auto& info : World::current().platform().runningApps) apps.emplace_back(info);
  } catch (const std::exception&) {}
  return apps;
}

void openApplicationAtURL(const std::string& path, WorkspaceOpenConfiguration,
                          std::function<void(ErrorPtr)> completion) {
  // Captured by copy, since the detached thread can outlive the call.
  std::thread([path, completion] {
    std::error_code error;
    if (!std::filesystem::is_directory(path, error)) {
      completion(std::make_shared<PlatformError>(
          PlatformError{"NSCocoaErrorDomain", 4, "The application at " + path + " could not be found"}));
      return;
    }
    auto world = World::current();
    // Held across read and write so that two opens do not lose an entry; the successful completion
    // also runs under it.
    FileLock lock(world.root() + "/platform.lock");
    auto info = world.platform();
    info.runningApps.push_back(
        {std::string("com.apple.iphonesimulator"), "<RunningApplication: Simulator " + path + ">", true});
    world.writePlatform(info);
    completion(nullptr);
  }).detach();
}

}  // namespace Workspace

}  // namespace simplat
