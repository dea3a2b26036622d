// The file areas of a simulator as file containers: an app's data
// container, all apps' data containers, app-group containers, the data
// directory, its Media directory and the auxiliary directory. The device
// areas of real hardware are refused.
#pragma once

#include <memory>
#include <string>

#include "QZControlCore/artefacts/FileContainer.hpp"
#include "QZSimulatorControl/shared/SimulatorErrors.hpp"

namespace QZSimulatorControl {

// Declares the file commands of a simulator and the error they throw. Supported areas are
// implemented out of line and pass a container to body, while the hardware areas are answered
// inline by refuse, which throws before body is ever called. Only a shared_ptr to Simulator is
// held here, so this forward declaration is enough.
class Simulator;

// Created through the named factories, since the constructor is private; each one pairs a kind
// with its message, so callers can branch on kind() without reading the text.
class SimulatorFileError : public SimulatorControlError {
 public:
  enum class Kind { noDataContainer, noDataDirectory, unsupportedOnSimulators };
  static SimulatorFileError noDataContainer(const std::string& applicationDescription) {
    return {Kind::noDataContainer, "No data container present for application " + applicationDescription};
  }
  static SimulatorFileError noDataDirectory(const std::string& simulatorDescription) {
    return {Kind::noDataDirectory, "No data directory for " + simulatorDescription + ", it may not have been booted"};
  }
  static SimulatorFileError unsupportedOnSimulators(const std::string& operation) {
    return {Kind::unsupportedOnSimulators, operation + " not supported on simulators"};
  }
  Kind kind() const { return kind_; }

 private:
  SimulatorFileError(Kind kind, std::string text) : SimulatorControlError(std::move(text)), kind_(kind) {}
  Kind kind_;
};

class SimulatorFileCommands final : public QZControlCore::FileCommands {
 public:
  explicit SimulatorFileCommands(std::shared_ptr<Simulator> simulator) : simulator_(std::move(simulator)) {}

  void withContainerApplication(const std::string& bundleID, const Body& body) override;
  void withAuxiliary(const Body& body) override;
  void withApplicationContainers(const Body& body) override;
  void withGroupContainers(const Body& body) override;
  void withRootFilesystem(const Body& body) override;
  void withMediaDirectory(const Body& body) override;
  void withProvisioningProfiles(const Body&) override { refuse("withProvisioningProfiles(body:)"); }
  void withMDMProfiles(const Body&) override { refuse("withMDMProfiles(body:)"); }
  void withSpringboardIconLayout(const Body&) override { refuse("withSpringboardIconLayout(body:)"); }
  void withWallpaper(const Body&) override { refuse("withWallpaper(body:)"); }
  void withDiskImages(const Body&) override { refuse("withDiskImages(body:)"); }
  void withSymbols(const Body&) override { refuse("withSymbols(body:)"); }

 private:
  // Needs no simulator, hence static. The operation text starts the message, so
  // "withSymbols(body:)" gives "withSymbols(body:) not supported on simulators".
  [[noreturn]] static void refuse(const std::string& operation) {
    throw SimulatorFileError::unsupportedOnSimulators(operation);
  }
  // Shared by the app and group container methods: infoKey names the field of an app's info that
  // holds either one URL or a map of group URLs.
  void withMapping(const std::string& infoKey, const Body& body);
  std::shared_ptr<Simulator> simulator_;
};

}  // namespace QZSimulatorControl
