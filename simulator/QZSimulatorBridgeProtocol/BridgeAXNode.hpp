// An accessibility element as it crosses the bridge: a record of optional
// attributes stored under their wire names, with its scalar and geometry
// values. A node holds its explanation (another node) in an immutable
// shared box, so copies stay independent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "QZSimulatorBridgeProtocol/Coding.hpp"

namespace QZSimulatorBridgeProtocol {

/// A bare JSON string, Boolean, integer or number; an integer never equals a
/// number.
struct BridgeAXScalar {
  std::variant<std::string, bool, std::int64_t, double> value;
  bool operator==(const BridgeAXScalar&) const = default;
};

struct BridgeAXRect {
  std::optional<double> x, y, width, height;
  /// Non-finite components become absent.
  static BridgeAXRect make(std::optional<double> x, std::optional<double> y, std::optional<double> width,
                           std::optional<double> height);
  bool operator==(const BridgeAXRect&) const = default;
};

struct BridgeAXPoint {
  std::optional<double> x, y;
  static BridgeAXPoint make(std::optional<double> x, std::optional<double> y);
  bool operator==(const BridgeAXPoint&) const = default;
};

struct BridgeAXNode {
  std::optional<BridgeAXScalar> elementType;
  std::optional<BridgeAXScalar> elementBaseType;
  std::optional<BridgeAXScalar> label;
  std::optional<BridgeAXScalar> value;
  std::optional<BridgeAXScalar> identifier;
  std::optional<BridgeAXRect> frame;
  std::optional<BridgeAXScalar> automationType;
  std::optional<std::uint64_t> xcTraits;
  std::optional<std::vector<BridgeAXNode>> children;
  std::optional<std::uint32_t> windowDisplayID;
  std::optional<bool> isVisible;
  std::optional<BridgeAXPoint> visiblePoint;
  std::optional<BridgeAXPoint> centerPoint;
  std::optional<bool> userInteractionEnabled;
  std::optional<bool> isEnabled;
  std::optional<std::int64_t> translatorRole;
  std::optional<std::int64_t> translatorSubrole;
  std::optional<std::uint64_t> traits;
  std::optional<std::uint64_t> elementIdentity;
  std::optional<std::map<std::string, std::string>> attributeReadFailures;

  const BridgeAXNode* explainedBy() const { return explainedBy_.get(); }
  /// Replaces the box; copies made earlier keep theirs.
  void setExplainedBy(std::optional<BridgeAXNode> node) {
    explainedBy_ = node ? std::make_shared<const BridgeAXNode>(std::move(*node)) : nullptr;
  }

  bool operator==(const BridgeAXNode& other) const;

 private:
  std::shared_ptr<const BridgeAXNode> explainedBy_;
};

Json encode(const BridgeAXScalar& value);
void decode(const Reader& reader, BridgeAXScalar& value);
Json encode(const BridgeAXRect& value);
void decode(const Reader& reader, BridgeAXRect& value);
Json encode(const BridgeAXPoint& value);
void decode(const Reader& reader, BridgeAXPoint& value);
Json encode(const BridgeAXNode& value);
void decode(const Reader& reader, BridgeAXNode& value);

}  // namespace QZSimulatorBridgeProtocol
