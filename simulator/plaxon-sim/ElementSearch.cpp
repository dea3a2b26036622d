/*
 * Finds tap targets, sizes and placeholders in accessibility JSON, and rewrites such a document to
 * mark its placeholders. Two recursive walks do the deep work: one stops at the first matching
 * label, the other edits text fields in place through a lookup supplied by the caller. The
 * hit-test and size readers look only at the first top-level element. Input of the wrong shape
 * gives an empty optional or the bytes as they came, so callers need not validate a document
 * first.
 */
#include "plaxon-sim/ElementSearch.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "QZControlCore/runtime/ControlCoreError.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim::ElementSearch {
namespace {

using nlohmann::json;

// Only these types are looked up, which spares a lookup for every other element that has a value.
const std::set<std::string>& textTypes() {
  static const std::set<std::string> types{"TextField", "SecureTextField", "SearchField"};
  return types;
}

// An empty array passes, but one entry that is not an object fails the whole list. PlaceholderWalk
// relies on this check, because it treats its entries as objects without testing them.
bool objects(const json& list) {
  if (!list.is_array()) return false;
  for (const auto& entry : list) {
    if (!entry.is_object()) return false;
  }
  return true;
}

// All four edges count as inside, so a point at x = 390 is still within an area from 0 to 390.
bool inside(Point point, const Rect& area) {
  return point.x >= area.x && point.x <= area.x + area.width && point.y >= area.y && point.y <= area.y + area.height;
}

bool within(const Rect& inner, const Rect& outer) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

// State of one search. The label is held by reference, so the walk must not outlive the string
// given to labelTarget. Once found is set, it also tells the outer levels of the recursion to
// stop.
struct LabelWalk {
  const std::string& label;
  Size interface;
  Rect bounds, screen;
  std::optional<Rect> found;

  void walk(const json& elements, int depth) {
    if (!elements.is_array()) return;
    for (const auto& element : elements) {
      // A recursive call may have set the result for the previous sibling, and without this check
      // a later match would replace it.
      if (found) return;
      if (!element.is_object()) continue;
      // The contains test has to come first: reading a missing key of a const json object with []
      // is undefined.
      auto frame = element.contains("frame") ? rect(element["frame"]) : std::nullopt;
      // With a 390 by 844 interface, a nested frame (-10, 0, 400, 844) leaves the screen and is
      // wider than 391, so its whole subtree is skipped. A frame (300, 0, 200, 100) also leaves
      // the screen but is smaller than the interface, so it stays a candidate. Depth 0 is exempt,
      // which keeps the search going below an oversized top-level element.
      if (depth > 0 && frame && !within(*frame, screen) &&
          (frame->width > interface.width + 1 || frame->height > interface.height + 1)) {
        continue;
      }
      auto named = element.find("label");
      // The match is a case-sensitive substring test, so "Save" also matches "Save as". A frame
      // without width or height is refused because its centre would not be a usable place to tap.
      if (named != element.end() && named->is_string() &&
          named->get_ref<const std::string&>().find(label) != std::string::npos && frame && frame->width > 0 &&
          frame->height > 0 && inside(frame->centre(), bounds)) {
        found = frame;
        return;
      }
      // Children are searched even when this element has no frame or label, or its centre lies
      // outside the bounds.
      if (auto children = element.find("children"); children != element.end()) walk(*children, depth + 1);
    }
  }
};

// Edits the parsed document in place. The changed flag tells the caller whether serialising it
// again is worthwhile.
struct PlaceholderWalk {
  const PlaceholderLookup& lookup;
  bool changed = false, givenUp = false;

  void walk(json& elements) {
    for (auto& element : elements) {
      note(element);
      if (auto children = element.find("children");
          children != element.end() && !children->empty() && objects(*children)) {
        walk(*children);
      }
    }
  }

  void note(json& element) {
    // After a failed lookup the walk still visits the rest, but without further lookups. Marks
    // made before the failure stay.
    if (givenUp) return;
    auto type = element.find("type");
    auto value = element.find("value");
    if (type == element.end() || !type->is_string() || !textTypes().contains(type->get<std::string>())) return;
    if (value == element.end() || !value->is_string() || value->get_ref<const std::string&>().empty()) return;
    auto frame = element.contains("frame") ? rect(element["frame"]) : std::nullopt;
    if (!frame) return;
    try {
      auto placeholder = lookup(*frame);
      if (!placeholder) return;
      // A field whose value is "Search" with the placeholder "Search" gets a null value, while one
      // holding "cats" keeps it. Both gain the "placeholder" key. The comparison uses the value
      // before it is cleared.
      if (*value == *placeholder) *value = nullptr;
      element["placeholder"] = *placeholder;
      changed = true;
    } catch (const std::exception& error) {
      Wire::log("reading a placeholder at " + text(*frame) + " failed: " + describe(error));
      givenUp = true;
    }
  }

  static std::string describe(const std::exception& error) {
    if (const auto* own = dynamic_cast<const QZControlCore::ControlCoreError*>(&error)) return own->description();
    return error.what();
  }
};

}  // namespace

// Integers and fractions are both accepted and become doubles; a number written as a string is
// refused. Signs and sizes are not checked here, so callers test for a positive size where they
// need one.
std::optional<Rect> rect(const json& value) {
  if (!value.is_object()) return std::nullopt;
  double numbers[4];
  const char* keys[4] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto found = value.find(keys[i]);
    if (found == value.end() || !found->is_number()) return std::nullopt;
    numbers[i] = found->get<double>();
  }
  return Rect{numbers[0], numbers[1], numbers[2], numbers[3]};
}

std::string text(const Rect& rect) { return fmt::format("({}, {}, {}, {})", rect.x, rect.y, rect.width, rect.height); }

std::optional<Point> labelTarget(const json& elements, const std::string& label, Size interface) {
  Rect bounds{0, 0, interface.width, interface.height};
  // The screen rectangle allows one point of slack on each side: for 390 by 844 it spans -1 to 391
  // and -1 to 845, whereas the centre of a match must lie within 0 to 390 and 0 to 844.
  LabelWalk walk{label, interface, bounds, {-1, -1, interface.width + 2, interface.height + 2}, std::nullopt};
  walk.walk(elements, 0);
  if (!walk.found) return std::nullopt;
  return walk.found->centre();
}

std::string notingPlaceholders(const std::string& bytes, const PlaceholderLookup& lookup) {
  // With exceptions turned off, a parse error gives a discarded value, which fails the object test
  // below and returns the input.
  auto document = json::parse(bytes, nullptr, false);
  if (!document.is_object() || !document.contains("elements") || !objects(document["elements"])) return bytes;
  PlaceholderWalk walk{lookup};
  walk.walk(document["elements"]);
  // Returning the original bytes keeps their spacing and key order, which dump would not.
  if (!walk.changed) return bytes;
  // Serialising throws when a string holds invalid UTF-8; the unmarked document is then returned
  // instead of an error.
  try {
    return document.dump();  // nlohmann's objects keep their keys sorted
  } catch (const std::exception&) {
    return bytes;
  }
}

std::optional<std::string> placeholderAt(const json& document, const Rect& frame) {
  if (!document.is_object()) return std::nullopt;
  auto elements = document.find("elements");
  if (elements == document.end() || !elements->is_array() || elements->empty() || !elements->front().is_object())
    return std::nullopt;
  const auto& element = elements->front();
  auto found = element.contains("frame") ? rect(element["frame"]) : std::nullopt;
  // Each of the four numbers is compared separately: 100.6 passes for 100, 101.5 does not. A
  // mismatch means the hit test reached another element, whose placeholder must not be credited to
  // the field asked about.
  if (!found || std::fabs(found->x - frame.x) > 1 || std::fabs(found->y - frame.y) > 1 ||
      std::fabs(found->width - frame.width) > 1 || std::fabs(found->height - frame.height) > 1) {
    return std::nullopt;
  }
  auto placeholder = element.find("placeholder");
  if (placeholder == element.end() || !placeholder->is_string() || placeholder->get_ref<const std::string&>().empty())
    return std::nullopt;
  return placeholder->get<std::string>();
}

// Only width and height have to be numbers, so a frame without x or y still gives a size, which
// rect would refuse.
std::optional<Size> firstElementSize(const json& document) {
  if (!document.is_object()) return std::nullopt;
  auto elements = document.find("elements");
  if (elements == document.end() || !elements->is_array() || elements->empty()) return std::nullopt;
  const auto& first = elements->front();
  if (!first.is_object()) return std::nullopt;
  auto frame = first.find("frame");
  if (frame == first.end() || !frame->is_object()) return std::nullopt;
  auto width = frame->find("width");
  auto height = frame->find("height");
  if (width == frame->end() || height == frame->end() || !width->is_number() || !height->is_number())
    return std::nullopt;
  return Size{width->get<double>(), height->get<double>()};
}

}  // namespace PlaxonSim::ElementSearch
