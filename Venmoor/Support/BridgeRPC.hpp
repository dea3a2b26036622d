// BridgeRPC: the bridge modes of the command line ("rpc <request>" answered
// on standard output, "serve <socket> [options]"), the answer to one request
// as encoded response bytes, and the socket server's answer to one frame.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"
#include "Venmoor/Support/BridgeServices.hpp"

namespace VenmoorSupport {

inline constexpr std::int64_t largestFrame = 16 * 1024 * 1024;

struct BridgeRPCReply {
  std::string data;
  std::int32_t exitCode = 1;
  bool shutdown = false;
};

/// Encoded responses handed out one by one (`emit` false stops the stream).
class BridgeResponseStream {
 public:
  virtual ~BridgeResponseStream() = default;
  virtual void run(const std::function<bool(const std::string& bytes)>& emit) = 0;
  virtual void cancel() = 0;
};

struct BridgeSocketResponse {
  struct Frame {
    std::string bytes;
    bool shutdown = false;
  };
  std::variant<Frame, std::shared_ptr<BridgeResponseStream>> value;
  const Frame* frame() const { return std::get_if<Frame>(&value); }
};

using BridgeExecute =
    std::function<QZSimulatorBridgeProtocol::BridgeResult(const QZSimulatorBridgeProtocol::BridgeCommand&)>;
using BridgeStream = std::function<std::optional<BridgeStreamStart>(const QZSimulatorBridgeProtocol::BridgeCommand&)>;

namespace BridgeRPC {

/// The mode switch: nothing when the arguments are no bridge mode, else the
/// exit status of "rpc" or "serve".
std::optional<std::int32_t> run(const std::vector<std::string>& arguments);
/// The reply to one request given as raw JSON.
BridgeRPCReply process(std::string_view request, const BridgeExecute& execute = BridgeServices::execute);
/// The socket server's answer to one request frame.
BridgeSocketResponse handle(std::string_view request, const BridgeExecute& execute = BridgeServices::execute,
                            const BridgeStream& stream = BridgeServices::stream);
/// The response {version 6, id, result} with sorted keys; the failure reply
/// when it cannot be encoded or is larger than a frame.
BridgeRPCReply reply(const std::optional<std::string>& id, const QZSimulatorBridgeProtocol::BridgeResult& result);
BridgeRPCReply failure(const std::optional<std::string>& id, const std::string& message);

}  // namespace BridgeRPC

}  // namespace VenmoorSupport
