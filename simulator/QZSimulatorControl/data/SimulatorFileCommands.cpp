/*
 * Opens areas of a simulator's files as containers and hands them to the caller's body. Single
 * directories are wrapped directly, while the per-app and per-group areas are first gathered by
 * withMapping into a map of identifier to host path. Each container is a local of the call that
 * made it, so body must finish with the reference before it returns.
 */
#include "QZSimulatorControl/data/SimulatorFileCommands.hpp"

#include <any>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

using namespace QZControlCore;
using FileContainer::ContainedRoot;

namespace {

void runOverRoot(ContainedFilePtr root, const FileCommands::Body& body) {
  ContainedRoot container(std::move(root), SerialQueue::make("com.zembra.qzcontrolcore.file_container"));
  body(container);
}

}  // namespace

void SimulatorFileCommands::withContainerApplication(const std::string& bundleID, const Body& body) {
  auto application = SimulatorApplicationCommands(simulator_).installed(bundleID);
  if (!application.dataContainer) throw SimulatorFileError::noDataContainer(application.description());
  runOverRoot(std::make_shared<HostFile>(*application.dataContainer), body);
}

void SimulatorFileCommands::withAuxiliary(const Body& body) {
  ContainedRoot container(simulator_->auxillaryDirectory());
  body(container);
}

void SimulatorFileCommands::withMapping(const std::string& infoKey, const Body& body) {
  simplat::ErrorPtr error;
  auto apps = simulator_->device()->installedAppsWithError(&error);
  // Only a missing result is an error; with no installed apps the mapping is empty and body still
  // runs.
  if (!apps) throwPlatformError(error);
  std::map<std::string, std::string> mapping;
  for (const auto& [bundleID, value] : *apps) {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so an app
    // with an unexpected or missing value is left out and the others still appear.
    auto info = std::any_cast<std::map<std::string, std::any>>(&value);
    if (!info) continue;
    auto found = info->find(infoKey);
    if (found == info->end()) continue;
    if (auto url = std::any_cast<simplat::FileURL>(&found->second)) {
      mapping[bundleID] = url->path;
    } else if (auto groups = std::any_cast<std::map<std::string, simplat::FileURL>>(&found->second)) {
      // Groups are keyed by their own identifier: two apps that both list group.x share one entry,
      // and the path seen last stays.
      for (const auto& [group, groupURL] : *groups) mapping[group] = groupURL.path;
    }
  }
  runOverRoot(std::make_shared<MappedHostFile>(std::move(mapping)), body);
}

void SimulatorFileCommands::withApplicationContainers(const Body& body) { withMapping("DataContainer", body); }

void SimulatorFileCommands::withGroupContainers(const Body& body) { withMapping("GroupContainers", body); }

void SimulatorFileCommands::withRootFilesystem(const Body& body) {
  auto path = simulator_->dataDirectory();
  if (!path) throw SimulatorFileError::noDataDirectory(simulator_->description());
  ContainedRoot container(*path);
  body(container);
}

void SimulatorFileCommands::withMediaDirectory(const Body& body) {
  auto path = simulator_->dataDirectory();
  if (!path) throw SimulatorFileError::noDataDirectory(simulator_->description());
  ContainedRoot container(*path + "/Media");
  body(container);
}

}  // namespace QZSimulatorControl
