/*
 * Converts target states, types and settings services between raw numbers, enums and text, and
 * orders, describes and waits on targets. Conversions from outside values return nullopt for a
 * number or text they do not know. State text takes two steps: stateText() turns the state into a
 * TargetStateString, whose number then picks the entry in a text table.
 */
#include "QZControlCore/target/Target.hpp"

#include <fmt/core.h>

namespace QZControlCore {

namespace {
// Indexed by the number of a TargetStateString and searched by position for the way back, so the
// order must match that enum.
constexpr std::array<const char*, 9> stateTexts{"Creating", "Shutdown", "Booting",   "Booted", "Shutting Down",
                                                "DFU",      "Recovery", "RestoreOS", "Unknown"};
// Follows the order of TargetSettingsService in the same way; a new service needs its text at the
// matching position.
constexpr std::array<const char*, 8> serviceTexts{"contacts",   "photos", "camera",       "location",
                                                  "microphone", "url",    "notification", "health"};

// Needs only operator<; two values of which neither is less than the other count as the same.
template <class T>
ComparisonResult order(const T& a, const T& b) {
  if (a < b) return ComparisonResult::ascending;
  if (b < a) return ComparisonResult::descending;
  return ComparisonResult::same;
}
}  // namespace

std::optional<TargetState> targetState(std::uint64_t rawValue) {
  // Accepts 0 to 7 and the separate value 99. Numbers between them or above are refused, so no
  // cast yields a state without a meaning.
  if (rawValue <= 7 || rawValue == 99) return static_cast<TargetState>(rawValue);
  return std::nullopt;
}

TargetStateString targetStateString(TargetState state) {
  // The cast below keeps the number, which becomes the index into the state texts: state 3 reads
  // "Booted". unknown is mapped by name instead of by its number.
  if (state == TargetState::unknown) return TargetStateString::unknown;
  return static_cast<TargetStateString>(static_cast<int>(state));
}
std::string rawValue(TargetStateString state) { return stateTexts[static_cast<std::size_t>(state)]; }
std::optional<TargetStateString> targetStateString(const std::string& text) {
  for (std::size_t i = 0; i < stateTexts.size(); ++i) {
    // The match is exact, including case: "Booted" is found and "booted" gives nullopt.
    if (text == stateTexts[i]) return static_cast<TargetStateString>(i);
  }
  return std::nullopt;
}
std::string stateText(TargetState state) { return rawValue(targetStateString(state)); }

std::optional<TargetType> targetType(std::uint64_t rawValue) {
  // 3 lies inside the range but is not accepted, which is why 4 is tested on its own.
  if (rawValue <= 2 || rawValue == 4) return static_cast<TargetType>(rawValue);
  return std::nullopt;
}
std::string stringRepresentation(TargetType type) {
  switch (type) {
    case TargetType::none:
      return "Unknown";
    case TargetType::simulator:
      return "Simulator";
    case TargetType::device:
      return "Device";
    case TargetType::localMac:
      return "Mac";
  }
  return "Unknown";
}

std::string TargetScreenInfo::description() const {
  // The "f" format prints six decimals, so a scale of 3 appears as "3.000000X".
  return fmt::format("Screen Pixels {},{} | Scale {:f}X", widthPixels, heightPixels, scale);
}

// Marks only diagnostics and displays, and only when their key was requested. Other keys have no
// effect here, and a field that was not requested keeps its default.
TargetDetails TargetDetails::unsupported(const std::set<TargetDetailKey>& keys) {
  TargetDetails details;
  if (keys.contains(TargetDetailKey::diagnostics))
    details.diagnostics = decltype(details.diagnostics)::value_type::unsupported();
  if (keys.contains(TargetDetailKey::displays))
    details.displays = decltype(details.displays)::value_type::unsupported();
  return details;
}

std::string rawValue(TargetSettingsService service) { return serviceTexts[static_cast<std::size_t>(service)]; }
std::optional<TargetSettingsService> targetSettingsService(const std::string& text) {
  for (std::size_t i = 0; i < serviceTexts.size(); ++i) {
    if (text == serviceTexts[i]) return static_cast<TargetSettingsService>(i);
  }
  return std::nullopt;
}

// The first difference decides, in this order: target type, OS version, product family, model
// text, state, udid. Enums compare by number, not by text. OS versions compare by their parsed
// numbers, so two OS names with equal versions fall through to the next step. The udid comes last
// and separates targets that agree in everything else.
ComparisonResult TargetInfo::compare(const TargetInfo& other) const {
  if (auto r = order(static_cast<std::uint64_t>(targetType()), static_cast<std::uint64_t>(other.targetType()));
      r != ComparisonResult::same)
    return r;
  if (auto r = osVersion().compare(other.osVersion()); r != ComparisonResult::same) return r;
  auto mine = deviceType(), theirs = other.deviceType();
  if (auto r = order(static_cast<std::uint64_t>(mine.family), static_cast<std::uint64_t>(theirs.family));
      r != ComparisonResult::same)
    return r;
  if (auto r = order(mine.model.rawValue, theirs.model.rawValue); r != ComparisonResult::same) return r;
  if (auto r = order(static_cast<std::uint64_t>(state()), static_cast<std::uint64_t>(other.state()));
      r != ComparisonResult::same)
    return r;
  return order(udid(), other.udid());
}

std::string TargetInfo::targetDescription() const {
  return udid() + " | " + name() + " | " + stateText(state()) + " | " + deviceType().model.rawValue + " | OS '" +
         osVersion().name().rawValue + "' ";
}

// Returns the union of the rows for the given bases: armv7s and arm64 together give arm64, armv7s
// and armv7. i386 and x86_64 have no row and add nothing, so a list of only those gives an empty
// set.
std::set<Architecture> TargetConfiguration::baseArchsToCompatibleArch(const std::vector<Architecture>& bases) {
  // Built on the first call, not at program start, when the Architecture constants defined in
  // another source file might not be constructed yet.
  static const std::map<std::string, std::set<Architecture>> table{
      {"arm64e", {Architecture::arm64e, Architecture::arm64, Architecture::armv7s, Architecture::armv7}},
      {"arm64", {Architecture::arm64, Architecture::armv7s, Architecture::armv7}},
      {"armv7s", {Architecture::armv7s, Architecture::armv7}},
      {"armv7", {Architecture::armv7}}};
  std::set<Architecture> result;
  for (const auto& base : bases) {
    if (auto found = table.find(base.rawValue); found != table.end())
      result.insert(found->second.begin(), found->second.end());
  }
  return result;
}

void TargetResolveState(const Target& target, TargetState state, std::optional<PollDeadline> deadline,
                        std::stop_token cancel) {
  // The predicate reads the state afresh on each call and holds the target by reference, so the
  // target must stay alive while polling goes on.
  pollUntilTrue(
      target.workQueue(), 0.1, std::move(deadline), [&target, state] { return target.state() == state; }, cancel);
}

// Satisfied by any state other than the given one: a target leaving Booted counts as soon as it is
// Shutting Down. To wait for a particular end state, use TargetResolveState().
void TargetResolveLeavesState(const Target& target, TargetState state, std::optional<PollDeadline> deadline,
                              std::stop_token cancel) {
  pollUntilTrue(
      target.workQueue(), 0.1, std::move(deadline), [&target, state] { return target.state() != state; }, cancel);
}

}  // namespace QZControlCore
