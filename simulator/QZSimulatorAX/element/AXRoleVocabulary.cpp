/*
 * Translates accessibility identifiers into readable names through fixed tables and a small parser
 * for mangled class names. Two tables are indexed by position, one by element type number and one
 * by trait bit, so the order of their entries is part of their meaning. The role descriptions are
 * keyed by the full role with its "AX" prefix, whereas the element types and the set of
 * interactable roles use names without it. The functions keep no state between calls apart from
 * constant tables built on first use.
 */
#include "QZSimulatorAX/element/AXRoleVocabulary.hpp"

#include <array>
#include <cctype>
#include <map>

#include "QZSimulatorServices/Characters.hpp"

namespace QZSimulatorAX {

namespace {

// The index is the element type number: 0 is "Any", 9 is "Button" and 82 is "StatusItem".
// Inserting or removing a name in the middle renumbers everything after it. The declared size has
// to follow the list too: one name too many does not compile, while one too few leaves an empty
// name at the end that would be returned as a valid type.
constexpr std::array<std::string_view, 83> elementTypes = {"Any",
                                                           "Other",
                                                           "Application",
                                                           "Group",
                                                           "Window",
                                                           "Sheet",
                                                           "Drawer",
                                                           "Alert",
                                                           "Dialog",
                                                           "Button",
                                                           "RadioButton",
                                                           "RadioGroup",
                                                           "CheckBox",
                                                           "DisclosureTriangle",
                                                           "PopUpButton",
                                                           "ComboBox",
                                                           "MenuButton",
                                                           "ToolbarButton",
                                                           "Popover",
                                                           "Keyboard",
                                                           "Key",
                                                           "NavigationBar",
                                                           "TabBar",
                                                           "TabGroup",
                                                           "Toolbar",
                                                           "StatusBar",
                                                           "Table",
                                                           "TableRow",
                                                           "TableColumn",
                                                           "Outline",
                                                           "OutlineRow",
                                                           "Browser",
                                                           "CollectionView",
                                                           "Slider",
                                                           "PageIndicator",
                                                           "ProgressIndicator",
                                                           "ActivityIndicator",
                                                           "SegmentedControl",
                                                           "Picker",
                                                           "PickerWheel",
                                                           "Switch",
                                                           "Toggle",
                                                           "Link",
                                                           "Image",
                                                           "Icon",
                                                           "SearchField",
                                                           "ScrollView",
                                                           "ScrollBar",
                                                           "StaticText",
                                                           "TextField",
                                                           "SecureTextField",
                                                           "DatePicker",
                                                           "TextView",
                                                           "Menu",
                                                           "MenuItem",
                                                           "MenuBar",
                                                           "MenuBarItem",
                                                           "Map",
                                                           "WebView",
                                                           "IncrementArrow",
                                                           "DecrementArrow",
                                                           "Timeline",
                                                           "RatingIndicator",
                                                           "ValueIndicator",
                                                           "SplitGroup",
                                                           "Splitter",
                                                           "RelevanceIndicator",
                                                           "ColorWell",
                                                           "HelpTag",
                                                           "Matte",
                                                           "DockItem",
                                                           "Ruler",
                                                           "RulerMarker",
                                                           "Grid",
                                                           "LevelIndicator",
                                                           "Cell",
                                                           "LayoutArea",
                                                           "LayoutItem",
                                                           "Handle",
                                                           "Stepper",
                                                           "Tab",
                                                           "TouchBar",
                                                           "StatusItem"};

// The index is the bit position in a trait mask: bit 0 is "Button", bit 3 is "Selected" and bit 58
// is "AllowsLayoutChangeInStatusBar". Bits 59 to 63 have no entry and are reported as unknown. A
// new name belongs at the index of its bit, so the order must not be tidied or sorted.
constexpr std::array<std::string_view, 59> traitNames = {"Button",
                                                         "Link",
                                                         "Image",
                                                         "Selected",
                                                         "PlaysSound",
                                                         "KeyboardKey",
                                                         "StaticText",
                                                         "SummaryElement",
                                                         "NotEnabled",
                                                         "UpdatesFrequently",
                                                         "SearchField",
                                                         "StartsMediaSession",
                                                         "Adjustable",
                                                         "AllowsDirectInteraction",
                                                         "CausesPageTurn",
                                                         "TabBar",
                                                         "Header",
                                                         "WebContent",
                                                         "TextEntry",
                                                         "PickerElement",
                                                         "RadioButton",
                                                         "IsEditing",
                                                         "LaunchIcon",
                                                         "StatusBarElement",
                                                         "SecureTextField",
                                                         "Inactive",
                                                         "Footer",
                                                         "BackButton",
                                                         "TabButton",
                                                         "AutoCorrectCandidate",
                                                         "DeleteKey",
                                                         "SelectionDismissesItem",
                                                         "Visited",
                                                         "Scrollable",
                                                         "Spacer",
                                                         "TableIndex",
                                                         "Map",
                                                         "TextOperationsAvailable",
                                                         "Draggable",
                                                         "GesturePracticeRegion",
                                                         "PopupButton",
                                                         "AllowsNativeSliding",
                                                         "MathEquation",
                                                         "ContainedByTable",
                                                         "ContainedByList",
                                                         "TouchContainer",
                                                         "SupportsZoom",
                                                         "TextArea",
                                                         "BookContent",
                                                         "ContainedByLandmark",
                                                         "FolderIcon",
                                                         "ReadOnly",
                                                         "MenuItem",
                                                         "Toggle",
                                                         "IgnoreItemChooser",
                                                         "SupportsTrackingDetail",
                                                         "Alert",
                                                         "ContainedByFieldset",
                                                         "AllowsLayoutChangeInStatusBar"};

// Recognises the segment Swift adds to tell private declarations of different source files apart:
// an underscore followed by 32 hexadecimal digits, 33 characters in all. The size is tested first,
// so the first character is not read from an empty segment.
bool isPrivateDiscriminator(std::string_view segment) {
  if (segment.size() != 33 || segment[0] != '_') return false;
  // The cast matters because isxdigit is undefined for negative values, which a plain char can
  // hold for non-ASCII bytes.
  for (char c : segment.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Numbers outside the table, negative ones included, give nothing instead of reading past the
// array. The size is cast to a signed type so that both comparisons are signed.
std::optional<std::string> AXRoleVocabulary::elementTypeName(std::int64_t number) {
  if (number < 0 || number >= static_cast<std::int64_t>(elementTypes.size())) return std::nullopt;
  return std::string(elementTypes[number]);
}

// These are type names without "AX", in the form AXNodeSerializer::derivedType returns, so look up
// an element's type here and not its raw role: "Button" is found, "AXButton" is not. The set is
// built on the first call and lives until the program ends, so the returned reference stays valid.
const std::set<std::string>& AXRoleVocabulary::interactableRoles() {
  static const std::set<std::string> roles{
      "Button",      "Cell",   "TextField", "SecureTextField",   "SearchField",      "Switch",  "Toggle",      "Link",
      "MenuItem",    "Slider", "CheckBox",  "RadioButton",       "SegmentedControl", "Stepper", "PopUpButton", "Picker",
      "PickerWheel", "Tab",    "Key",       "DisclosureTriangle"};
  return roles;
}

// Collects the length-prefixed segments of the name and picks the one that names the class. In
// "_TtC5MyApp9LoginView" the letters up to the 5 are skipped, the next 5 characters give "MyApp",
// then 9 characters give "LoginView", which is returned as the last segment. Text without the
// "_Tt" start comes back as it is, so callers may pass any name.
std::string demangle(std::string_view name) {
  if (!name.starts_with("_Tt")) return std::string(name);
  // Length-prefixed segments, counted in characters: one or two digits give
  // the length; a length of 0 adds nothing; at most 20 lengths are read.
  auto text = QZSimulatorServices::characters(std::string(name));
  // A character of several bytes is never a digit. The index must be within the text, so each use
  // tests the bound first.
  auto digit = [&](std::size_t at) { return text[at].size() == 1 && text[at][0] >= '0' && text[at][0] <= '9'; };
  std::vector<std::string> segments;
  std::size_t at = 0;
  for (int parsed = 0; at < text.size() && parsed < 20;) {
    while (at < text.size() && !digit(at)) ++at;
    // The rest holds no further length, as with closing separators. Leaving here also keeps the
    // read of the next digit within bounds.
    if (at == text.size()) break;
    std::size_t length = text[at++][0] - '0';
    // A second digit extends the length, so "14" reads as 1, then 1 * 10 + 4 = 14. No further
    // digit is taken, which keeps the length at 99 or below.
    if (at < text.size() && digit(at)) length = length * 10 + (text[at++][0] - '0');
    // The digits are already consumed, so the loop still moves forward. Such a length does not
    // count towards the limit of 20.
    if (length == 0) continue;
    // A length that runs past the end stops the parse, and the segments read so far are still
    // used.
    if (at + length > text.size()) break;
    std::string segment;
    for (std::size_t c = at; c < at + length; ++c) segment += text[c];
    segments.push_back(std::move(segment));
    at += length;
    ++parsed;
  }
  // Nothing could be parsed, so the caller gets the mangled text instead of an empty name.
  if (segments.empty()) return std::string(name);
  // In a generic class the type arguments follow the class name, so the last segment would name an
  // argument. "_TtGC5MyApp7WrapperVS_4Item_" yields "MyApp", "Wrapper" and "Item"; the search
  // starts after the module at index 1 and returns "Wrapper". Segments starting with "$" and
  // private discriminators are passed over because they are not readable names.
  if (name.starts_with("_TtGC")) {
    for (std::size_t s = 1; s < segments.size(); ++s)
      if (!segments[s].starts_with("$") && !isPrivateDiscriminator(segments[s])) return segments[s];
  }
  // For other names the last segment is the innermost one, after the module, any enclosing types
  // and any discriminator. A generic name whose later segments were all passed over ends here as
  // well.
  return segments.back();
}

// Keys are full roles with their "AX" prefix, so a derived type such as "Button" finds nothing
// here. The pair of role and subrole is tried first, then the role alone. "AXRadioButton" with
// "AXTabButton" gives "tab", and without a subrole it gives "radio button".
std::optional<std::string> AXRoleVocabulary::roleDescription(const std::string& role,
                                                             const std::optional<std::string>& subrole) {
  static const std::map<std::pair<std::string, std::string>, std::string> refined{
      {{"AXTextField", "AXSearchField"}, "search text field"},
      {{"AXTextField", "AXSecureTextField"}, "secure text field"},
      {{"AXCheckBox", "AXSwitch"}, "switch"},
      {{"AXRadioButton", "AXTabButton"}, "tab"},
  };
  static const std::map<std::string, std::string> plain{
      {"AXApplication", "application"},
      {"AXButton", "button"},
      {"AXCheckBox", "check box"},
      {"AXGroup", "group"},
      {"AXHeading", "heading"},
      {"AXImage", "image"},
      {"AXLink", "link"},
      {"AXRadioButton", "radio button"},
      {"AXScrollArea", "scroll area"},
      {"AXScrollBar", "scroll bar"},
      {"AXTabGroup", "tab group"},
      {"AXSlider", "slider"},
      {"AXStaticText", "text"},
      {"AXTextField", "text field"},
      {"AXWebArea", "HTML content"},
      {"AXTextArea", "text entry area"},
      {"AXSplitter", "splitter"},
      {"AXPopUpButton", "pop up button"},
      {"AXSheet", "sheet"},
      {"AXGrid", "grid"},
  };
  if (subrole)
    if (auto found = refined.find({role, *subrole}); found != refined.end()) return found->second;
  // A subrole without an entry of its own is ignored rather than treated as a failure, so
  // "AXCheckBox" with an unlisted subrole is still "check box".
  if (auto found = plain.find(role); found != plain.end()) return found->second;
  return std::nullopt;
}

// Names come out in ascending bit order, whatever the meaning of the traits. The mask 9 has bits 0
// and 3 set and gives "Button" and "Selected".
std::vector<std::string> AXExtractTraits(std::uint64_t mask) {
  if (mask == 0) return {"None"};
  std::vector<std::string> names;
  for (std::size_t bit = 0; bit < traitNames.size(); ++bit) {
    // The one must be 64 bits wide, since the shift goes up to 58 and shifting a plain int that
    // far is undefined.
    std::uint64_t m = std::uint64_t{1} << bit;
    if (mask & m) {
      names.emplace_back(traitNames[bit]);
      // Clearing each named bit leaves just the unnamed ones in the mask for the test after the
      // loop.
      mask &= ~m;
    }
  }
  // One entry stands for all the remaining bits, however many there are, so the number of names
  // can be smaller than the number of set bits.
  if (mask != 0) names.emplace_back("Unknown");
  return names;
}

}  // namespace QZSimulatorAX
