// Reading accessibility documents: the element a label tap aims at, text
// fields showing their placeholder, and the frontmost window's size.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plaxon-sim/ElementSearch.hpp"
#include "plaxon-sim/Wire.hpp"

namespace PlaxonSim::ElementSearch {
namespace {

using nlohmann::json;

// Builds small accessibility trees in JSON and checks which point, placeholder or size the search
// takes from them. The helper makes a labelled element with a frame and, when given, nested
// children, so a table row is a whole tree with its label and expected centre. The placeholder
// test passes its own lookup function and counts the calls, which shows which fields are asked
// about. It also points the server's log at a pipe to read what a failing lookup writes, and has
// to set the descriptors back to 1 and 2, because they stay as last set.
json element(const std::string& label, Rect frame, json children = json::array()) {
  json made{{"label", label},
            {"frame", {{"x", frame.x}, {"y", frame.y}, {"width", frame.width}, {"height", frame.height}}}};
  if (!children.empty()) made["children"] = std::move(children);
  return made;
}

TEST(ElementSearch, LabelTargets) {
  // The interface is 393 wide, so a frame at x 380 with width 40 has its centre at 400, outside
  // it.
  const Size phone{393, 852};
  struct Case {
    const char* what;
    json elements;
    std::string label;
    // No point means that no element qualifies as the target.
    std::optional<Point> target;
  };
  // The expected point is the centre of the chosen frame: {10, 20, 100, 40} gives 10 + 50 and 20 +
  // 20, so (60, 40). The scroll container runs from y -500 to 1500, past the 852 of the interface.
  // Nested, it hides its child at (20, 20), and the later sibling at (110, 110) is taken. At the
  // top level the same frame hides nothing, and the child is the target.
  const Case cases[] = {
      {"a substring of the label, case-sensitive", json::array({element("Add item", {10, 20, 100, 40})}), "Add",
       Point{60, 40}},
      {"no match for another case", json::array({element("Add item", {10, 20, 100, 40})}), "add", std::nullopt},
      {"the parent before its child",
       json::array({element("Row Add", {0, 100, 393, 50}, json::array({element("Add", {300, 110, 40, 30})}))}), "Add",
       Point{196.5, 125}},
      {"a centre outside the interface is passed over",
       json::array({element("Add", {380, 10, 40, 40}), element("Add", {0, 0, 20, 20})}), "Add", Point{10, 10}},
      {"an element without size is passed over",
       json::array({element("Add", {10, 10, 0, 20}), element("Add", {0, 0, 20, 20})}), "Add", Point{10, 10}},
      {"an element without frame is passed over, its children are not",
       json::array({{{"label", "Add"}, {"children", json::array({element("Add", {0, 0, 20, 20})})}}}), "Add",
       Point{10, 10}},
      {"below the top level a large container partly off screen is skipped with its children",
       json::array({element(
           "Window", {0, 0, 393, 852},
           json::array({element("Scroll", {0, -500, 393, 2000}, json::array({element("Add", {10, 10, 20, 20})})),
                        element("Add", {100, 100, 20, 20})}))}),
       "Add", Point{110, 110}},
      {"the top level is never skipped",
       json::array({element("App", {0, -500, 393, 2000}, json::array({element("Add", {10, 10, 20, 20})}))}), "Add",
       Point{20, 20}},
  };
  for (const auto& c : cases) EXPECT_EQ(labelTarget(c.elements, c.label, phone), c.target) << c.what;
}

TEST(ElementSearch, PlaceholdersAreNotedOnTextFieldsWithAValue) {
  // The value equals the text the lookup will return, as when an empty field shows its
  // placeholder.
  json field{
      {"type", "TextField"}, {"value", "Search"}, {"frame", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 30}}}};
  json typed = field;
  typed["value"] = "milk";
  json empty = field;
  empty["value"] = "";
  // It has the same value and frame as the field, so the type alone keeps it from being looked up.
  json button{{"type", "Button"}, {"value", "Search"}, {"frame", field["frame"]}};
  json document{
      {"elements", json::array({{{"type", "Window"}, {"children", json::array({field, typed, empty, button})}}})}};
  int lookups = 0;
  auto noted = json::parse(notingPlaceholders(document.dump(), [&](const Rect& frame) {
    ++lookups;
    EXPECT_EQ(frame, (Rect{0, 0, 100, 30}));
    return std::optional<std::string>("Search");
  }));
  EXPECT_EQ(lookups, 2) << "only text fields with a value are looked up";
  const auto& children = noted["elements"][0]["children"];
  // A value equal to the placeholder is not typed text, so it becomes null; the key itself stays.
  EXPECT_EQ(children[0]["value"], nullptr);
  EXPECT_EQ(children[0]["placeholder"], "Search");
  EXPECT_EQ(children[1]["value"], "milk");
  EXPECT_EQ(children[1]["placeholder"], "Search");
  EXPECT_FALSE(children[2].contains("placeholder"));
  EXPECT_FALSE(children[3].contains("placeholder"));

  // When no lookup finds a placeholder, the text comes back exactly as it went in, and so does a
  // document that is not an object.
  EXPECT_EQ(notingPlaceholders(document.dump(), [](const Rect&) { return std::nullopt; }), document.dump());
  EXPECT_EQ(notingPlaceholders("[1,2]", [](const Rect&) { return std::nullopt; }), "[1,2]");

  int logs[2];
  // Non-blocking, so that the read below returns at once instead of hanging when nothing was
  // logged.
  ASSERT_EQ(::pipe2(logs, O_CLOEXEC | O_NONBLOCK), 0);
  Wire::setDescriptors(1, logs[1]);
  lookups = 0;
  auto kept = notingPlaceholders(document.dump(), [&](const Rect&) -> std::optional<std::string> {
    ++lookups;
    throw std::runtime_error("no host reader");
  });
  Wire::setDescriptors(1, 2);
  EXPECT_EQ(kept, document.dump()) << "the document survives a failed lookup";
  // The document has two fields with a value, so a count of 1 shows that the second was not tried.
  EXPECT_EQ(lookups, 1) << "a failed lookup ends the lookups of the document";
  char logged[256] = {};
  auto n = ::read(logs[0], logged, sizeof logged - 1);
  // An empty pipe makes read return -1, which is compared as an empty string rather than converted
  // to a huge length.
  EXPECT_EQ(std::string(logged, n > 0 ? static_cast<std::size_t>(n) : 0),
            "plaxon-sim: reading a placeholder at (0, 0, 100, 30) failed: no host reader\n");
  ::close(logs[0]);
  ::close(logs[1]);
}

TEST(ElementSearch, PlaceholderOfAHitAndTheWindowSize) {
  auto hit = [](json frame, json placeholder) {
    return json{{"elements", json::array({{{"frame", frame}, {"placeholder", placeholder}}})}};
  };
  json frame{{"x", 10.5}, {"y", 20}, {"width", 100}, {"height", 30}};
  // x differs by 0.5 and the width by 0.8, both within a point. In the next check x differs by
  // 1.5, and the element no longer matches.
  EXPECT_EQ(placeholderAt(hit(frame, "Name"), {10, 20, 100.8, 30}), "Name");
  EXPECT_EQ(placeholderAt(hit(frame, "Name"), {12, 20, 100, 30}), std::nullopt) << "more than a point away";
  EXPECT_EQ(placeholderAt(hit(frame, ""), {10, 20, 100, 30}), std::nullopt);
  EXPECT_EQ(placeholderAt(json::object(), {10, 20, 100, 30}), std::nullopt);

  EXPECT_EQ(firstElementSize(hit(frame, "")), (Size{100, 30}));
  EXPECT_EQ(firstElementSize(hit({{"width", 100}}, "")), std::nullopt);
  // A boolean is not taken as a number, so the whole rectangle is refused.
  EXPECT_EQ(rect(json{{"x", 1}, {"y", 2}, {"width", 3}, {"height", true}}), std::nullopt);
}

}  // namespace
}  // namespace PlaxonSim::ElementSearch
