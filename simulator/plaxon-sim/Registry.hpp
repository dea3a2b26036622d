// Registry: one Device per simulator UDID for the life of the process,
// created on the first request that names a booted simulator, numbered by
// stream (1, 2, 3 … in creation order, never reused, never 0).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "plaxon-sim/Device.hpp"

namespace PlaxonSim {

class Registry {
 public:
  /// Finds a simulator of the device set by UDID (null when there is none).
  using Lookup = std::function<std::shared_ptr<QZSimulatorControl::Simulator>(const std::string&)>;
  explicit Registry(Lookup lookup) : lookup_(std::move(lookup)) {}

  /// The device, made when absent; throws HelperError noSuchDevice or
  /// notBooted (and nothing is stored).
  std::shared_ptr<Device> device(const std::string& udid);

 private:
  Lookup lookup_;
  std::mutex lock_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  std::uint32_t nextStream_ = 1;
  bool exhausted_ = false;
};

}  // namespace PlaxonSim
