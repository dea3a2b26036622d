/*
 * Turns the accessibility translator's raw numbers into enums, refusing those without a case, and
 * gives request kinds, roles and subroles their words. A reply's result goes through
 * fromResultData, which brings the dictionary's number keys to long long so that operator[] can
 * find a value by its attribute's number. Nothing here holds changing state. The name functions
 * index their tables without a bounds check, so they need a role or subrole that has a case.
 */
#include "QZSimulatorBridgeProtocol/BridgeAXTranslator.hpp"

#include <array>
#include <string_view>

namespace QZSimulatorBridgeProtocol {

namespace BridgeAXTranslatorRequestTypes {
// 3 is a gap in the numbering, so the valid values are listed one by one; a range check from 1 to
// 6 would let 3 through as a value with no case.
std::optional<BridgeAXTranslatorRequestType> fromRawValue(long long raw) {
  switch (raw) {
    case 1:
    case 2:
    case 4:
    case 5:
    case 6:
      return static_cast<BridgeAXTranslatorRequestType>(raw);
    default:
      return std::nullopt;
  }
}

std::string kindName(long long raw) {
  switch (raw) {
    case 1:
      return "application";
    case 2:
      return "attribute";
    case 4:
      return "frontmost";
    case 5:
      return "multiple_attribute";
    case 6:
      return "hit_test";
    default:
      return "unknown";
  }
}
}  // namespace BridgeAXTranslatorRequestTypes

namespace BridgeAXTranslatorAttributes {
std::optional<BridgeAXTranslatorAttribute> fromRawValue(long long raw) {
  // 129 is applicationOrientation, the last enumerator; a case added after it needs this bound and
  // the one in allCases raised together.
  if (raw < 0 || raw > 129 || raw == 59 || raw == 62) return std::nullopt;
  return static_cast<BridgeAXTranslatorAttribute>(raw);
}

std::vector<BridgeAXTranslatorAttribute> allCases() {
  std::vector<BridgeAXTranslatorAttribute> out;
  for (long long raw = 0; raw <= 129; ++raw)
    if (auto attribute = fromRawValue(raw)) out.push_back(*attribute);
  return out;
}
}  // namespace BridgeAXTranslatorAttributes

namespace BridgeAXTranslatorRoles {
namespace {
// Entry n - 1 names raw value n, so the order must follow BridgeAXTranslatorRole: PopUpButton is
// entry 18 for raw value 19. The array's size is also the upper bound in roleFromRawValue.
constexpr auto roleNames = std::to_array<std::string_view>(
    {"Application", "Button",      "CheckBox",   "GenericElement", "Group",       "Heading", "Image",
     "Link",        "RadioButton", "ScrollArea", "ScrollBar",      "TabGroup",    "Slider",  "StaticText",
     "TextField",   "WebArea",     "TextArea",   "Splitter",       "PopUpButton", "Sheet",   "Grid"});
constexpr auto subroleNames =
    std::to_array<std::string_view>({"SearchField", "TabButton", "Switch", "MapArea", "SecureTextField", "MapItem"});
}  // namespace

std::optional<BridgeAXTranslatorRole> roleFromRawValue(long long raw) {
  if (raw < 1 || raw > static_cast<long long>(roleNames.size())) return std::nullopt;
  return static_cast<BridgeAXTranslatorRole>(raw);
}
std::optional<BridgeAXTranslatorSubrole> subroleFromRawValue(long long raw) {
  if (raw < 1 || raw > static_cast<long long>(subroleNames.size())) return std::nullopt;
  return static_cast<BridgeAXTranslatorSubrole>(raw);
}
std::string name(BridgeAXTranslatorRole role) { return std::string(roleNames[static_cast<std::size_t>(role) - 1]); }
std::string name(BridgeAXTranslatorSubrole subrole) {
  return std::string(subroleNames[static_cast<std::size_t>(subrole) - 1]);
}
}  // namespace BridgeAXTranslatorRoles

namespace {
// any_cast matches only the exact stored type, so long and long long are tried separately. The
// pointer form yields null on a mismatch instead of throwing.
std::optional<long long> numberKey(const std::any& key) {
  if (auto v = std::any_cast<long long>(&key)) return *v;
  if (auto v = std::any_cast<int>(&key)) return *v;
  if (auto v = std::any_cast<long>(&key)) return *v;
  if (auto v = std::any_cast<unsigned>(&key)) return *v;
  // The fraction is dropped, so a key of 33.7 becomes 33.
  if (auto v = std::any_cast<double>(&key)) return static_cast<long long>(*v);
  return std::nullopt;
}
}  // namespace

std::optional<BridgeAXTranslatorAnswer> BridgeAXTranslatorAnswer::fromResultData(
    const std::optional<std::any>& resultData) {
  if (!resultData) return std::nullopt;
  auto dictionary = std::any_cast<BridgeAXPlatformDictionary>(&*resultData);
  if (!dictionary) return std::nullopt;
  BridgeAXTranslatorAnswer answer;
  for (const auto& [key, value] : *dictionary)
    if (auto n = numberKey(key)) answer.values[*n] = value;
  return answer;
}

// The pointer refers into the map, so it must not outlive this answer or the entry; null means the
// reply had no such attribute.
const std::any* BridgeAXTranslatorAnswer::operator[](BridgeAXTranslatorAttribute attribute) const {
  auto found = values.find(static_cast<long long>(attribute));
  return found == values.end() ? nullptr : &found->second;
}

}  // namespace QZSimulatorBridgeProtocol
