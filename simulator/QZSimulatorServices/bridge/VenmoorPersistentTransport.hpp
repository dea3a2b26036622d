// The per-simulator, per-scope owner of the connection to a serving guest.
// Its first request adopts the shared guest already serving for the
// simulator (after checking the socket directory is private), starts one
// when none serves, or starts a private one when the shared guest is busy;
// later requests reuse the connection while it may be held. A failed round
// trip drops the connection and is repeated once for commands that only
// read. Streaming accessibility requests each get a private guest.
#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "QZSimulatorBridgeProtocol/BridgeEnvelope.hpp"
#include "QZSimulatorServices/bridge/AXBridgeError.hpp"
#include "QZSimulatorServices/bridge/AXBridgeTransport.hpp"
#include "QZSimulatorServices/bridge/VenmoorConnection.hpp"

namespace QZSimulatorControl {
class Simulator;
}

namespace QZSimulatorServices {

class BridgeConnector {
 public:
  virtual ~BridgeConnector() = default;
  /// A connection for the transport's scope.
  virtual std::shared_ptr<BridgeConnection> connection() = 0;
  /// A new connection to a new private guest.
  virtual std::shared_ptr<VenmoorConnection> streamConnection() = 0;
};

/// The answers of a streaming accessibility request.
class AXAnswerStream final : public AXBridgeAnswerStream {
 public:
  AXAnswerStream(std::unique_ptr<VenmoorResultStream> results, QZSimulatorBridgeProtocol::BridgeAXRequest request)
      : results_(std::move(results)), request_(std::move(request)) {}
  /// The next answer; nothing when the stream ended normally. Throws the
  /// failure that ended it.
  std::optional<QZSimulatorBridgeProtocol::BridgeAXAnswer> next() override;
  void cancel() override { results_->cancel(); }

 private:
  std::unique_ptr<VenmoorResultStream> results_;
  QZSimulatorBridgeProtocol::BridgeAXRequest request_;
};

class VenmoorPersistentTransport final : public AXBridgeStreamingTransport {
 public:
  explicit VenmoorPersistentTransport(std::shared_ptr<BridgeConnector> connector) : connector_(std::move(connector)) {}

  /// One command round trip with the retry rule: the result and the size of
  /// the response frame.
  std::pair<QZSimulatorBridgeProtocol::BridgeResult, std::int64_t> exchange(
      const QZSimulatorBridgeProtocol::BridgeRequest& request, std::optional<double> receiveTimeout,
      std::stop_token cancel = {});
  AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request) override { return reply(request, {}); }
  /// Bounds its own read of the answer.
  AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request, double receiveTimeout) override {
    return reply(request, receiveTimeout);
  }
  std::unique_ptr<AXAnswerStream> stream(const QZSimulatorBridgeProtocol::BridgeAXRequest& request) override;
  std::unique_ptr<AXBridgeAnswerStream> streamAnswers(
      const QZSimulatorBridgeProtocol::BridgeAXRequest& request) override {
    return stream(request);
  }

  static std::vector<std::string> serveArguments(const std::string& socketPath, BridgeServiceScope scope,
                                                 int idleTimeoutSeconds);

 private:
  AXBridgeReply reply(const QZSimulatorBridgeProtocol::BridgeAXRequest& request, std::optional<double> receiveTimeout);
  std::pair<QZSimulatorBridgeProtocol::BridgeResult, std::int64_t> roundTrip(
      const QZSimulatorBridgeProtocol::BridgeRequest& request, std::optional<double> receiveTimeout,
      std::stop_token cancel);
  std::pair<std::uint64_t, std::shared_ptr<BridgeConnection>> connection();
  void drop(std::uint64_t generation);

  std::shared_ptr<BridgeConnector> connector_;
  std::mutex lock_;
  std::optional<std::shared_future<std::shared_ptr<BridgeConnection>>> connectionTask_;
  std::uint64_t connectionGeneration_ = 0;
};

/// The first accessibility answer of a result, else guestFailure with the
/// result's error or "accessibility returned no answer".
QZSimulatorBridgeProtocol::BridgeAXAnswer accessibilityAnswer(const QZSimulatorBridgeProtocol::BridgeResult& result);

/// The simulator's transport for the scope, made on first use.
std::shared_ptr<VenmoorPersistentTransport> venmoorTransport(
    const std::shared_ptr<QZSimulatorControl::Simulator>& simulator, BridgeServiceScope scope);

}  // namespace QZSimulatorServices
