// SimulatorCoreDeviceClient: the per-simulator entry to the CoreDevice
// services: request messages, sessions to feature services, and the two
// values that never change while the process runs (the host's CoreDevice
// version and the simulator's motion capabilities), cached once read.
// CoreDeviceSession: one connection to one feature for one exchange.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"

namespace QZSimulatorControl {

class CoreDeviceSession {
 public:
  CoreDeviceSession(std::shared_ptr<SimulatorXPCChannel> channel, double timeout)
      : channel_(std::move(channel)), timeout_(timeout) {}

  /// One request and its reply, decoded by `decode`; the channel is
  /// cancelled afterwards whatever the outcome. Channel errors become
  /// SimulatorCoreDeviceError (timedOut, unavailable).
  template <class T>
  T read(const XPCObjectPtr& message, const std::function<T(const XPCObjectPtr&)>& decode, std::stop_token cancel = {}) {
    auto reply = exchange(message, cancel);
    try {
      T value = decode(reply);
      channel_->cancel();
      return value;
    } catch (...) {
      channel_->cancel();
      throw;
    }
  }

  const std::shared_ptr<SimulatorXPCChannel>& channel() const { return channel_; }
  double timeout() const { return timeout_; }

 private:
  XPCObjectPtr exchange(const XPCObjectPtr& message, std::stop_token cancel);
  std::shared_ptr<SimulatorXPCChannel> channel_;
  double timeout_;
};

class SimulatorCoreDeviceClient {
 public:
  using VersionReader = std::function<CoreDeviceVersion()>;
  /// Sessions made by the client wait this long for a reply (seconds).
  static constexpr double sessionTimeout = 5.0;

  SimulatorCoreDeviceClient(std::string deviceID, SimulatorXPCConnector connector,
                            VersionReader readVersion = CoreDeviceVersion::installed);

  /// Cached after the first success; a failure is thrown and retried next time.
  CoreDeviceVersion version();
  /// The request dictionary for the action and input (nothing is sent).
  template <class Input>
  XPCObjectPtr request(const std::string& action, const Input& input) {
    CoreDeviceRequest<Input> request{action, deviceID_, version(), input, newInvocationIdentifier()};
    return XPCEncoder().encode(request);
  }
  /// A new session to the feature, its channel not yet activated.
  std::shared_ptr<CoreDeviceSession> session(const std::string& feature);
  /// Queried once; later calls return the stored record.
  MotionCapabilities motionCapabilities(std::stop_token cancel = {});

  const std::string& deviceID() const { return deviceID_; }
  const QZControlCore::QueuePtr& queue() const { return queue_; }

 private:
  static std::string newInvocationIdentifier();
  std::string deviceID_;
  SimulatorXPCConnector connector_;
  VersionReader readVersion_;
  QZControlCore::QueuePtr queue_;
  std::mutex lock_;
  std::optional<CoreDeviceVersion> cachedVersion_;
  std::optional<MotionCapabilities> cachedMotionCapabilities_;
};

}  // namespace QZSimulatorControl
