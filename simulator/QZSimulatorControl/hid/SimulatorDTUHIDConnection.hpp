// SimulatorDTUHIDConnection: one live XPC connection to a service of the
// simulator's HID daemon "dtuhidd", proved alive by a liveness probe
// (retried over five attempts), sending DTUHID messages without replies,
// counting them, and draining with a coarse pause ("flush"). The digitizer
// and vendor-defined transports each own one. Waits take a std::stop_token;
// a stopped token fails them with CancellationError.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "QZSimulatorControl/hid/DTUHIDMessage.hpp"
#include "QZSimulatorControl/hid/SimulatorHIDError.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"

namespace QZSimulatorControl {

/// The pause between connection attempts; fails only by cancellation.
class DTUHIDSleeper {
 public:
  virtual ~DTUHIDSleeper() = default;
  virtual void sleep(double seconds, std::stop_token cancel) = 0;
};

/// Sleeps on the monotonic clock.
class TaskSleeper final : public DTUHIDSleeper {
 public:
  void sleep(double seconds, std::stop_token cancel) override;
};

/// Seconds, except `attempts`.
struct DTUHIDTiming {
  double livenessTimeout = 4.0;  ///< reply deadline of the probe
  double settlePause = 0.2;      ///< after a good probe
  int attempts = 5;
  double attemptPause = 4.0;  ///< between attempts, through the sleeper
  double flushPause = 0.08;

  /// What the transports connect with: the values above unless changed
  /// for the process (tests shorten the waits).
  static DTUHIDTiming process();
  static void setProcess(DTUHIDTiming timing);
};

class SimulatorDTUHIDConnection {
 public:
  static constexpr const char* queueLabel = "com.zembra.QZSimulatorControl.dtuhid";

  /// A connection whose daemon answered the probe; throws SimulatorHIDError
  /// (or CancellationError).
  static std::shared_ptr<SimulatorDTUHIDConnection> connect(const SimulatorXPCConnector& connector,
                                                            const std::string& serviceName,
                                                            std::shared_ptr<DTUHIDSleeper> sleeper,
                                                            DTUHIDTiming timing = {}, std::stop_token cancel = {});

  /// Sends one non-barrier message; throws the encoder's error or
  /// dtuhidConnectionInvalidated. Does not wait.
  template <class Payload>
  void write(const std::string& messageType, const Payload& payload) {
    auto message = XPCEncoder().encode(DTUHIDMessage<Payload>{messageType, false, serviceName_, payload});
    if (channel_->lifecycle() == SimulatorXPCChannel::Lifecycle::invalidated) {
      throw SimulatorHIDError::dtuhidConnectionInvalidated(serviceName_);
    }
    channel_->connection()->sendMessage(message);
    std::lock_guard guard(lock_);
    ++sent_;
  }

  /// Pauses once when something was sent since the last flush.
  void flush(std::stop_token cancel = {});
  /// The probe: a barrier keyboard message answered within the deadline.
  void confirmLiveness(std::stop_token cancel = {});
  /// The probe without the settle pause: the daemon serves a connection's
  /// messages in order, so its answer says it took every message sent
  /// before it. Throws dtuhidInputUnconfirmed (or CancellationError).
  void confirmTaken(std::stop_token cancel = {});

  const std::shared_ptr<SimulatorXPCChannel>& channel() const { return channel_; }
  const std::string& serviceName() const { return serviceName_; }
  /// (sent, drained).
  std::pair<std::int64_t, std::int64_t> generations() const;

  SimulatorDTUHIDConnection(std::shared_ptr<SimulatorXPCChannel> channel, std::string serviceName,
                            std::shared_ptr<DTUHIDSleeper> sleeper, DTUHIDTiming timing)
      : channel_(std::move(channel)),
        serviceName_(std::move(serviceName)),
        sleeper_(std::move(sleeper)),
        timing_(timing) {}

 private:
  std::shared_ptr<SimulatorXPCChannel> channel_;
  std::string serviceName_;
  std::shared_ptr<DTUHIDSleeper> sleeper_;
  DTUHIDTiming timing_;
  mutable std::mutex lock_;
  std::int64_t sent_ = 0, drained_ = 0;
};

}  // namespace QZSimulatorControl
