// The two documents of the bridge: a request carrying one command and a
// response carrying its result, both of protocol version 6, with the checks
// each end makes on what it reads.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "QZSimulatorBridgeProtocol/BridgeCommand.hpp"
#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"

namespace QZSimulatorBridgeProtocol {

inline constexpr int bridgeProtocolVersion = 6;

/// A fresh random UUID in upper-case 8-4-4-4-12 form.
std::string makeBridgeUUID();

struct BridgeRequest {
  std::int64_t version = bridgeProtocolVersion;
  std::string id;
  BridgeCommand command;

  static BridgeRequest make(BridgeCommand command, std::string id) {
    return {bridgeProtocolVersion, std::move(id), std::move(command)};
  }
  std::string encoded() const;
  /// The guest's reading: version and id first (unsupportedVersion before
  /// any command error), then the whole document.
  static BridgeRequest decode(std::string_view data);
  /// The id of a document that failed to decode, when it has a string id.
  static std::optional<std::string> identity(std::string_view data);
  /// "rpc" and the request's JSON text.
  std::vector<std::string> arguments() const;
  bool operator==(const BridgeRequest&) const = default;
};

/// The one-shot command line of an accessibility request, with a fresh id.
std::vector<std::string> arguments(const BridgeAXRequest& request);

struct BridgeResponse {
  std::int64_t version = bridgeProtocolVersion;
  std::optional<std::string> id;
  BridgeResult result;

  static BridgeResponse answering(const BridgeRequest& request, BridgeResult result) {
    return {bridgeProtocolVersion, request.id, std::move(result)};
  }
  static BridgeResponse make(std::optional<std::string> id, BridgeResult result) {
    return {bridgeProtocolVersion, std::move(id), std::move(result)};
  }
  std::string encoded() const;
  /// The whole document, then version 6, then the request's id.
  static BridgeResponse decode(std::string_view data, const BridgeRequest& request);
  /// Version and id only; the result is not read.
  static void validate(std::string_view data, const BridgeRequest& request);
  bool operator==(const BridgeResponse&) const = default;
};

Json encode(const BridgeRequest& value);
void decode(const Reader& reader, BridgeRequest& value);
Json encode(const BridgeResponse& value);
void decode(const Reader& reader, BridgeResponse& value);

}  // namespace QZSimulatorBridgeProtocol
