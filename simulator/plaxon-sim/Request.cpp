// Request decoding and the getters. A failing getter changes nothing; the
// first failure ends the request with its HelperError.
#include "plaxon-sim/Request.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <map>

#include <fmt/format.h>

namespace PlaxonSim {

HelperError HelperError::missing(const std::string& key) { return {Kind::missing, "missing parameter '" + key + "'"}; }
HelperError HelperError::outOfRange(const std::string& key, double limit) {
  // The cast prints the limit without a fraction, which suits the whole limits passed in this
  // file, 100000 and 60.
  return {Kind::outOfRange,
          fmt::format("'{}' must be a finite number no larger than {}", key, static_cast<long long>(limit))};
}
HelperError HelperError::restarted(const std::string& udid) {
  return {Kind::restarted, "simulator " + udid + " was detached or restarted while this ran; try again"};
}
HelperError HelperError::unknownOperation(const std::string& op) {
  return {Kind::unknownOperation, "unknown op '" + op + "'"};
}
HelperError HelperError::noSuchDevice(const std::string& udid) {
  return {Kind::noSuchDevice, "no simulator with UDID " + udid};
}
HelperError HelperError::notBooted(const std::string& udid, const std::string& stateWord) {
  return {Kind::notBooted, "simulator " + udid + " is not booted (state: " + stateWord + ")"};
}
HelperError HelperError::notAttached(const std::string& udid) {
  return {Kind::notAttached, "simulator " + udid + " has no display attached"};
}
HelperError HelperError::unknownButton(const std::string& name) {
  return {Kind::unknownButton, "unknown button '" + name + "'"};
}
HelperError HelperError::unknownKey(const std::string& name) {
  return {Kind::unknownKey, "unknown key '" + name + "'"};
}
HelperError HelperError::notAbsolute(const std::string& key) {
  return {Kind::notAbsolute, "'" + key + "' must be an absolute path"};
}

HelperError HelperError::wrongType(const std::string& key, const std::string& expected) {
  return {Kind::wrongType, "wrong type for parameter '" + key + "' (expected " + expected + ")"};
}

HelperError HelperError::handOffFailed(const std::string& udid, const std::string& failure) {
  return {Kind::handOffFailed,
          "the framebuffer service did not take simulator " + udid + "'s display surface (" + failure + ")"};
}

HelperError HelperError::inputLockFailed(const std::string& udid, const std::string& reason) {
  return {Kind::inputLockFailed, "the input lock of simulator " + udid + " could not be taken: " + reason};
}

HelperError HelperError::screenshotFailed(const std::string& path) {
  return {Kind::screenshotFailed, "could not write a screenshot to " + path};
}
HelperError HelperError::noElement(const std::string& label) {
  return {Kind::noElement, "no element on screen has a label containing \"" + label + "\""};
}
HelperError HelperError::pathTooLong() {
  return {Kind::pathTooLong, "the path's dt_ms add up to more than 30 seconds"};
}

std::optional<Request> Request::parse(std::string_view line) {
  // With the last argument false, bad JSON gives a discarded value instead of an exception;
  // refusalOf parses the line again to get the message.
  auto object = nlohmann::json::parse(line, nullptr, false);
  if (object.is_discarded() || !object.is_object()) return std::nullopt;
  auto id = object.find("id");
  auto op = object.find("op");
  if (id == object.end() || op == object.end() || !op->is_string()) return std::nullopt;
  std::optional<RequestId> value;
  // Unsigned is tested first because the library also calls unsigned values integers, and one
  // above 2^63-1 would not fit the signed branch. A number such as 1.0 matches neither branch and
  // is refused.
  if (id->is_number_unsigned())
    value = RequestId::fromUnsigned(id->get<std::uint64_t>());
  else if (id->is_number_integer())
    value = RequestId(id->get<std::int64_t>());
  if (!value) return std::nullopt;
  // Copied before the object is moved, because op points into it.
  auto name = op->get<std::string>();
  return Request(*value, std::move(name), std::move(object));
}

// Works on the raw characters, so the scanner can read an id from a line that is not valid JSON as
// a whole. It accepts only what JSON allows for an integer: no plus sign, no spaces, no fraction
// and no exponent.
std::optional<RequestId> parseRequestId(std::string_view text) {
  bool negative = !text.empty() && text.front() == '-';
  auto digits = text.substr(negative ? 1 : 0);
  // Twenty digits are the length of 2^64-1. JSON has no leading zeros, so "0" passes and "007"
  // does not.
  if (digits.empty() || digits.size() > 20 || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (negative) {
    std::int64_t value = 0;
    // Parsed together with its minus sign, so that -9223372036854775808 works; its digits alone do
    // not fit a signed 64-bit value.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return RequestId(value);
  }
  std::uint64_t value = 0;
  // Twenty digits can still be too large: 18446744073709551616 is one past the maximum and fails
  // here with a range error.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return RequestId::fromUnsigned(value);
}

// Called when the character after a top-level scalar arrives, since only that shows the value is
// complete. Scalars inside nested values never get here.
void RequestIdScanner::finishScalar() {
  // The last integer "id" counts; one of another kind leaves it.
  if (keyIsId_)
    if (auto id = parseRequestId(scalar_)) id_ = id;
  scalar_.clear();
}

// All progress is kept in members, so a line may be split between calls at any byte, even inside
// an escape. For {"id":7} the key state leads to keyText, which collects id; the colon leads to
// value, the 7 starts a scalar, and the closing brace stores 7 and ends in closed. After closed or
// broken, further bytes are ignored and an id already found is kept.
void RequestIdScanner::feed(std::string_view bytes) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  for (char c : bytes) {
    switch (state_) {
      case State::broken:
      case State::closed:
        return;
      case State::start:
        if (space(c)) break;
        state_ = c == '{' ? State::key : State::broken;
        break;
      case State::key:
        if (space(c)) break;
        if (c == '"') {
          state_ = State::keyText;
          key_.clear();
        } else {
          state_ = c == '}' ? State::closed : State::broken;
        }
        break;
      case State::keyText:
        if (escaped_) {
          escaped_ = false;
          // The backslash stays at the front whatever is appended later, so the comparison with
          // "id" fails for this key.
          key_ = "\\";  // an escaped key is no plain "id"
        } else if (c == '\\') {
          escaped_ = true;
        } else if (c == '"') {
          keyIsId_ = key_ == "id";
          state_ = State::colon;
        } else if (key_.size() < 3) {
          key_.push_back(c);
        } else {
          key_ = "\\";
        }
        break;
      case State::colon:
        if (space(c)) break;
        state_ = c == ':' ? State::value : State::broken;
        break;
      case State::value:
        if (space(c)) break;
        if (c == '"' || c == '{' || c == '[') {
          state_ = c == '"' ? State::stringValue : State::nested;
          // The depth tells the string state where to return: 0 for a string that is itself the
          // top-level value, 1 or more for one inside a nested value.
          depth_ = c == '"' ? 0 : 1;
        } else {
          state_ = State::scalar;
          // Any other first character starts a scalar, so true and null are collected too;
          // parseRequestId rejects them later.
          scalar_.assign(1, c);
        }
        break;
      case State::stringValue:
        if (escaped_)
          escaped_ = false;
        else if (c == '\\')
          escaped_ = true;
        else if (c == '"')
          state_ = depth_ > 0 ? State::nested : State::after;
        break;
      case State::scalar:
        // The ending character also counts as structure: a comma leads to the next key, a brace
        // closes the object, and a space leaves the comma or brace still to come.
        if (c == ',' || c == '}' || space(c)) {
          finishScalar();
          state_ = c == ',' ? State::key : c == '}' ? State::closed : State::after;
        } else if (scalar_.size() < 32) {
          scalar_.push_back(c);
        } else {
          // Later characters are added behind the x, so the text cannot turn into digits again.
          scalar_ = "x";  // too long for any id
        }
        break;
      case State::nested:
        // Strings are left to their own state, so brackets inside them do not change the depth.
        // The two kinds of bracket are counted together without checking that they match.
        if (c == '"')
          state_ = State::stringValue;
        else if (c == '{' || c == '[')
          ++depth_;
        else if ((c == '}' || c == ']') && --depth_ == 0)
          state_ = State::after;
        break;
      case State::after:
        if (space(c)) break;
        state_ = c == ',' ? State::key : c == '}' ? State::closed : State::broken;
        break;
    }
  }
}

std::optional<RequestId> RequestIdScanner::id() const {
  // A line cut off inside the number has no ending character: {"id":12 still gives 12. If the open
  // text is no integer, an earlier id is used.
  if (state_ == State::scalar && keyIsId_)
    if (auto id = parseRequestId(scalar_)) return id;
  return id_;
}

namespace {

/// The parser's message without its prefix and without the bytes it last
/// read (which may not be text).
std::string parseProblem(const std::string& what) {
  std::string text = what;
  if (auto end = text.find("] "); text.starts_with("[json.exception") && end != std::string::npos)
    text.erase(0, end + 2);
  if (auto last = text.find("; last read:"); last != std::string::npos) text.erase(last);
  return text;
}

}  // namespace

// The scanner runs before the parser, so even a line that is broken JSON can be answered under its
// id when one was found.
Refusal refusalOf(std::string_view line) {
  RequestIdScanner scanner;
  scanner.feed(line);
  Refusal refusal{scanner.id(), {}};
  nlohmann::json object;
  try {
    object = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& error) {
    refusal.reason = "request line is not valid JSON: " + parseProblem(error.what());
    return refusal;
  }
  if (!object.is_object()) {
    refusal.reason = "request line is not a JSON object";
    return refusal;
  }
  // The order matters: once op is known to be text, the id must be why Request::parse refused the
  // line. It is then either present with the wrong type, null included, or absent.
  auto op = object.find("op");
  if (op == object.end() || op->is_null())
    refusal.reason = HelperError::missing("op").description();
  else if (!op->is_string())
    refusal.reason = HelperError::wrongType("op", "text").description();
  else if (object.contains("id"))
    refusal.reason = HelperError::wrongType("id", "an integer").description();
  else
    refusal.reason = "request line has no integer 'id'";
  return refusal;
}

std::optional<double> jsonNumber(const nlohmann::json& value) {
  if (!value.is_number()) return std::nullopt;  // booleans are no numbers
  return value.get<double>();
}

namespace {

// The pointer leads into the object and is valid only while that object lives unchanged.
const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

// Unlike typedNumber, this treats a value of the wrong type as absent; sampleDelay relies on it to
// fall back to its default.
std::optional<double> numberMember(const nlohmann::json& object, const std::string& key) {
  const auto* value = member(object, key);
  return value ? jsonNumber(*value) : std::nullopt;
}

/// A present value that is neither null nor a number is refused.
std::optional<double> typedNumber(const nlohmann::json& object, const std::string& key, const std::string& shownKey) {
  const auto* value = member(object, key);
  if (!value || value->is_null()) return std::nullopt;
  // The key looked up and the key shown differ for path entries: "x" is read from the entry, while
  // the error names the list as well.
  auto number = jsonNumber(*value);
  if (!number) throw HelperError::wrongType(shownKey, "a number");
  return number;
}

// The limit itself passes, and only the magnitude is tested, so negative numbers and durations are
// let through to the caller.
bool within(double value, double limit) { return std::isfinite(value) && std::fabs(value) <= limit; }

}  // namespace

std::string Request::string(const std::string& key) const {
  auto value = optionalString(key);
  if (!value) throw HelperError::missing(key);
  return *value;
}

std::optional<std::string> Request::optionalString(const std::string& key) const {
  const auto* value = member(parameters_, key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) throw HelperError::wrongType(key, "text");
  auto text = value->get<std::string>();
  // Empty text counts as absent, so string() reports it as a missing parameter.
  if (text.empty()) return std::nullopt;
  return text;
}

double Request::number(const std::string& key) const {
  auto value = optionalNumber(key);
  if (!value) throw HelperError::missing(key);
  return *value;
}

std::optional<double> Request::optionalNumber(const std::string& key) const {
  auto value = typedNumber(parameters_, key, key);
  if (value && !within(*value, numberLimit)) throw HelperError::outOfRange(key, numberLimit);
  return value;
}

std::optional<double> Request::duration(const std::string& key) const {
  auto value = typedNumber(parameters_, key, key);
  if (value && !within(*value, durationLimit)) throw HelperError::outOfRange(key, durationLimit);
  return value;
}

std::pair<double, double> point(const Request& request, const std::string& x, const std::string& y) {
  // Read before y, so when both are bad the error names x.
  double first = request.number(x);
  return {first, request.number(y)};
}

QZSimulatorControl::SimulatorHIDButton button(const std::string& name) {
  using QZSimulatorControl::SimulatorHIDButton;
  // The keys must be lower case, because the name is lowered before the search; "Volume-Up" finds
  // volume-up.
  static const std::map<std::string, SimulatorHIDButton> buttons{
      {"home", SimulatorHIDButton::homeButton},    {"lock", SimulatorHIDButton::lock},
      {"side", SimulatorHIDButton::sideButton},    {"siri", SimulatorHIDButton::siri},
      {"volume-up", SimulatorHIDButton::volumeUp}, {"volume-down", SimulatorHIDButton::volumeDown},
      {"apple-pay", SimulatorHIDButton::applePay}};
  std::string lower = name;
  // The unsigned char matters: tolower is undefined for negative values, which bytes outside ASCII
  // can have as plain char.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  auto found = buttons.find(lower);
  if (found == buttons.end()) throw HelperError::unknownButton(name);
  return found->second;
}

double sampleDelay(const nlohmann::json& entry) {
  auto ms = numberMember(entry, "dt_ms");
  // For example, 250 gives 0.25 s and -5 gives 0, while 5000 is cut to 1 s at the end. A missing
  // or non-numeric dt_ms gives 0.016.
  double delay = ms ? std::max(*ms / 1000.0, 0.0) : 0.016;
  // std::max and std::min return their first argument when a comparison is false, so a NaN would
  // pass through both.
  if (std::isnan(delay)) delay = 0;
  return std::min(delay, 1.0);
}

std::vector<PathSample> pathSamples(const Request& request, const std::string& key) {
  const auto* list = member(request.parameters(), key);
  // A missing key, another type, an empty list and an entry that is no object all give the same
  // error, before any sample is read.
  if (!list || !list->is_array() || list->empty() ||
      !std::all_of(list->begin(), list->end(), [](const auto& e) { return e.is_object(); })) {
    throw HelperError::missing(key);
  }
  std::vector<PathSample> samples;
  double total = 0;
  for (const auto& entry : *list) {
    auto x = typedNumber(entry, "x", key + "[].x/y");
    auto y = typedNumber(entry, "y", key + "[].x/y");
    if (!x || !y) throw HelperError::missing(key + "[].x/y");
    if (!within(*x, numberLimit) || !within(*y, numberLimit)) throw HelperError::outOfRange(key + "[]", numberLimit);
    double delay = sampleDelay(entry);
    // Adds the limited delays, not the raw dt_ms: 30 entries of 5000 ms count as 30 s and pass,
    // and a 31st is refused. Testing inside the loop stops at the first entry over the limit.
    total += delay;
    if (total > pathLimit) throw HelperError::pathTooLong();
    samples.push_back({*x, *y, delay});
  }
  return samples;
}

}  // namespace PlaxonSim
