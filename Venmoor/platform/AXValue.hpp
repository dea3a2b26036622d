// The objects the simulated accessibility frameworks answer with, standing
// in for the platform's object graph: nil, the null object, Booleans and
// numbers (with their storage kind), strings, lists, dictionaries (ordered,
// with object keys), error objects, element references, accessibility
// values holding geometry and boxed structures with a type encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace VenmoorPlatform {

/// An accessibility element: the system-wide element, an application's
/// element (its scene's root), one element of an application's scene, or
/// the platform translator's object for an element (not an AXUIElement).
struct AXUIElement {
  enum class Kind { systemWide, application, element, translation };
  Kind kind = Kind::element;
  int pid = 0;
  std::uint64_t id = 0;
  bool operator==(const AXUIElement&) const = default;
};
using AXUIElementRef = std::shared_ptr<const AXUIElement>;

/// An error object: domain, code, localized description and the
/// "accessibility-error" number of its information.
struct AXErrorObject {
  std::string domain;
  std::int64_t code = 0;
  std::string description;
  std::optional<std::int32_t> axError;
  bool operator==(const AXErrorObject&) const = default;
};

/// An accessibility value (AXValueRef): type 1 a point, 3 a rectangle.
struct AXGeometryValue {
  int type = 3;
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const AXGeometryValue&) const = default;
};

/// A boxed structure (NSValue) with its type encoding and its doubles.
struct AXBoxedValue {
  std::string encoding;
  std::vector<double> components;
  bool operator==(const AXBoxedValue&) const = default;
};

class AXValue;
using AXArray = std::vector<AXValue>;
using AXDictionary = std::vector<std::pair<AXValue, AXValue>>;

class AXValue {
 public:
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Storage = std::variant<std::monostate, Null, bool, std::int64_t, std::uint64_t, double, std::string,
                               std::shared_ptr<const AXArray>, std::shared_ptr<const AXDictionary>, AXErrorObject,
                               AXUIElementRef, AXGeometryValue, AXBoxedValue>;

  AXValue() = default;
  AXValue(Null v) : storage_(v) {}
  AXValue(bool v) : storage_(v) {}
  AXValue(int v) : storage_(std::int64_t{v}) {}
  AXValue(std::int64_t v) : storage_(v) {}
  AXValue(std::uint64_t v) : storage_(v) {}
  AXValue(double v) : storage_(v) {}
  AXValue(const char* v) : storage_(std::string(v)) {}
  AXValue(std::string v) : storage_(std::move(v)) {}
  AXValue(AXArray v) : storage_(std::make_shared<const AXArray>(std::move(v))) {}
  AXValue(AXDictionary v) : storage_(std::make_shared<const AXDictionary>(std::move(v))) {}
  AXValue(AXErrorObject v) : storage_(std::move(v)) {}
  AXValue(AXUIElementRef v) : storage_(std::move(v)) {}
  AXValue(AXGeometryValue v) : storage_(v) {}
  AXValue(AXBoxedValue v) : storage_(std::move(v)) {}

  const Storage& storage() const { return storage_; }
  bool isNil() const { return std::holds_alternative<std::monostate>(storage_); }
  bool isNull() const { return std::holds_alternative<Null>(storage_); }
  bool isBoolean() const { return std::holds_alternative<bool>(storage_); }
  bool isNumber() const;  ///< Booleans included, as the platform's numbers are
  bool isString() const { return std::holds_alternative<std::string>(storage_); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&storage_);
  }
  const AXArray* array() const;
  const AXDictionary* dictionary() const;
  /// The value of a key in a dictionary (nil when absent or not one).
  AXValue operator[](const AXValue& key) const;
  /// A number's double value; nothing for anything else.
  std::optional<double> doubleValue() const;
  /// The platform's description text of the value.
  std::string description() const;

  bool operator==(const AXValue& other) const;

 private:
  Storage storage_;
};

}  // namespace VenmoorPlatform
