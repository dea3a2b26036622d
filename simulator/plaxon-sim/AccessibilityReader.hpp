// AccessibilityReader: the Device's seam to the accessibility readers it
// keeps: one over the simulator's exclusive guest per frontmost method, and
// the host's reader for placeholders. A read yields the document's JSON.
// The heavy accessibility types stay behind the makers' source files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "plaxon-sim/Turn.hpp"

namespace QZSimulatorBridgeProtocol {
enum class BridgeAXFrontmostMethod;
}
namespace QZSimulatorControl {
class Simulator;
}

namespace PlaxonSim {

using FrontmostMethod = QZSimulatorBridgeProtocol::BridgeAXFrontmostMethod;

/// The attribute an "inspect" marker is matched on.
enum class MatchKey { label, value, role, uniqueID };

struct ReadQuery {
  struct Frontmost {};
  /// Unlimited depth, case-sensitive.
  struct Marker {
    std::string text;
    MatchKey key = MatchKey::label;
  };
  std::variant<Frontmost, Marker> value;
};

/// What a read asks for: the standard set (label, frame, value, uniqueID,
/// type, title, frameDict, help, enabled, customActions, role,
/// roleDescription, subrole, contentRequired, pid, traits), frames and
/// placeholders (frame, frameDict, type, placeholder) or frames alone
/// (frame, frameDict).
enum class ReadKeys { standard, placeholder, frame };

class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  /// The document of the read; throws the reader's errors.
  virtual nlohmann::json describe(const ReadQuery& query, ReadKeys keys) = 0;
  /// The document of the element at the point (interface points); nothing
  /// when nothing is there.
  virtual std::optional<nlohmann::json> hitTest(Point point, ReadKeys keys) = 0;
};

/// Makes the reader of a frontmost method on the simulator's exclusive
/// guest, or with no method the host's reader; throws when it cannot.
using ReaderMaker = std::function<std::shared_ptr<AccessibilityReader>(
    const std::shared_ptr<QZSimulatorControl::Simulator>&, std::optional<FrontmostMethod>)>;

/// The process's maker (tests put their own in place).
ReaderMaker& readerMaker();

}  // namespace PlaxonSim
