// A simulated platform whose bundled resources hold a guest program (the
// real Venmoor or the stand-in) under the name plaxon-sim stages, and whose
// runtime directory is private to the test binary.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"
#include "QZSimulatorControl/SimulatedWorld.hpp"

namespace QZSimulatorControl {

class GuestWorld : public SimulatedWorld {
 public:
  /// `guest` is a program in the build's bin directory.
  explicit GuestWorld(std::string guest) : guest_(std::move(guest)) {}

  void SetUp() override {
    SimulatedWorld::SetUp();
    auto run = root() + "/run";
    std::filesystem::create_directory(run);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    auto resources = root() + "/Resources";
    std::filesystem::create_directory(resources);
    std::filesystem::copy_file(std::string(PLAXON_BINARY_DIR) + "/bin/" + guest_, resources + "/Venmoor-iOS");
    QZControlCore::BundledResources::setHostDirectoryPath(resources);
  }

 private:
  std::string guest_;
};

}  // namespace QZSimulatorControl
