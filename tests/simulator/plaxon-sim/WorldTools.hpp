// Programs of the build and simplatctl over the shared test world, for the
// end-to-end tests of plaxon-sim.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QZSimulatorControl/SimulatedWorld.hpp"

namespace PlaxonSim::WorldTools {

inline std::string binary(const std::string& name) { return std::string(PLAXON_BINARY_DIR) + "/bin/" + name; }

/// simplatctl's first output line ("" when it fails).
inline std::string simplatctl(const std::string& arguments) {
  auto command = binary("simplatctl") + " --root " + QZSimulatorControl::SimulatedWorld::root() + " " + arguments;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  char buffer[256] = {};
  if (!pipe || !std::fgets(buffer, sizeof buffer, pipe.get())) return "";
  std::string line = buffer;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

/// Runs a simplatctl verb, its output dropped.
inline void control(const std::string& arguments) {
  auto command = binary("simplatctl") + " --root " + QZSimulatorControl::SimulatedWorld::root() + " " + arguments +
                 " >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << arguments;
}

/// An iPhone 15 (393 x 852 points at scale 3) with iOS 17.2.
inline std::string createDevice(const std::string& name) {
  auto udid = simplatctl("create " + name +
                         " com.apple.CoreSimulator.SimDeviceType.iPhone-15 "
                         "com.apple.CoreSimulator.SimRuntime.iOS-17-2");
  EXPECT_FALSE(udid.empty());
  return udid;
}

inline nlohmann::json json(const std::optional<std::string>& line) {
  EXPECT_TRUE(line);
  return line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
}

}  // namespace PlaxonSim::WorldTools
