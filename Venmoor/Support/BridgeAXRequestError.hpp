// The guest's accessibility request errors: a request that names no
// application, carries a malformed parameter or breaks a guest-side check.
// AccessibilityService turns each into a failure answer.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "QZSimulatorBridgeProtocol/BridgeAXRequest.hpp"
#include "QZSimulatorBridgeProtocol/BridgeAXWire.hpp"

namespace VenmoorSupport {

/// A parameter value as it was found: a string, an integer, a floating-point
/// number, a boolean, null, an array or an object.
struct Found {
  struct Null {
    bool operator==(const Null&) const = default;
  };
  struct Array {
    bool operator==(const Array&) const = default;
  };
  struct Object {
    bool operator==(const Object&) const = default;
  };
  std::variant<std::string, std::int64_t, double, bool, Null, Array, Object> value;
  bool operator==(const Found&) const = default;
};

namespace BridgeAXRequestErrors {
struct UnsupportedVerb {
  std::optional<Found> found;
  bool operator==(const UnsupportedVerb&) const = default;
};
struct NonPositivePid {
  std::int32_t pid = 0;
  bool operator==(const NonPositivePid&) const = default;
};
struct MissingPoint {
  std::string verb;
  bool operator==(const MissingPoint&) const = default;
};
struct UnsupportedAction {
  std::optional<Found> found;
  bool operator==(const UnsupportedAction&) const = default;
};
struct UnassertableKey {
  std::string key;
  bool operator==(const UnassertableKey&) const = default;
};
struct UnsupportedFrontmostMethod {
  std::string text;
  bool operator==(const UnsupportedFrontmostMethod&) const = default;
};
struct UnsupportedTraversal {
  std::optional<Found> found;
  bool operator==(const UnsupportedTraversal&) const = default;
};
struct UnsupportedClientType {
  std::optional<Found> found;
  bool operator==(const UnsupportedClientType&) const = default;
};
struct ClientTypeNeedsSemanticTraversal {
  QZSimulatorBridgeProtocol::BridgeAXTraversal traversal{};
  bool operator==(const ClientTypeNeedsSemanticTraversal&) const = default;
};
struct MalformedFlag {
  QZSimulatorBridgeProtocol::BridgeAXWire::Request key{};
  bool operator==(const MalformedFlag&) const = default;
};
struct NegativeTunable {
  QZSimulatorBridgeProtocol::BridgeAXWire::Request key{};
  std::int64_t value = 0;
  bool operator==(const NegativeTunable&) const = default;
};
struct Undecodable {
  std::string text;
  bool operator==(const Undecodable&) const = default;
};
#define VENMOOR_EMPTY_ERROR(Name)                 \
  struct Name {                                   \
    bool operator==(const Name&) const = default; \
  }
VENMOOR_EMPTY_ERROR(InvalidDisplayID);
VENMOOR_EMPTY_ERROR(MissingValue);
VENMOOR_EMPTY_ERROR(UnpairedAssertion);
VENMOOR_EMPTY_ERROR(MissingSetting);
VENMOOR_EMPTY_ERROR(MissingEnabled);
#undef VENMOOR_EMPTY_ERROR
}  // namespace BridgeAXRequestErrors

class BridgeAXRequestError : public std::exception {
 public:
  using Case = std::variant<BridgeAXRequestErrors::UnsupportedVerb, BridgeAXRequestErrors::NonPositivePid,
                            BridgeAXRequestErrors::MissingPoint, BridgeAXRequestErrors::UnsupportedAction,
                            BridgeAXRequestErrors::UnassertableKey, BridgeAXRequestErrors::UnsupportedFrontmostMethod,
                            BridgeAXRequestErrors::UnsupportedTraversal, BridgeAXRequestErrors::UnsupportedClientType,
                            BridgeAXRequestErrors::ClientTypeNeedsSemanticTraversal,
                            BridgeAXRequestErrors::MalformedFlag, BridgeAXRequestErrors::NegativeTunable,
                            BridgeAXRequestErrors::Undecodable, BridgeAXRequestErrors::InvalidDisplayID,
                            BridgeAXRequestErrors::MissingValue, BridgeAXRequestErrors::UnpairedAssertion,
                            BridgeAXRequestErrors::MissingSetting, BridgeAXRequestErrors::MissingEnabled>;

  explicit BridgeAXRequestError(Case value) : value_(std::move(value)) {}
  const Case& value() const { return value_; }
  const char* what() const noexcept override { return "BridgeAXRequestError"; }
  bool operator==(const BridgeAXRequestError& other) const { return value_ == other.value_; }

 private:
  Case value_;
};

/// The guest-side checks of a decoded request; throws the first
/// BridgeAXRequestError it breaks.
void validate(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
/// The process the request names: the read's pid, the hit test's, the
/// write's or the quiescence pid; nothing for the others.
std::optional<std::int32_t> pidOf(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);
/// The display the request names (read, readFrontmost, hitTest, write,
/// quiescence); nothing for the others.
std::optional<std::uint32_t> displayIDOf(const QZSimulatorBridgeProtocol::BridgeAXRequest& request);

}  // namespace VenmoorSupport
