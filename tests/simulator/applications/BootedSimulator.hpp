// One booted simulator in the test binary's simulated world, shared by the
// tests of the binary (booting takes a moment), and the Counter fixture app.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "QZControlCore/TestSupport.hpp"
#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZControlCore/target/TargetCommands.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"
#include "QZSimulatorControl/access/SimulatorServiceContext.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorLifecycleCommands.hpp"
#include "QZSimulatorControl/set/SimulatorSet.hpp"
#include "platform/Files.hpp"
#include "platform/StandIn.hpp"

namespace QZSimulatorControl::testing {

// One logger for the whole binary, handed to the bootstrap below, so tests can look for what the
// simulator logged. Its lines pile up across tests: a check for a text may match an earlier test's
// line unless it holds something unique, such as a pid.
inline std::shared_ptr<QZControlCore::RecordingLogger>& sharedLogger() {
  static auto logger = std::make_shared<QZControlCore::RecordingLogger>();
  return logger;
}

/// The stand-in guest (fake-venmoor) as the bundled Venmoor-iOS.
inline void useStandInGuest() {
  auto resources = SimulatedWorld::root() + "/Resources";
  std::filesystem::create_directories(resources);
  std::filesystem::copy_file(FAKE_VENMOOR_PATH, resources + "/Venmoor-iOS",
                             std::filesystem::copy_options::overwrite_existing);
  // This setting is global to the process, so it applies to whatever looks up bundled resources
  // afterwards.
  QZControlCore::BundledResources::setHostDirectoryPath(resources);
}

/// Made and booted on first use, with the stand-in guest.
inline std::shared_ptr<Simulator> bootedSimulator() {
  // The initialiser runs once, even with several threads calling. If it throws, the static stays
  // unset and the next call tries again. The guest is staged before the device is made and booted.
  static std::shared_ptr<Simulator> simulator = [] {
    useStandInGuest();
    // Static so that it outlives this lambda and stays alive along with the simulator made from
    // it.
    static SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, sharedLogger())};
    auto made = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
    made->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
    return made;
  }();
  return simulator;
}

// Also the default of makeCounterApp, which bootWithCounter relies on: it installs with the
// default and launches by this name.
inline constexpr const char* counterBundleID = "com.zembra.Counter";

/// <directory>/Counter.app: an Info.plist and a stand-in executable that
/// runs fake-app.
inline std::string makeCounterApp(const std::filesystem::path& directory,
                                  const std::string& bundleID = counterBundleID) {
  // The folder name doesn't depend on the bundle ID, so a second call with the same directory
  // overwrites the first app.
  auto app = directory / "Counter.app";
  std::filesystem::create_directories(app);
  // The bundle ID is inserted as it stands, so it must not contain characters that XML reserves.
  simplat::writeAtomically((app / "Info.plist").string(), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
<key>CFBundleIdentifier</key><string>)" + bundleID + R"(</string>
<key>CFBundleName</key><string>Counter</string>
<key>CFBundleExecutable</key><string>Counter</string>
</dict></plist>
)");
  // The file name has to match CFBundleExecutable above.
  simplat::writeStandInExecutable((app / "Counter").string(), FAKE_APP_PATH);
  return app.string();
}

/// Boots `simulator`, installs the Counter app and launches it.
inline std::shared_ptr<QZControlCore::LaunchedApplication> bootWithCounter(
    const std::shared_ptr<Simulator>& simulator) {
  simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
  auto apps = simulator->application();
  // A folder named after the device keeps the fixtures of several simulators apart.
  apps->install(makeCounterApp(SimulatedWorld::root() + "/" + simulator->udid()));
  return apps->launch({counterBundleID,
                       "Counter",
                       {},
                       {},
                       false,
                       QZControlCore::ApplicationOutput::nullDevice(),
                       QZControlCore::ApplicationOutput::nullDevice(),
                       QZControlCore::ApplicationLaunchMode::failIfRunning});
}

}  // namespace QZSimulatorControl::testing
