/*
 * Converts accessibility answers between their C++ structs and JSON, with one encode and one
 * decode for each type. Variant types are written as a named case with a payload, and the name
 * tables at the top tie each case name to a position that the decoders branch on. An answer is
 * handled from the outside in: the last encode and decode pick the case, and the payload goes to
 * the overload for its type, which calls the ones for nested types. Decoders fill an object passed
 * by reference, and the read helper gives them a fresh one. Key names and table order must stay in
 * step on both sides.
 */
#include "QZSimulatorBridgeProtocol/BridgeAXAnswer.hpp"

#include <set>

#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace {

// The order must equal the order of alternatives in BridgeAXAnswer::Case, because encode indexes
// this table with the variant index and decode switches on the position found. Position 4, for
// example, is "displays" and BridgeAXDisplayInventory.
constexpr auto answerCases = std::to_array<std::string_view>(
    {"tree", "hitTest", "write", "setting", "displays", "settingSnapshot", "quiescence", "failure"});
// Parallel to answerCases: the entry at the same position names the key that holds the payload.
// Position 5 pairs "settingSnapshot" with "snapshot", and position 7 pairs "failure" with
// "reason".
constexpr auto answerKeys = std::to_array<std::string_view>(
    {"response", "response", "response", "response", "inventory", "snapshot", "event", "reason"});
// In these two-way tables the decoders test for position 0 and treat the other position as the
// alternative, so swapping entries would swap the meanings.
constexpr auto elementOrEmpty = std::to_array<std::string_view>({"element", "empty"});
constexpr auto writtenOrEmpty = std::to_array<std::string_view>({"written", "empty"});
constexpr auto outcomeCases = std::to_array<std::string_view>({"success", "failure"});
// Positions 0 to 3 match the switch in the quiescence decoder, where 3 is reached through the
// default branch.
constexpr auto quiescenceCases =
    std::to_array<std::string_view>({"state", "touchesCompleted", "targetChanged", "targetExited"});

// Turns the fill-by-reference decoders into an expression. Starting from a value-initialized
// object matters because several decoders assign optional fields only when their key is present.
template <class T>
T read(const Reader& reader) {
  T value{};
  decode(reader, value);
  return value;
}

// An absent key gives an empty optional. A present one must pass the integer conversion for I, so
// a bad value is not treated as absent.
template <class I>
std::optional<I> optionalInteger(const Reader& reader, const char* key) {
  if (auto member = reader.optionalKey(key)) return member->integer<I>();
  return std::nullopt;
}

// The same rule for enum values: absence is accepted, while a present word goes through the
// conversion to E.
template <class E>
std::optional<E> optionalWord(const Reader& reader, const char* key) {
  if (auto member = reader.optionalKey(key)) return member->word<E>();
  return std::nullopt;
}

template <class E>
std::string word(E value) {
  return std::string(rawValue(value));
}

}  // namespace

std::map<std::string, std::string> BridgeAXModal::payload() const {
  std::map<std::string, std::string> out{{"kind", word(kind)}, {"elementType", elementType}};
  // The map holds plain strings, so a missing label is shown by leaving out the key, which keeps
  // it distinct from an empty label.
  if (label) out["label"] = *label;
  return out;
}

// Stops at the first broken rule, and an empty list passes. The length limit applies to
// std::string::size(), which counts bytes. Decoding an inventory does not run this check, so it
// takes effect only where it is called.
bool BridgeAXDisplayInventory::isValid() const {
  if (displays.size() > 32) return false;
  std::set<std::string> uniqueIDs;
  std::set<std::uint32_t> displayIDs;
  for (const auto& d : displays) {
    if (d.uniqueID.empty() || d.uniqueID.size() > 1024 || d.displayID == 0) return false;
    // insert reports false in second for a value already in the set, so one pass finds repeats.
    // Two displays with ids 1 and 1 fail here even if their unique ids differ.
    if (!uniqueIDs.insert(d.uniqueID).second || !displayIDs.insert(d.displayID).second) return false;
  }
  return true;
}

// Readers must any_cast to the exact stored types: bool for the flags,
// std::vector<std::map<std::string, std::any>> for the list, and std::string and std::uint32_t
// inside it.
std::map<std::string, std::any> BridgeAXDisplayInventory::payload() const {
  std::vector<std::map<std::string, std::any>> list;
  for (const auto& d : displays) list.push_back({{"uniqueID", d.uniqueID}, {"displayID", d.displayID}});
  return {{"displayScopedInteractions", displayScopedInteractions},
          {"displayScopedTrees", displayScopedTrees},
          {"displayScopedQuiescence", displayScopedQuiescence},
          {"displays", list}};
}

Json encode(const BridgeAXFailure& f) {
  Json out = Json::object();
  putOptional(out, "error", f.message);
  // Enum fields are written as words, and only when set, so an unset kind leaves no key behind.
  if (f.kind) out["error_kind"] = word(*f.kind);
  putOptional(out, "pid", f.pid);
  putOptional(out, "ax_error", f.axError);
  putOptionalNumber(out, "timeout_seconds", f.timeoutSeconds);
  putOptional(out, "outstanding", f.outstanding);
  if (f.effect) out["effect"] = word(*f.effect);
  return out;
}

void decode(const Reader& r, BridgeAXFailure& f) {
  // Every field of a failure is optional, so no required key below would insist on the input being
  // an object.
  r.requireObject();
  // The message, timeout and outstanding fields are assigned only when present, whereas the others
  // are overwritten with an empty optional. Decoding into a used object could therefore keep old
  // values, which read avoids.
  if (auto m = r.optionalKey("error")) f.message = m->string();
  f.kind = optionalWord<BridgeAXWire::ErrorKind>(r, "error_kind");
  f.pid = optionalInteger<std::int32_t>(r, "pid");
  f.axError = optionalInteger<std::int32_t>(r, "ax_error");
  if (auto m = r.optionalKey("timeout_seconds")) f.timeoutSeconds = m->number();
  if (auto m = r.optionalKey("outstanding")) f.outstanding = m->boolean();
  f.effect = optionalWord<BridgeAXWire::Effect>(r, "effect");
}

Json encode(const BridgeAXTreeResponse& t) {
  Json out = Json::object();
  out["tree"] = encode(t.tree);
  out["pid"] = t.pid;
  out["truncated"] = t.truncated;
  if (t.automation) out["automation"] = Json{{"enabled", t.automation->enabled}, {"asserted", t.automation->asserted}};
  // The object is written even if neither measurement is set, so a present but empty phases value
  // stays distinct from an absent one after decoding.
  if (t.phases) {
    Json phases = Json::object();
    putOptionalNumber(phases, "traverse_ms", t.phases->traverseMilliseconds);
    putOptional(phases, "mach_round_trips", t.phases->machRoundTrips);
    out["phases"] = std::move(phases);
  }
  if (t.method) out["method"] = word(*t.method);
  if (t.modal) {
    Json modal{{"kind", word(t.modal->kind)}, {"elementType", t.modal->elementType}};
    putOptional(modal, "label", t.modal->label);
    out["modal"] = std::move(modal);
  }
  return out;
}

// The tree, pid and truncated keys are required, and the remaining groups are optional as a whole.
// Once a group is present its own required keys apply: automation needs both flags, and modal
// needs kind and elementType but not label.
void decode(const Reader& r, BridgeAXTreeResponse& t) {
  decode(r.key("tree"), t.tree);
  t.pid = r.key("pid").integer<std::int32_t>();
  t.truncated = r.key("truncated").boolean();
  if (auto m = r.optionalKey("automation"))
    t.automation = BridgeAXAutomationState{m->key("enabled").boolean(), m->key("asserted").boolean()};
  if (auto m = r.optionalKey("phases")) {
    BridgeAXGuestPhases phases;
    if (auto p = m->optionalKey("traverse_ms")) phases.traverseMilliseconds = p->number();
    phases.machRoundTrips = optionalInteger<std::int64_t>(*m, "mach_round_trips");
    t.phases = phases;
  }
  t.method = optionalWord<BridgeAXFrontmostMethod>(r, "method");
  if (auto m = r.optionalKey("modal")) {
    BridgeAXModal modal;
    modal.kind = m->key("kind").word<BridgeAXModal::Kind>();
    modal.elementType = m->key("elementType").string();
    if (auto l = m->optionalKey("label")) modal.label = l->string();
    t.modal = std::move(modal);
  }
}

// A point with no element is written as the case "empty", so it reaches the reader as a successful
// answer and not as a failure.
Json encode(const BridgeAXHitTestResponse& h) {
  if (auto e = std::get_if<BridgeAXHitTestResponse::Element>(&h.value))
    return enumCase("element", Json{{"tree", encode(e->tree)}, {"pid", e->pid}});
  return enumCase("empty");
}

void decode(const Reader& reader, BridgeAXHitTestResponse& h) {
  // oneOf yields the position of the case name in the table and a reader for that case's payload,
  // which is where the keys below are looked up.
  auto [index, r] = reader.oneOf(elementOrEmpty);
  if (index == 0)
    h.value = BridgeAXHitTestResponse::Element{read<BridgeAXNode>(r.key("tree")), r.key("pid").integer<std::int32_t>()};
  else
    h.value = BridgeAXHitTestResponse::Empty{};
}

Json encode(const BridgeAXWriteResponse& w) {
  if (auto written = std::get_if<BridgeAXWriteResponse::Written>(&w.value))
    return enumCase("written", Json{{"pid", written->pid}});
  return enumCase("empty");
}

void decode(const Reader& reader, BridgeAXWriteResponse& w) {
  auto [index, r] = reader.oneOf(writtenOrEmpty);
  if (index == 0)
    w.value = BridgeAXWriteResponse::Written{r.key("pid").integer<std::int32_t>()};
  else
    w.value = BridgeAXWriteResponse::Empty{};
}

Json encode(const BridgeAXSettingResponse& s) { return Json{{"enabled", s.enabled}}; }
void decode(const Reader& r, BridgeAXSettingResponse& s) { s.enabled = r.key("enabled").boolean(); }

// A success is stored under "value" and a failure under "reason". This lets one setting in a
// snapshot carry its own failure while the others succeed.
Json encode(const BridgeAXOutcome<BridgeAXSettingResponse>& o) {
  if (auto success = std::get_if<BridgeAXSettingResponse>(&o.value))
    return enumCase("success", Json{{"value", encode(*success)}});
  return enumCase("failure", Json{{"reason", encode(std::get<BridgeAXFailure>(o.value))}});
}

void decode(const Reader& reader, BridgeAXOutcome<BridgeAXSettingResponse>& o) {
  auto [index, r] = reader.oneOf(outcomeCases);
  if (index == 0)
    o.value = read<BridgeAXSettingResponse>(r.key("value"));
  else
    o.value = read<BridgeAXFailure>(r.key("reason"));
}

Json encode(const BridgeAXSettingSnapshot& s) {
  Json others = Json::object();
  for (const auto& [name, outcome] : s.otherSettings) others[name] = encode(outcome);
  // otherSettings is written even when the map is empty, because the decoder requires the key.
  // Only enabled may be missing.
  Json out{{"setting", s.setting}, {"otherSettings", std::move(others)}};
  putOptional(out, "enabled", s.enabled);
  return out;
}

void decode(const Reader& r, BridgeAXSettingSnapshot& s) {
  s.setting = r.key("setting").string();
  if (auto m = r.optionalKey("enabled")) s.enabled = m->boolean();
  auto others = r.key("otherSettings");
  // The loop below takes setting names from the members, so the value has to be an object before
  // it is walked.
  others.requireObject();
  // Removes entries left by an earlier decode, since the loop only adds or replaces names.
  s.otherSettings.clear();
  // Only the name is taken from the iteration. The value is fetched again through key(name),
  // because the decoders work on a Reader and not on raw JSON.
  for (const auto& [name, _] : others.value().items())
    s.otherSettings[name] = read<BridgeAXOutcome<BridgeAXSettingResponse>>(others.key(name));
}

// Every case carries a pid, and the state case adds its state and busy signals. The final branch
// takes whatever the earlier tests did not match, so a new alternative needs a branch of its own
// before it.
Json encode(const BridgeAXQuiescenceEvent& e) {
  return std::visit(
      [](const auto& c) -> Json {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, BridgeAXQuiescenceEvent::State>) {
          Json signals = Json::array();
          for (auto s : c.busySignals) signals.push_back(word(s));
          return enumCase("state", Json{{"state", word(c.state)}, {"busySignals", signals}, {"pid", c.pid}});
        } else if constexpr (std::is_same_v<T, BridgeAXQuiescenceEvent::TouchesCompleted>) {
          return enumCase("touchesCompleted", Json{{"pid", c.pid}});
        } else if constexpr (std::is_same_v<T, BridgeAXQuiescenceEvent::TargetChanged>) {
          return enumCase("targetChanged", Json{{"pid", c.pid}});
        } else {
          return enumCase("targetExited", Json{{"pid", c.pid}});
        }
      },
      e.value);
}

void decode(const Reader& reader, BridgeAXQuiescenceEvent& e) {
  auto [index, r] = reader.oneOf(quiescenceCases);
  // The pid is common to all four cases, so it is read and required before the case is examined.
  auto pid = r.key("pid").integer<std::int32_t>();
  switch (index) {
    case 0: {
      BridgeAXQuiescenceEvent::State state;
      state.state = r.key("state").word<BridgeAXWire::Quiescence::State>();
      // Each array entry is converted to a signal in turn, so an empty array gives an empty list,
      // while a missing key is not accepted.
      state.busySignals =
          r.key("busySignals").array([](const Reader& s) { return s.word<BridgeAXWire::Quiescence::Signal>(); });
      state.pid = pid;
      e.value = std::move(state);
      break;
    }
    case 1:
      e.value = BridgeAXQuiescenceEvent::TouchesCompleted{pid};
      break;
    case 2:
      e.value = BridgeAXQuiescenceEvent::TargetChanged{pid};
      break;
    default:
      e.value = BridgeAXQuiescenceEvent::TargetExited{pid};
      break;
  }
}

Json encode(const BridgeAXDisplayInventory& i) {
  Json displays = Json::array();
  for (const auto& d : i.displays) displays.push_back(Json{{"uniqueID", d.uniqueID}, {"displayID", d.displayID}});
  return Json{{"displayScopedInteractions", i.displayScopedInteractions},
              {"displayScopedTrees", i.displayScopedTrees},
              {"displayScopedQuiescence", i.displayScopedQuiescence},
              {"displays", std::move(displays)}};
}

void decode(const Reader& r, BridgeAXDisplayInventory& i) {
  i.displayScopedInteractions = r.key("displayScopedInteractions").boolean();
  i.displayScopedTrees = r.key("displayScopedTrees").boolean();
  i.displayScopedQuiescence = r.key("displayScopedQuiescence").boolean();
  i.displays = r.key("displays").array([](const Reader& d) {
    // The id is read as an unsigned 32-bit integer, matching the field. An id of 0 is not refused
    // here, as that rule belongs to isValid.
    return BridgeAXDisplayInventory::Display{d.key("uniqueID").string(), d.key("displayID").integer<std::uint32_t>()};
  });
}

// The variant index selects both the case name and the payload key. For a quiescence event the
// index is 6, so the case is "quiescence" and the encoded event sits under "event".
Json encode(const BridgeAXAnswer& answer) {
  auto index = answer.value.index();
  Json payload = std::visit([](const auto& c) { return encode(c); }, answer.value);
  return enumCase(answerCases[index], Json{{std::string(answerKeys[index]), std::move(payload)}});
}

void decode(const Reader& reader, BridgeAXAnswer& answer) {
  auto [index, r] = reader.oneOf(answerCases);
  auto payload = r.key(answerKeys[index]);
  // The type read in each branch must be the alternative at that index, or an answer would decode
  // to a different type than was encoded. The default branch stands for position 7, the failure.
  switch (index) {
    case 0:
      answer.value = read<BridgeAXTreeResponse>(payload);
      break;
    case 1:
      answer.value = read<BridgeAXHitTestResponse>(payload);
      break;
    case 2:
      answer.value = read<BridgeAXWriteResponse>(payload);
      break;
    case 3:
      answer.value = read<BridgeAXSettingResponse>(payload);
      break;
    case 4:
      answer.value = read<BridgeAXDisplayInventory>(payload);
      break;
    case 5:
      answer.value = read<BridgeAXSettingSnapshot>(payload);
      break;
    case 6:
      answer.value = read<BridgeAXQuiescenceEvent>(payload);
      break;
    default:
      answer.value = read<BridgeAXFailure>(payload);
      break;
  }
}

}  // namespace QZSimulatorBridgeProtocol
