/*
 * Turns a translator request into a blocking call with a time limit, over either the device's
 * asynchronous client call or an XPC channel. In both, the abandoned-request counter starts the
 * call, waits, and hands over a completion that the reply handler invokes. The XPC variant
 * connects on demand and caches its channel under a lock; an invalidation or an empty reply
 * discards it, so a later send reconnects.
 */
#include "QZSimulatorAX/translation/AXTranslationTransports.hpp"

#include "QZSimulatorAX/translation/AXDeviceScene.hpp"
#include "QZSimulatorAX/translation/AXTranslationWire.hpp"
#include "platform/CoreSimulator.hpp"

namespace QZSimulatorAX {

using QZSimulatorControl::SimulatorXPCChannel;

namespace {

// Shared by both transports, which differ only in where the data path comes from.
std::shared_ptr<AXWritableElement> scenePlatformElement(const std::string& dataPath,
                                                        const std::shared_ptr<AXTranslationReference>& translation) {
  if (!translation) return nullptr;
  return AXDeviceScene::platformElement(dataPath, translation->pid(), translation->objectID());
}

}  // namespace

CoreSimulatorAXTranslationTransport::CoreSimulatorAXTranslationTransport(std::shared_ptr<simplat::SimDevice> device)
    : device_(std::move(device)),
      completionQueue_(
          QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.accessibility_translator.callback")) {}

std::optional<AXPTranslatorResponse> CoreSimulatorAXTranslationTransport::send(const AXPTranslatorRequest& request,
                                                                               double timeout) {
  auto archived = AXTranslationWire::archive(request);
  // The completion is copied into the reply handler because the reply may arrive after the wait
  // has timed out and this call has returned.
  return abandoned_.wait(timeout, [&](AXAbandonedRequests::Complete complete) {
    device_->sendAccessibilityRequestAsync(archived, completionQueue_, [complete](std::optional<std::string> response) {
      // No response and one that can't be unarchived both end the wait with nothing.
      complete(response ? AXTranslationWire::unarchiveResponse(*response) : std::nullopt);
    });
  });
}

std::shared_ptr<AXWritableElement> CoreSimulatorAXTranslationTransport::platformElement(
    const std::shared_ptr<AXTranslationReference>& translation) {
  return scenePlatformElement(device_->dataPath(), translation);
}

std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport> CoreSimulatorBridgeAXTranslationTransport::make(
    QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath) {
  // The constructor is private, which rules out make_shared. Ownership by a shared_ptr is
  // required, since connecting and sending call shared_from_this.
  return std::shared_ptr<CoreSimulatorBridgeAXTranslationTransport>(
      new CoreSimulatorBridgeAXTranslationTransport(std::move(connector), std::move(dataPath)));
}

std::shared_ptr<AXWritableElement> CoreSimulatorBridgeAXTranslationTransport::platformElement(
    const std::shared_ptr<AXTranslationReference>& translation) {
  return scenePlatformElement(dataPath_, translation);
}

CoreSimulatorBridgeAXTranslationTransport::CoreSimulatorBridgeAXTranslationTransport(
    QZSimulatorControl::SimulatorXPCConnector connector, std::string dataPath)
    : connector_(std::move(connector)),
      dataPath_(std::move(dataPath)),
      queue_(QZControlCore::SerialQueue::make("com.zembra.qzsimulatorcontrol.accessibility_translator.bridge")) {}

std::shared_ptr<SimulatorXPCChannel> CoreSimulatorBridgeAXTranslationTransport::connectedChannel() {
  // Held while connecting, so simultaneous first sends end up with one channel instead of opening
  // one each.
  std::lock_guard lock(lock_);
  if (channel_) return channel_;
  auto channel = SimulatorXPCChannel::make(connector_.connect(accessibilityServiceName), queue_);
  // Weak on both sides: a strong channel captured in its own event handler could keep itself
  // alive, and a strong self would tie the transport's lifetime to the channel.
  std::weak_ptr<CoreSimulatorBridgeAXTranslationTransport> weakSelf = shared_from_this();
  std::weak_ptr<SimulatorXPCChannel> weakChannel = channel;
  channel->activate([weakSelf, weakChannel](const QZSimulatorControl::SimulatorXPCEvent& event) {
    if (event.kind != QZSimulatorControl::SimulatorXPCEvent::Kind::invalidated) return;
    auto self = weakSelf.lock();
    auto held = weakChannel.lock();
    if (self && held) self->discard(held);
  });
  // Cached only after activation, so an exception in the steps above leaves the cache empty and
  // the next call tries again.
  channel_ = channel;
  return channel;
}

void CoreSimulatorBridgeAXTranslationTransport::discard(const std::shared_ptr<SimulatorXPCChannel>& channel) {
  std::lock_guard lock(lock_);
  // The comparison protects a newer channel: a late event from an old one must not drop its
  // replacement.
  if (channel_ == channel) channel_.reset();
}

std::optional<AXPTranslatorResponse> CoreSimulatorBridgeAXTranslationTransport::send(
    const AXPTranslatorRequest& request, double timeout) {
  auto message = AXTranslationWire::message(request);
  std::shared_ptr<SimulatorXPCChannel> channel;
  try {
    channel = connectedChannel();
  } catch (const std::exception&) {
    // Returns before any wait begins, so a failed connection is not counted as an abandoned
    // request.
    return std::nullopt;
  }
  std::weak_ptr<CoreSimulatorBridgeAXTranslationTransport> weakSelf = shared_from_this();
  return abandoned_.wait(timeout, [&](AXAbandonedRequests::Complete complete) {
    // The handler holds the channel strongly, keeping it alive until the reply comes even if the
    // cache has let go of it. The transport is held weakly and may be gone by then.
    channel->request(message, [weakSelf, channel, complete](SimulatorXPCChannel::Reply reply) {
      if (!reply) {
        // The next send connects again.
        if (auto self = weakSelf.lock()) self->discard(channel);
        // Completing here ends the wait at once instead of letting it run to the timeout.
        complete(std::nullopt);
        return;
      }
      auto data = AXTranslationWire::payload(*reply, "AXPTranslatorResponse", "translatorResponse");
      // A reply without the expected payload counts as no response, but the channel stays cached
      // because it did answer.
      complete(data ? AXTranslationWire::unarchiveResponse(std::string(data->begin(), data->end())) : std::nullopt);
    });
  });
}

}  // namespace QZSimulatorAX
