// The contract of a channel that carries accessibility requests to the
// guest: one request, one reply; a time-limited form whose default races
// the send (run on a thread of its own) against the deadline; and the
// streaming transport for answers that keep coming. The one-shot and the
// persistent transports implement it (VenmoorExecution.hpp,
// VenmoorPersistentTransport.hpp).
#pragma once

#include <memory>
#include <optional>

#include "QZSimulatorServices/bridge/AXBridgeError.hpp"

namespace QZSimulatorServices {

class AXAnswerStream;

class AXBridgeTransport : public std::enable_shared_from_this<AXBridgeTransport> {
 public:
  virtual ~AXBridgeTransport() = default;
  /// One request to the guest and its answer; blocks.
  virtual AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request) = 0;
  /// The same exchange, given up after `receiveTimeout` seconds with
  /// guestNotAnswering; the send's own failure passes unchanged. The default
  /// leaves a late send running on its thread and drops its result (a
  /// transport that is not held by a shared_ptr sends on the caller's
  /// thread without a deadline).
  virtual AXBridgeReply send(const QZSimulatorBridgeProtocol::BridgeAXRequest& request, double receiveTimeout);
};

/// The answers of one streaming request: next() blocks, gives nothing at
/// the normal end and throws the failure that ended the stream; cancel()
/// may come from any thread and ends a blocked next().
class AXBridgeAnswerStream {
 public:
  virtual ~AXBridgeAnswerStream() = default;
  virtual std::optional<QZSimulatorBridgeProtocol::BridgeAXAnswer> next() = 0;
  virtual void cancel() = 0;
};

/// A transport that can also carry requests whose answers keep coming
/// (quiescence events, setting changes): the persistent transport.
class AXBridgeStreamingTransport : public AXBridgeTransport {
 public:
  /// The same answers behind the stream interface (automation streams).
  virtual std::unique_ptr<AXBridgeAnswerStream> streamAnswers(
      const QZSimulatorBridgeProtocol::BridgeAXRequest& request) = 0;
  /// The answers in the guest's order until the guest ends the exchange;
  /// throws when the guest cannot be reached.
  virtual std::unique_ptr<AXAnswerStream> stream(const QZSimulatorBridgeProtocol::BridgeAXRequest& request) = 0;
};

}  // namespace QZSimulatorServices
