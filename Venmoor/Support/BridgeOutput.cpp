/*
 * Collects the answers of one command and its first failure, then copies both into a result.
 * Answers are kept in the order written, and a failure does not remove those already there or stop
 * later ones.
 */
#include "Venmoor/Support/BridgeOutput.hpp"

#include <cstdlib>

#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorSupport {

bool BridgeOutput::write(BridgeAnswer answer) {
  // A trial encoding whose text is thrown away, so an answer that cannot be encoded is refused
  // here and not when the whole result is sent.
  try {
    (void)answer.jsonLine();
  } catch (const std::exception& error) {
    VenmoorPlatform::systemLog("[Venmoor] Could not encode command output: " + std::string(error.what()));
    recordFailure(std::string("Could not encode command output: ") + error.what());
    return false;
  }
  answers_.push_back(std::move(answer));
  return true;
}

void BridgeOutput::write(BridgeAXAnswer answer) { answers_.push_back(BridgeAnswer{std::move(answer)}); }

bool BridgeOutput::writePropertyList(plist_t value) {
  char* bytes = nullptr;
  std::uint32_t length = 0;
  if (value) plist_to_bin(value, &bytes, &length);
  // A null value skips the conversion and lands here too, since bytes is still null.
  if (!bytes || length == 0) {
    if (bytes) plist_to_bin_free(bytes);
    recordFailure("Could not encode property-list output: the value is not a property list");
    return false;
  }
  QZSimulatorBridgeProtocol::BridgeDynamicStoreSnapshot snapshot;
  snapshot.propertyList.assign(bytes, bytes + length);
  // The snapshot has its own copy by now, so the library's buffer can be released.
  plist_to_bin_free(bytes);
  answers_.push_back(BridgeAnswer{std::move(snapshot)});
  return true;
}

std::int32_t BridgeOutput::failure(const std::string& text) {
  recordFailure(text);
  return 1;
}

void BridgeOutput::recordFailure(const std::string& text) {
  failed_ = true;
  if (!error_) error_ = text;
}

BridgeResult BridgeOutput::finish(std::int32_t status) const {
  return BridgeResult{failed_ ? 1 : status, error_, answers_};
}

std::optional<std::vector<std::uint8_t>> BridgeOutput::propertyList() const {
  // The status 0 is only a filler, as this temporary result exists just to reuse its lookup.
  return BridgeResult{0, std::nullopt, answers_}.propertyList();
}

}  // namespace VenmoorSupport
