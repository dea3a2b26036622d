// The orientation commands of a booted simulator: a confirmed set that reads
// back through the guest's motion state, the CoreDevice service when the
// device does not report one, and the guest's motion-state record.
#include <gtest/gtest.h>

#include <fstream>

#include "BootedSimulator.hpp"
#include "QZSimulatorControl/lifecycle/SimulatorPowerCommands.hpp"
#include "QZSimulatorServices/SimulatorGuestOrientation.hpp"

namespace QZSimulatorControl {
namespace {

using QZControlCore::errorOf;
using testing::bootedSimulator;

std::size_t guestStarts(const Simulator& simulator) {
  std::ifstream in(*simulator.dataDirectory() + "/fake-venmoor.log");
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line);) ++lines;
  return lines;
}

TEST(OrientationCommands, AConfirmedSetReadsBack) {
  auto simulator = bootedSimulator();
  auto orientation = QZSimulatorServices::orientationCommands(simulator);
  auto starts = guestStarts(*simulator);
  auto settled = orientation.set(SimulatorDeviceOrientation::landscapeLeft, 10.0);
  EXPECT_TRUE(std::holds_alternative<SimulatorDisplayConfiguration::Settled>(settled.phase));
  EXPECT_EQ(orientation.current(), SimulatorDeviceOrientation::landscapeLeft);
  EXPECT_GT(guestStarts(*simulator), starts) << "the device reports its motion state through the guest";

  orientation.set(SimulatorDeviceOrientation::portrait, 10.0);
  EXPECT_EQ(orientation.current(), SimulatorDeviceOrientation::portrait);
  EXPECT_EQ(errorOf([&] { orientation.set(SimulatorDeviceOrientation::faceUp); }),
            SimulatorOrientationError::unwritable(SimulatorDeviceOrientation::faceUp).description());
}

// A device's motion capabilities hold for its boot and are read once, so a
// device that reports no motion state is one of its own, from its boot on
// (not the shared one, whose capabilities an earlier test may have read).
TEST(OrientationCommands, WithoutAGuestMotionStateTheServiceIsRead) {
  bootedSimulator();  // the stand-in guest, were it ever run
  SimulatorControlBootstrap bootstrap{SimulatorControlConfiguration(std::nullopt, testing::sharedLogger())};
  auto simulator = bootstrap.set()->createSimulator({SimulatorSelector::name("iPhone 15"), std::nullopt});
  simplat::DeviceDirectory device(simulator->device()->directory());
  auto faults = device.faults();
  faults.deviceMotionState = false;
  device.writeFaults(faults);
  struct ShutDown {
    std::shared_ptr<Simulator> simulator;
    ~ShutDown() { simulator->powerCommands()->shutdown(); }
  } shutDown{simulator};
  simulator->lifecycleCommands()->boot(SimulatorBootConfiguration::defaultConfiguration());
  auto orientation = QZSimulatorServices::orientationCommands(simulator);
  auto starts = guestStarts(*simulator);
  orientation.set(SimulatorDeviceOrientation::landscapeRight, 10.0);
  EXPECT_EQ(orientation.current(), SimulatorDeviceOrientation::landscapeRight);
  EXPECT_EQ(guestStarts(*simulator), starts) << "the guest is never run";
  orientation.set(SimulatorDeviceOrientation::portrait, 10.0);
  EXPECT_EQ(orientation.current(), SimulatorDeviceOrientation::portrait);
}

TEST(OrientationCommands, MotionStateRecords) {
  using O = SimulatorDeviceOrientation;
  const std::vector<std::pair<std::string, O>> good{
      {R"({"orientation": 3})", O::landscapeLeft},
      {R"({"orientation": 0})", O::unknown},
      {R"({"source": "x", "orientation": 6, "more": [1]})", O::faceDown},
  };
  for (const auto& [record, orientation] : good)
    EXPECT_EQ(SimulatorOrientationCommands::fromMotionStateRecord(record), orientation) << record;
  EXPECT_TRUE(errorOf([] {
                SimulatorOrientationCommands::fromMotionStateRecord(R"({"orientation": 7})");
              }).ends_with("Unrecognized device orientation: 7"));
  for (const char* bad : {"", R"({"orientation": "3"})", R"({"orientation": 3} trailing)", "[3]"}) {
    EXPECT_EQ(errorOf([&] {
                SimulatorOrientationCommands::fromMotionStateRecord(bad);
              }).rfind("The guest's motion state could not be decoded: ", 0),
              0u)
        << bad;
  }
}

}  // namespace
}  // namespace QZSimulatorControl
