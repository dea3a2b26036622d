// The bridge's JSON reader and writer helpers, for the module's codecs and
// their tests. Writing: nlohmann's object keeps keys sorted and dump() is
// compact. Reading: Reader walks a parsed value and raises
// BridgeDecodingError naming the coding path.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "QZSimulatorBridgeProtocol/BridgeError.hpp"
#include "QZSimulatorBridgeProtocol/Words.hpp"

namespace QZSimulatorBridgeProtocol {

using Json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

std::string base64Encode(std::span<const std::uint8_t> bytes);
std::optional<Bytes> base64Decode(std::string_view text);

/// Parses text; a syntax error is dataCorrupted.
Json parseJSON(std::string_view text);
/// Compact text with sorted keys; BridgeEncodingError for invalid UTF-8.
std::string dumpJSON(const Json& value);
/// A finite number as JSON; BridgeEncodingError otherwise.
Json number(double value);

class Reader {
 public:
  Reader(const Json& value, std::string path) : value_(&value), path_(std::move(path)) {}
  const Json& value() const { return *value_; }
  const std::string& path() const { return path_; }

  [[noreturn]] void fail(BridgeDecodingError::Kind kind, const std::string& detail) const;
  void requireObject() const;
  /// A required member: missing is keyNotFound, null valueNotFound.
  Reader key(std::string_view name) const;
  /// An optional member: missing or null is nothing.
  std::optional<Reader> optionalKey(std::string_view name) const;

  std::string string() const;
  bool boolean() const;
  double number() const;
  template <class I>
  I integer() const {
    if (value_->is_number_integer() && !value_->is_number_unsigned()) {
      auto v = value_->get<std::int64_t>();
      if constexpr (std::is_signed_v<I>) {
        if (v >= std::numeric_limits<I>::min() && v <= std::numeric_limits<I>::max()) return static_cast<I>(v);
      } else {
        if (v >= 0 && static_cast<std::uint64_t>(v) <= std::numeric_limits<I>::max()) return static_cast<I>(v);
      }
      outOfRange();
    }
    if (value_->is_number_unsigned()) {
      auto v = value_->get<std::uint64_t>();
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) return static_cast<I>(v);
      outOfRange();
    }
    if (value_->is_number_float()) {
      double d = value_->get<double>();
      if (std::isfinite(d) && d == std::trunc(d) && d >= static_cast<double>(std::numeric_limits<I>::min()) &&
          d < static_cast<double>(std::numeric_limits<I>::max()) + 1.0)
        return static_cast<I>(d);
      outOfRange();
    }
    typeMismatch("a number");
  }
  Bytes bytes() const;
  template <class E>
  E word() const {
    auto text = string();
    if (auto value = fromRawValue<E>(text)) return *value;
    fail(BridgeDecodingError::Kind::dataCorrupted, "Cannot initialize from invalid raw value \"" + text + "\"");
  }
  template <class F>
  auto array(F&& element) const -> std::vector<decltype(element(std::declval<Reader>()))> {
    if (!value_->is_array()) typeMismatch("an array");
    std::vector<decltype(element(std::declval<Reader>()))> out;
    for (std::size_t i = 0; i < value_->size(); ++i)
      out.push_back(element(Reader((*value_)[i], at(std::to_string(i)))));
    return out;
  }
  std::vector<std::string> strings() const {
    return array([](const Reader& r) { return r.string(); });
  }
  /// The enumeration form: the one member named by `cases`, by its index,
  /// and a reader of its object.
  std::pair<std::size_t, Reader> oneOf(std::span<const std::string_view> cases) const;

  [[noreturn]] void typeMismatch(const std::string& expected) const;
  [[noreturn]] void outOfRange() const;

 private:
  std::string at(std::string_view name) const {
    return path_.empty() ? std::string(name) : path_ + "." + std::string(name);
  }
  const Json* value_;
  std::string path_;
};

/// {"<name>": payload}
inline Json enumCase(std::string_view name, Json payload = Json::object()) {
  Json out = Json::object();
  out[std::string(name)] = std::move(payload);
  return out;
}

template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
  if (value) object[key] = *value;
}
inline void putOptionalNumber(Json& object, const char* key, const std::optional<double>& value) {
  if (value) object[key] = number(*value);
}

}  // namespace QZSimulatorBridgeProtocol
