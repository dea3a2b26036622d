// The two ways a translator request reaches a simulator's accessibility
// service: CoreSimulator's own client call on the device
// (CoreSimulatorAXTranslationTransport, kind "coresimulator") and the
// service "com.apple.CoreSimulator.accessibility" over XPC
// (CoreSimulatorBridgeAXTranslationTransport, kind "bridge"). Every send
// waits a bounded time; an answer that has not come by then is abandoned
// and counted until it comes. Every failure reads as no response. On the
// simulated platform both make the device's writable platform elements,
// which act on its accessibility scenes.
#pragma once

#include <memory>
#include <mutex>

#include "QZControlCore/runtime/SerialQueue.hpp"
#include "QZSimulatorAX/translation/AXTranslation.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCChannel.hpp"
#include "QZSimulatorControl/xpc/SimulatorXPCConnector.hpp"

namespace simplat {
class SimDevice;
}

namespace QZSimulatorAX {

inline constexpr const char* accessibilityServiceName = "com.apple.CoreSimulator.accessibility";

class CoreSimulatorAXTranslationTransport final : public AXTranslationTransport {
 public:
  explicit CoreSimulatorAXTranslationTransport(std::shared_ptr<simplat::SimDevice> device);
  AXTranslationTransportKind kind() const override { return AXTranslationTransportKind::coreSimulator; }
  std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest& request, double timeout) override;
  std::int64_t abandonedRequests() const override { return abandoned_.outstanding(); }
  std::shared_ptr<AXWritableElement> platformElement(
      const std::shared_ptr<AXTranslationReference>& translation) override;

 private:
  std::shared_ptr<simplat::SimDevice> device_;
  QZControlCore::QueuePtr completionQueue_;
  AXAbandonedRequests abandoned_;
};

class CoreSimulatorBridgeAXTranslationTransport final
    : public AXTranslationTransport,
      public std::enable_shared_from_this<CoreSimulatorBridgeAXTranslationTransport> {
 public:
  /// Does not connect; the first send (or connectedChannel()) does.
  /// `dataPath` is the device's data directory, where its platform elements act.
  static std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport> make(
      QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath);
  AXTranslationTransportKind kind() const override { return AXTranslationTransportKind::bridge; }
  std::optional<AXPTranslatorResponse> send(const AXPTranslatorRequest& request, double timeout) override;
  std::int64_t abandonedRequests() const override { return abandoned_.outstanding(); }
  std::shared_ptr<AXWritableElement> platformElement(
      const std::shared_ptr<AXTranslationReference>& translation) override;

  /// The cached channel, else a newly connected and activated one; the
  /// connector's error passes on and nothing is cached.
  std::shared_ptr<QZSimulatorControl::SimulatorXPCChannel> connectedChannel();

 private:
  CoreSimulatorBridgeAXTranslationTransport(QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath);
  /// Forgets the cached channel when it is this one.
  void discard(const std::shared_ptr<QZSimulatorControl::SimulatorXPCChannel>& channel);

  QZSimulatorControl::SimulatorXPCConnector connector_;
  std::string dataPath_;
  QZControlCore::QueuePtr queue_;
  std::mutex lock_;
  std::shared_ptr<QZSimulatorControl::SimulatorXPCChannel> channel_;
  AXAbandonedRequests abandoned_;
};

}  // namespace QZSimulatorAX
