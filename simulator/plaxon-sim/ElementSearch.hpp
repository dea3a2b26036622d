// ElementSearch: what the Device reads from an accessibility document's JSON
// (elements with "type", "label", "value", "placeholder", "frame" and
// "children"): element frames, the element to tap for a label, the marking
// of text fields that show their placeholder, and the frontmost window's
// size.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "plaxon-sim/Turn.hpp"

namespace PlaxonSim::ElementSearch {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  Point centre() const { return {x + width / 2, y + height / 2}; }
  bool operator==(const Rect&) const = default;
};

/// An object whose "x", "y", "width" and "height" are all numbers.
std::optional<Rect> rect(const nlohmann::json& value);
/// "(x, y, width, height)"
std::string text(const Rect& rect);

/// The centre of the first element (document order, a parent before its
/// children) whose label contains the text, that has a size and whose
/// centre lies in the interface. Below the top level, an element partly
/// off screen and larger than the interface is skipped with its children.
std::optional<Point> labelTarget(const nlohmann::json& elements, const std::string& label, Size interface);

/// The placeholder of the element at a frame (may throw); nothing when none.
using PlaceholderLookup = std::function<std::optional<std::string>(const Rect&)>;
/// The document with every non-empty text field's "placeholder" set (and
/// its "value" null when it only shows the placeholder), keys sorted; the
/// bytes unchanged when nothing was marked or they are not a document. A
/// failed lookup is logged and ends the lookups for this document.
std::string notingPlaceholders(const std::string& bytes, const PlaceholderLookup& lookup);

/// The placeholder of a hit-test document's first element when its frame
/// is within 1 point of the frame asked about.
std::optional<std::string> placeholderAt(const nlohmann::json& document, const Rect& frame);

/// The size of the document's first element's frame.
std::optional<Size> firstElementSize(const nlohmann::json& document);

}  // namespace PlaxonSim::ElementSearch
