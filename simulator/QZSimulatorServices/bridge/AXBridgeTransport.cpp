#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"

#include <optional>
#include <thread>

#include "QZControlCore/runtime/AsyncEvent.hpp"
#include "platform/DeviceSpawn.hpp"

namespace QZSimulatorServices {

AXBridgeReply AXBridgeTransport::send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request,
                                      double receiveTimeout) {
  auto self = weak_from_this().lock();
  if (!self) return send(request);
  auto event = std::make_shared<QZControlCore::AsyncEvent<AXBridgeReply>>();
  // The thread keeps the transport and the event alive; a late result
  // resolves an event nobody waits for. A guest it starts carries this
  // thread's requester's limit.
  std::thread([self, event, request, limit = simplat::RequesterLimit::carry()] {
    std::optional<simplat::RequesterLimit> requester;
    if (limit) requester.emplace(*limit);
    try {
      event->happen(self->send(request));
    } catch (...) {
      event->fail(std::current_exception());
    }
  }).detach();
  try {
    return event->wait(receiveTimeout, "the axbridge guest to answer");
  } catch (const QZControlCore::PollTimeoutError&) {
    if (event->hasHappened()) throw;  // the send's own failure
    throw AXBridgeError::guestNotAnswering(receiveTimeout);
  }
}

}  // namespace QZSimulatorServices
