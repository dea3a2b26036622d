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
#include "QZSimulatorControl/coredevice/CoreDeviceStream.hpp"
#include "QZSimulatorControl/coredevice/SimulatorCoreDevice.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"

namespace QZSimulatorControl {

class CoreDeviceSession : public std::enable_shared_from_this<CoreDeviceSession> {
 public:
  CoreDeviceSession(std::shared_ptr<SimulatorXPCChannel> channel, double timeout)
      : channel_(std::move(channel)), timeout_(timeout) {}

  /// One request and its reply, decoded by `decode`; the channel is
  /// cancelled afterwards whatever the outcome. Channel errors become
  /// SimulatorCoreDeviceError (timedOut, unavailable).
  template <class T>
  T read(const XPCObjectPtr& message, const std::function<T(const XPCObjectPtr&)>& decode,
         std::stop_token cancel = {}) {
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

  /// A subscription: every pushed message goes through `element` (nothing:
  /// no element) and is acknowledged; the reply to the request, a
  /// connection error, an element error or no push within the time-out
  /// ends the stream. Starts on the session's queue after it returns.
  template <class T>
  std::shared_ptr<CoreDeviceStream<T>> subscribe(const XPCObjectPtr& message,
                                                 std::function<std::optional<T>(const XPCObjectPtr&)> element,
                                                 std::optional<std::size_t> bufferLimit = std::nullopt) {
    auto stream = std::make_shared<CoreDeviceStream<T>>(bufferLimit);
    stream->onTermination([session = shared_from_this()] { session->channel_->cancel(); });
    std::weak_ptr<CoreDeviceSession> weak = weak_from_this();
    std::weak_ptr<CoreDeviceStream<T>> weakStream = stream;
    Sink sink{[weakStream, element](const XPCObjectPtr& object) {
                auto s = weakStream.lock();
                if (!s) return;
                if (auto value = element(object)) s->yield(std::move(*value));
              },
              [weakStream](std::exception_ptr error) {
                if (auto s = weakStream.lock()) s->finish(std::move(error));
              }};
    channel_->queue()->async([weak, message, sink] {
      if (auto session = weak.lock()) session->start(message, sink);
    });
    return stream;
  }

  const std::shared_ptr<SimulatorXPCChannel>& channel() const { return channel_; }
  double timeout() const { return timeout_; }

 private:
  /// What a subscription hands its stream: an element to convert and yield
  /// (throws the element function's error), and the end.
  struct Sink {
    std::function<void(const XPCObjectPtr&)> element;
    std::function<void(std::exception_ptr)> finish;
  };
  XPCObjectPtr exchange(const XPCObjectPtr& message, std::stop_token cancel);
  void start(const XPCObjectPtr& message, const Sink& sink);
  void onEvent(const SimulatorXPCEvent& event, const Sink& sink);
  void onReply(const SimulatorXPCChannel::Reply& reply, const Sink& sink);

  std::shared_ptr<SimulatorXPCChannel> channel_;
  double timeout_;
  bool finished_ = false;  ///< on the queue only
  bool received_ = false;  ///< on the queue only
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
