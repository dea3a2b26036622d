// Waiting on CoreSimulator: the one-shot bridge from a completion handler to
// a blocking, cancellable call; the registration of one notification
// handler on a device or device set; and the wait until a device announces
// a state other than a given one. None of them has a time limit of its own.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZControlCore/target/Target.hpp"

namespace simplat {
class SimDevice;
class SimDeviceNotifier;
struct PlatformError;
}  // namespace simplat

namespace QZSimulatorControl {

using CoreSimulatorCallback = std::function<void(std::shared_ptr<simplat::PlatformError>)>;

/// Calls `body` at once with a callback and blocks until the callback runs;
/// its error (a CoreSimulatorError) is thrown. Cancelling `cancel` ends the
/// wait with CancellationError.
void awaitCoreSimulatorCompletion(const std::function<void(CoreSimulatorCallback)>& body, std::stop_token cancel = {});

/// The platform's error as this module's error.
[[noreturn]] void throwPlatformError(const simplat::PlatformError& error);

class CoreSimulatorNotifier {
 public:
  using Payload = std::map<std::string, std::any>;
  /// Registers `block` when `notifier` is present; otherwise nothing is
  /// ever delivered.
  CoreSimulatorNotifier(std::shared_ptr<simplat::SimDeviceNotifier> notifier, QZControlCore::QueuePtr queue,
                        std::function<void(const Payload&)> block);
  static std::shared_ptr<CoreSimulatorNotifier> forDevice(const simplat::SimDevice& device,
                                                          QZControlCore::QueuePtr queue,
                                                          std::function<void(const Payload&)> block);
  /// Unregisters; does nothing without a registration.
  void terminate();
  std::uint64_t handle() const { return handle_; }

  /// Blocks until `device` announces a state other than `state`; throws
  /// CancellationError when `cancel` is stopped, PollTimeoutError when the
  /// deadline (if any) passes first.
  static void resolveLeavesState(QZControlCore::TargetState state, const std::shared_ptr<simplat::SimDevice>& device,
                                 std::stop_token cancel = {},
                                 std::optional<QZControlCore::PollDeadline> deadline = std::nullopt);

 private:
  std::uint64_t handle_ = 0;
  std::shared_ptr<simplat::SimDeviceNotifier> notifier_;
};

}  // namespace QZSimulatorControl
