// Rules in the order the request is read: verb, pid, display, then the
// verb's own parameters. Only an unknown flag pair, a non-numeric pid, a
// malformed explainUnreachable outside view-hierarchy, a non-text assertion
// part and non-text (or unknown) attribute names are passed over silently.
#include "Venmoor/Support/AccessibilityParameters.hpp"
#include "Venmoor/Support/CommandLineText.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

namespace VenmoorSupport {

using namespace QZSimulatorBridgeProtocol;
using json = nlohmann::json;
namespace E = BridgeAXRequestErrors;
namespace R = BridgeAXRequests;
using Key = BridgeAXWire::Request;

namespace {

// Both the command-line side, which fills the dictionary, and Fields, which reads it, get their
// names here, so the two agree on the spelling.
std::string keyOf(Key key) { return std::string(rawValue(key)); }

// --- command-line conversions ---

std::optional<std::uint32_t> displayNumber(const std::string& text) {
  // Accepts an optional plus sign and decimal digits for 1 to 4294967295. "+7" gives 7, while
  // "-1", "0", "+" and "7a" give nothing.
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') return std::nullopt;
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  unsigned long long value = 0;
  for (; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
    // Tested after each digit, so value is at most 4294967295 before the next multiplication and a
    // long run of digits can't overflow it.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// Reads as much of the start as forms a number: "12.5px" gives 12.5. Text with no number, and
// infinite, NaN or overflowing values, give 0, so the parameter still counts as present.
double leadingDouble(const std::string& text) {
  char* end = nullptr;
  double value = std::strtod(text.c_str(), &end);
  return end == text.c_str() || !std::isfinite(value) ? 0 : value;
}

// Gives each flag's text the JSON type that the rules in Fields look for. Text that fits no such
// type is kept as a string for some keys, so that the rule can reject it later.
json converted(Key key, const std::string& text) {
  switch (key) {
    case Key::pid:
    case Key::maxDepth:
    case Key::maxNodes:
    case Key::clientType:
    case Key::busyThresholdMs:
    case Key::quietWindowMs:
      return leadingInteger(text);
    case Key::displayID:
      // Text that is no display number stays a string; Fields::displayID then finds something that
      // isn't a number and fails, where dropping the entry would look like no display was asked
      // for.
      if (auto number = displayNumber(text)) return *number;
      return text;
    case Key::automationMode:
    case Key::explainUnreachable:
      return textBoolean(text);
    // Splits at each comma without trimming and keeps empty pieces: "a,,b" gives three entries,
    // the middle one empty. Names that aren't known are dropped later, in Fields::attributes.
    case Key::attributes: {
      json names = json::array();
      std::size_t start = 0;
      for (;;) {
        auto comma = text.find(',', start);
        names.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return names;
    }
    case Key::x:
    case Key::y:
      return leadingDouble(text);
    // Just these two exact words become booleans. Anything else, such as "yes" or "1", stays text,
    // which Fields::truth doesn't accept, so settingsSet ends in MissingEnabled.
    case Key::enabled:
      if (text == "true") return true;
      if (text == "false") return false;
      return text;
    default:
      return text;
  }
}

// --- parameter rules ---

[[noreturn]] void fail(BridgeAXRequestError::Case error) { throw BridgeAXRequestError(std::move(error)); }

// Typed access to one parameter object. The plain readers return nothing for a missing value or
// one of the wrong type; the readers that carry a rule throw through fail. It keeps a reference,
// so the dictionary must outlive it.
class Fields {
 public:
  explicit Fields(const json& parameters) : parameters_(parameters) {}

  // The pointer leads into the dictionary itself. An explicit JSON null is still an entry and
  // gives a non-null pointer, so a null displayID is an error while a missing one is not.
  const json* value(Key key) const {
    auto found = parameters_.find(keyOf(key));
    return found == parameters_.end() ? nullptr : &*found;
  }
  std::optional<Found> found(Key key) const {
    auto v = value(key);
    return v ? std::optional(AccessibilityParameters::found(*v)) : std::nullopt;
  }
  // JSON booleans aren't numbers here, so true is treated like a missing measure and not as 1.
  std::optional<double> measure(Key key) const {
    auto v = value(key);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }
  std::optional<std::string> text(Key key) const {
    auto v = value(key);
    return v && v->is_string() ? std::optional(v->get<std::string>()) : std::nullopt;
  }
  // Any number other than 0 is true. Text gives nothing, unlike in flag, which interprets strings.
  std::optional<bool> truth(Key key) const {
    auto v = value(key);
    if (!v) return std::nullopt;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    return std::nullopt;
  }
  // Inside this template E is the enum type and hides the namespace alias for the request errors.
  // Unknown text and a missing value look the same to the caller, which adds the found value to
  // its error to tell them apart.
  template <class E>
  std::optional<E> word(Key key) const {
    auto t = text(key);
    return t ? fromRawValue<E>(*t) : std::nullopt;
  }

  // Cut to a whole number and clamped before the test, so 0.9 becomes 0 and is refused, and
  // 3000000000 becomes 2147483647.
  std::optional<std::int32_t> pid() const {
    auto m = measure(Key::pid);
    if (!m) return std::nullopt;
    auto pid = clamp32(*m);
    if (pid < 1) fail(E::NonPositivePid{pid});
    return pid;
  }
  // Stricter than pid: a value that is present but not a number fails, and so do fractions such as
  // 1.5. The range is tested on the double because casting one outside 32 bits would be undefined.
  std::optional<std::uint32_t> displayID() const {
    if (!value(Key::displayID)) return std::nullopt;
    auto m = measure(Key::displayID);
    if (!m || *m != std::trunc(*m) || *m <= 0 || *m >= 4294967296.0) fail(E::InvalidDisplayID{});
    return static_cast<std::uint32_t>(*m);
  }
  // A point needs both coordinates; with one missing, the other is discarded.
  std::optional<std::pair<double, double>> point() const {
    auto x = measure(Key::x), y = measure(Key::y);
    if (!x || !y) return std::nullopt;
    return std::pair{*x, *y};
  }
  // Nothing and an empty list differ. An empty array or [1, 2] holds no text and counts as not
  // given, while an array with just an unknown name gives an empty list.
  std::optional<std::vector<BridgeAXWire::Node>> attributes() const {
    auto v = value(Key::attributes);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<BridgeAXWire::Node> names;
    bool anyText = false;
    for (const auto& element : *v) {
      if (!element.is_string()) continue;
      anyText = true;
      if (auto node = fromRawValue<BridgeAXWire::Node>(element.get<std::string>())) names.push_back(*node);
    }
    if (!anyText) return std::nullopt;
    return names;
  }
  // A missing or non-text method means windowServer, but text that names no method is an error.
  // The end needs no return because fail doesn't come back.
  BridgeAXFrontmostMethod method() const {
    auto t = text(Key::method);
    if (!t) return BridgeAXFrontmostMethod::windowServer;
    if (auto method = fromRawValue<BridgeAXFrontmostMethod>(*t)) return *method;
    fail(E::UnsupportedFrontmostMethod{*t});
  }
  // Absent means false; null, arrays and objects throw, which readOptions relies on.
  bool flag(Key key) const {
    auto v = value(key);
    if (!v) return false;
    if (v->is_string()) return textBoolean(v->get<std::string>());
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    fail(E::MalformedFlag{key});
  }
  BridgeAXClientType clientType() const {
    auto v = value(Key::clientType);
    if (v && v->is_number_integer()) {
      auto number = v->is_number_unsigned() ? std::numeric_limits<std::int64_t>::max() : v->get<std::int64_t>();
      if (number >= 0 && number <= 11) return static_cast<BridgeAXClientType>(number);
    }
    fail(E::UnsupportedClientType{found(Key::clientType)});
  }
  // Fractions are cut toward zero before the sign test, so -0.5 passes as 0 and -1.5 fails as -1.
  std::optional<std::int64_t> tunable(Key key) const {
    auto m = measure(key);
    if (!m) return std::nullopt;
    double whole = std::trunc(*m);
    // The limits lie just inside the 64-bit range, so the cast in the last branch isn't reached
    // with a finite value too large for it.
    auto number = whole >= 9.2e18    ? std::numeric_limits<std::int64_t>::max()
                  : whole <= -9.2e18 ? std::numeric_limits<std::int64_t>::min()
                                     : static_cast<std::int64_t>(whole);
    if (number < 0) fail(E::NegativeTunable{key, number});
    return number;
  }
  // Out-of-range values are clamped, not refused: 1e12 becomes 2147483647. A value that isn't a
  // number gets the fallback.
  std::int64_t bound(Key key, std::int64_t fallback) const {
    auto m = measure(key);
    return m ? clamp32(*m) : fallback;
  }

  static std::int32_t clamp32(double value) {
    double whole = std::trunc(value);
    // Written as a negated comparison so that NaN, which compares false with everything, also ends
    // here and doesn't reach the cast.
    if (!(whole >= std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    if (whole > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(whole);
  }

 private:
  const json& parameters_;
};

// Traversal is settled first because the rules for the client type and for explainUnreachable both
// depend on it. It has no default: a missing or unknown one fails.
BridgeAXReadOptions readOptions(const Fields& fields) {
  BridgeAXReadOptions options;
  auto traversal = fields.word<BridgeAXTraversal>(Key::traversal);
  if (!traversal) fail(E::UnsupportedTraversal{fields.found(Key::traversal)});
  options.traversal = *traversal;
  options.clientType = fields.clientType();
  if (options.clientType != BridgeAXClientType::noClient && options.traversal != BridgeAXTraversal::semantic)
    fail(E::ClientTypeNeedsSemanticTraversal{options.traversal});
  try {
    options.explainUnreachable = fields.flag(Key::explainUnreachable);
  } catch (const BridgeAXRequestError&) {
    // Rethrows the original error for viewHierarchy. This works because options.traversal was set
    // before the flag was read.
    if (options.traversal == BridgeAXTraversal::viewHierarchy) throw;
    options.explainUnreachable = false;
  }
  options.maxDepth = fields.bound(Key::maxDepth, BridgeAXReadOptions::defaultMaxDepth);
  options.maxNodes = fields.bound(Key::maxNodes, BridgeAXReadOptions::defaultMaxNodes);
  options.attributes = fields.attributes();
  // Stays optional, so a request that doesn't mention the mode remains distinct from one that
  // turns it off.
  options.automationMode = fields.truth(Key::automationMode);
  return options;
}

// Shared by perform and setValue, which differ in the kind they pass. The verb's text serves just
// to name the request when the point is missing.
BridgeAXWriteRequest writeRequest(const Fields& fields, BridgeAXWriteRequest::Kind kind, const std::string& verb,
                                  std::optional<std::int32_t> pid, std::optional<std::uint32_t> displayID) {
  auto point = fields.point();
  if (!point) fail(E::MissingPoint{verb});
  // Filled by position, so this list has to follow the member order of BridgeAXWriteRequest.
  BridgeAXWriteRequest request{std::move(kind), point->first, point->second, pid,
                               std::nullopt,    displayID,    std::nullopt};
  auto key = fields.text(Key::assertKey), value = fields.text(Key::assertValue);
  // Either both parts are text or neither is. A text key with the number 5 as its value counts as
  // unpaired, and this check is what allows *value to be read below without a test of its own.
  if (key.has_value() != value.has_value()) fail(E::UnpairedAssertion{});
  if (key) {
    auto node = fromRawValue<BridgeAXWire::Node>(*key);
    if (!node) fail(E::UnassertableKey{*key});
    request.assertion = BridgeAXWriteAssertion{*node, *value};
  }
  request.attributes = fields.attributes();
  return request;
}

// A setting that is present but not text is reported as missing. The name itself isn't checked
// here.
std::string settingName(const Fields& fields) {
  auto setting = fields.text(Key::setting);
  if (!setting) fail(E::MissingSetting{});
  return *setting;
}

}  // namespace

namespace AXBridgeArguments {

AccessibilityParameterDictionary request(const std::string& action, const std::vector<std::string>& arguments) {
  json parameters = json::object();
  parameters[keyOf(Key::verb)] = action;
  // Takes the arguments two at a time, so a single word left at the end is ignored. An unknown
  // flag is skipped together with its value, and when a flag is repeated the last value wins.
  for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
    for (auto key : allCases<Key>()) {
      auto flag = BridgeAXWire::flag(key);
      if (flag && *flag == arguments[i]) {
        parameters[keyOf(key)] = converted(key, arguments[i + 1]);
        break;
      }
    }
  }
  return parameters;
}

}  // namespace AXBridgeArguments

namespace AccessibilityParameters {

// The order of the tests matters: is_number_integer is also true for unsigned values and is_number
// for both, so the narrower kinds come first.
Found found(const json& value) {
  if (value.is_string()) return Found{value.get<std::string>()};
  if (value.is_boolean()) return Found{value.get<bool>()};
  if (value.is_number_unsigned()) {
    auto number = value.get<std::uint64_t>();
    // An unsigned value above the signed 64-bit maximum can't be held as an integer here, so
    // 9223372036854775808 is reported as a double.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return Found{static_cast<double>(number)};
    return Found{static_cast<std::int64_t>(number)};
  }
  if (value.is_number_integer()) return Found{value.get<std::int64_t>()};
  if (value.is_number()) return Found{value.get<double>()};
  if (value.is_null()) return Found{Found::Null{}};
  if (value.is_array()) return Found{Found::Array{}};
  return Found{Found::Object{}};
}

BridgeAXRequest request(const AccessibilityParameterDictionary& parameters) {
  if (!parameters.is_object()) fail(E::UnsupportedVerb{std::nullopt});
  Fields fields(parameters);
  auto verb = fields.word<BridgeAXWire::Verb>(Key::verb);
  if (!verb) fail(E::UnsupportedVerb{fields.found(Key::verb)});
  auto verbText = std::string(rawValue(*verb));
  // Read before the verb is looked at, so a pid of 0 or a bad display fails even a displays
  // request, which uses neither.
  auto pid = fields.pid();
  auto displayID = fields.displayID();
  using V = BridgeAXWire::Verb;
  switch (*verb) {
    case V::displays:
      return {R::Displays{}};
    case V::describe: {
      auto options = readOptions(fields);
      // With a pid the point and method aren't read, so a bad method goes unreported. The options
      // were checked before, so their errors come ahead of MissingPoint.
      if (pid) return {R::Read{*pid, options, displayID}};
      auto point = fields.point();
      if (!point) fail(E::MissingPoint{verbText});
      return {R::ReadFrontmost{point->first, point->second, fields.method(), options, displayID}};
    }
    case V::hitTest: {
      auto point = fields.point();
      if (!point) fail(E::MissingPoint{verbText});
      auto attributes = fields.attributes();
      return {R::HitTest{point->first, point->second, attributes, fields.clientType(), displayID, pid}};
    }
    case V::perform: {
      auto action = fields.word<BridgeAXWire::Action>(Key::action);
      if (!action) fail(E::UnsupportedAction{fields.found(Key::action)});
      return {R::Write{writeRequest(fields, BridgeAXWriteRequest::Perform{*action}, verbText, pid, displayID)}};
    }
    case V::setValue: {
      // Checked before writeRequest, so a request lacking both value and point reports the value.
      // Empty text counts as a value.
      auto value = fields.text(Key::value);
      if (!value) fail(E::MissingValue{});
      return {R::Write{writeRequest(fields, BridgeAXWriteRequest::SetValue{*value}, verbText, pid, displayID)}};
    }
    case V::settingsGet:
      return {R::DeviceSettingRead{settingName(fields)}};
    case V::settingsSet: {
      auto setting = settingName(fields);
      auto enabled = fields.truth(Key::enabled);
      if (!enabled) fail(E::MissingEnabled{});
      return {R::DeviceSettingWrite{setting, *enabled}};
    }
    case V::settingsObserve:
      return {R::DeviceSettingChanges{settingName(fields)}};
    case V::quiet: {
      auto busy = fields.tunable(Key::busyThresholdMs);
      auto quiet = fields.tunable(Key::quietWindowMs);
      // Quiescence can do without a point, so a missing or incomplete one becomes (0, 0) instead
      // of an error.
      auto point = fields.point().value_or(std::pair{0.0, 0.0});
      return {R::Quiescence{pid, busy, quiet, displayID, fields.method(), point.first, point.second}};
    }
  }
  // Catches a verb that has no case above, so the function can't run off its end without a result.
  fail(E::UnsupportedVerb{fields.found(Key::verb)});
}

BridgeAXRequest request(std::string_view bytes) {
  json parameters;
  try {
    // Parser errors are turned into a request error, so callers need not handle the JSON library's
    // exceptions for malformed bytes.
    parameters = json::parse(bytes);
  } catch (const json::exception&) {
    fail(E::UnsupportedVerb{std::nullopt});
  }
  if (!parameters.is_object()) fail(E::UnsupportedVerb{std::nullopt});
  return request(parameters);
}

}  // namespace AccessibilityParameters

}  // namespace VenmoorSupport
