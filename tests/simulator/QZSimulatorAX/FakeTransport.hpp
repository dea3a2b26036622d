// An accessibility transport inside the test process: it records the
// requests and answers them from a function (by default with the fixture
// tree), after an optional delay.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "FixtureTree.hpp"
#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"

namespace QZSimulatorAX {

using namespace QZSimulatorBridgeProtocol;
using QZSimulatorServices::AXBridgeReply;

inline BridgeAXFailure failureOf(std::optional<BridgeAXWire::ErrorKind> kind, std::optional<std::string> message) {
  BridgeAXFailure failure;
  failure.kind = kind;
  failure.message = std::move(message);
  return failure;
}

class FakeTransport final : public QZSimulatorServices::AXBridgeTransport {
 public:
  std::function<BridgeAXAnswer(const BridgeAXRequest&)> answer = [](const BridgeAXRequest&) {
    return BridgeAXAnswer{fixture::response()};
  };
  std::vector<BridgeAXRequest> requests;
  std::chrono::milliseconds delay{0};

  using AXBridgeTransport::send;
  AXBridgeReply send(const BridgeAXRequest& request) override {
    requests.push_back(request);
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    return {answer(request), 1234};
  }
};

}  // namespace QZSimulatorAX
