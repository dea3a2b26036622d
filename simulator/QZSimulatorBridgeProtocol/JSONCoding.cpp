/*
 * Holds the lowest layer of the bridge's coding: JSON text in and out, Base64 for byte fields, and
 * the Reader that type decoders use to pick values out of a parsed document. A Reader pairs a JSON
 * value with the path that led to it, and stepping to a key yields a new Reader with a longer
 * path. Each accessor checks the type before converting, so a mismatch surfaces as a
 * BridgeDecodingError naming the place. Exceptions of the JSON library met while parsing or
 * dumping are translated into the bridge's own error types.
 */
#include "QZSimulatorBridgeProtocol/JSONCoding.hpp"

namespace QZSimulatorBridgeProtocol {

namespace {

const char* kindName(BridgeDecodingError::Kind kind) {
  switch (kind) {
    case BridgeDecodingError::Kind::typeMismatch:
      return "typeMismatch";
    case BridgeDecodingError::Kind::keyNotFound:
      return "keyNotFound";
    case BridgeDecodingError::Kind::valueNotFound:
      return "valueNotFound";
    case BridgeDecodingError::Kind::dataCorrupted:
      return "dataCorrupted";
  }
  return "dataCorrupted";
}

const char* typeName(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "an array";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::binary:
      return "binary data";
    case Json::value_t::discarded:
      return "nothing";
    // The library has three number types, signed, unsigned and floating, and they share this
    // wording.
    default:
      return "a number";
  }
}

constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

// The base class is initialised first, so the text is composed while detail and path are still
// intact; the moves into the members come after. An empty path reads as "the top level".
BridgeDecodingError::BridgeDecodingError(Kind kind, std::string detail, std::string path)
    : BridgeError(std::string(kindName(kind)) + ": " + detail + " (at " + (path.empty() ? "the top level" : path) +
                  ")"),
      kind_(kind),
      detail_(std::move(detail)),
      path_(std::move(path)) {}

// Packs three bytes into 24 bits and cuts them into four 6-bit indexes, padding a short last group
// with '='. The single byte 0x4D gives the indexes 19 and 16, hence "TQ==".
std::string base64Encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) n |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) n |= bytes[i + 2];
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[n & 63] : '=';
  }
  return out;
}

// Accepts padded text alone; line breaks and spaces are rejected as they are not in the alphabet.
// Empty text succeeds with no bytes, which differs from the nullopt of a failure.
std::optional<Bytes> base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t n = 0;
    int padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the end, in the last two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        ++padding;
        // Padding still shifts, so the real bits end up in the same place as in a full group.
        // "TQ==" gives n = 0x4D0000, and its top byte is 0x4D.
        n <<= 6;
        continue;
      }
      // A character after '=' within the group, as in "TQ=A", is refused.
      if (padding > 0) return std::nullopt;
      auto at = alphabet.find(c);
      if (at == std::string_view::npos) return std::nullopt;
      n = (n << 6) | static_cast<std::uint32_t>(at);
    }
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    // Each '=' stands for one missing byte: two leave one byte in the group and one leaves two.
    if (padding < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (padding < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Json parseJSON(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::exception& e) {
    throw BridgeDecodingError(BridgeDecodingError::Kind::dataCorrupted,
                              std::string("The given data was not valid JSON: ") + e.what(), "");
  }
}

// An indent of -1 gives a single line. The strict handler makes text that is not UTF-8 throw
// instead of being replaced or dropped.
std::string dumpJSON(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& e) {
    throw BridgeEncodingError(e.what());
  }
}

// The library writes NaN and infinities as null without complaint, so they have to be stopped
// before they enter a document.
Json number(double value) {
  if (!std::isfinite(value)) throw BridgeEncodingError("a number that is not finite cannot be written as JSON");
  return value;
}

void Reader::fail(BridgeDecodingError::Kind kind, const std::string& detail) const {
  throw BridgeDecodingError(kind, detail, path_);
}

void Reader::typeMismatch(const std::string& expected) const {
  fail(BridgeDecodingError::Kind::typeMismatch,
       "Expected to decode " + expected + " but found " + typeName(*value_) + " instead.");
}

void Reader::outOfRange() const {
  fail(BridgeDecodingError::Kind::dataCorrupted, "Parsed JSON number <" + value_->dump() + "> does not fit.");
}

void Reader::requireObject() const {
  if (!value_->is_object()) typeMismatch("an object");
}

// A missing key is reported at the path of the enclosing object, a null at the path of the key
// itself.
Reader Reader::key(std::string_view name) const {
  requireObject();
  auto found = value_->find(name);
  if (found == value_->end())
    throw BridgeDecodingError(BridgeDecodingError::Kind::keyNotFound,
                              "No value associated with key \"" + std::string(name) + "\".", path_);
  if (found->is_null())
    throw BridgeDecodingError(BridgeDecodingError::Kind::valueNotFound,
                              "Expected a value for key \"" + std::string(name) + "\" but found null instead.",
                              at(name));
  return Reader(*found, at(name));
}

// Treats a missing key and a null alike, but still throws if the current value is not an object.
std::optional<Reader> Reader::optionalKey(std::string_view name) const {
  requireObject();
  auto found = value_->find(name);
  if (found == value_->end() || found->is_null()) return std::nullopt;
  return Reader(*found, at(name));
}

std::string Reader::string() const {
  if (!value_->is_string()) typeMismatch("a string");
  return value_->get<std::string>();
}

bool Reader::boolean() const {
  if (!value_->is_boolean()) typeMismatch("a boolean");
  return value_->get<bool>();
}

// Integers are accepted too and converted to double.
double Reader::number() const {
  if (!value_->is_number()) typeMismatch("a number");
  return value_->get<double>();
}

Bytes Reader::bytes() const {
  auto decoded = base64Decode(string());
  if (!decoded) fail(BridgeDecodingError::Kind::dataCorrupted, "Encountered Data is not valid Base64.");
  return *decoded;
}

// Reads an enumeration written as an object with one case key. Just the listed names are counted,
// so an unknown extra key is ignored, while none or two known ones throw the same error. The value
// under the key must itself be an object, even for a case with a simple payload.
std::pair<std::size_t, Reader> Reader::oneOf(std::span<const std::string_view> cases) const {
  requireObject();
  std::optional<std::size_t> found;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (!value_->contains(cases[i])) continue;
    if (found) fail(BridgeDecodingError::Kind::typeMismatch, invalidNumberOfKeys);
    found = i;
  }
  if (!found) fail(BridgeDecodingError::Kind::typeMismatch, invalidNumberOfKeys);
  Reader inner(value_->at(cases[*found]), at(cases[*found]));
  inner.requireObject();
  return {*found, inner};
}

}  // namespace QZSimulatorBridgeProtocol
