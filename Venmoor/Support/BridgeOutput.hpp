// BridgeOutput: what one bridge command writes while it runs (its answers in
// order and its first failure text) and the BridgeResult it finishes into.
// Services take a `BridgeOutput*`, null on the command line, where they print
// their own results instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <plist/plist.h>

#include "QZSimulatorBridgeProtocol/BridgeResult.hpp"

namespace VenmoorSupport {

using QZSimulatorBridgeProtocol::BridgeAnswer;
using QZSimulatorBridgeProtocol::BridgeAXAnswer;
using QZSimulatorBridgeProtocol::BridgeResult;

class BridgeOutput {
 public:
  /// Appends the answer when its JSON line can be written; otherwise logs,
  /// records "Could not encode command output: ..." and returns false.
  bool write(BridgeAnswer answer);
  /// Appends an "accessibility" answer without a check.
  void write(BridgeAXAnswer answer);
  /// Serialises any property-list value as a binary property list and
  /// appends it as a "dynamicStoreSnapshot" answer; false (and a recorded
  /// failure) when it cannot be serialised.
  bool writePropertyList(plist_t value);
  /// Records a failure; the first text wins. Returns 1, a service's status
  /// for it.
  std::int32_t failure(const std::string& text);
  /// Exit code 1 when a failure was recorded, else `status`.
  BridgeResult finish(std::int32_t status) const;

  /// The payload of the first "dynamicStoreSnapshot" answer.
  std::optional<std::vector<std::uint8_t>> propertyList() const;
  const std::vector<BridgeAnswer>& answers() const { return answers_; }
  bool failed() const { return failed_; }
  const std::optional<std::string>& error() const { return error_; }

 private:
  void recordFailure(const std::string& text);

  std::vector<BridgeAnswer> answers_;
  bool failed_ = false;
  std::optional<std::string> error_;
};

}  // namespace VenmoorSupport
