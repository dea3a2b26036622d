// The device's physical orientation through CoreMotion's non-public device
// state service (CMDeviceStateManager), found by name at run time.
#pragma once

#include <cstdint>
#include <optional>

namespace VenmoorRuntime {

class QZDeviceStateClient {
 public:
  /// The orientation as the motion framework gives it; nothing (logged)
  /// when the service, its state or a fitting orientation method is
  /// missing, or when reading it raised.
  static std::optional<std::int64_t> currentOrientation();

 private:
  static std::optional<std::int64_t> readOrientation();
};

}  // namespace VenmoorRuntime
