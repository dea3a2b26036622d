/*
 * Forwards a location to the device, swapping the arguments because set takes longitude first and
 * the device call latitude first; a false result throws.
 */
#include "QZSimulatorControl/data/SimulatorLocationCommands.hpp"

#include "QZSimulatorControl/application/SimulatorApplicationCommands.hpp"
#include "QZSimulatorControl/device/Simulator.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorControl {

void SimulatorLocationCommands::set(double longitude, double latitude) {
  simplat::ErrorPtr error;
  if (!simulator_->device()->setLocationWithLatitude(latitude, longitude, &error)) throwPlatformError(error);
}

}  // namespace QZSimulatorControl
