/*
 * Implements lookups, conversions, text form and equality over the one variant an AXValue holds.
 * Lists and dictionaries sit behind shared pointers to const contents, so copies of a value share
 * them. Description and equality descend into nested values by calling themselves on the elements,
 * and key lookup relies on that same equality.
 */
#include "Venmoor/platform/AXValue.hpp"

#include <cmath>
#include <cstdio>

namespace VenmoorPlatform {

namespace {

// Whole values below 1e15 print without a fraction, so 3.0 gives "3" and 2.5 gives "2.5". The
// bound also keeps the cast within long long; infinities and NaN go to snprintf.
std::string number(double value) {
  if (std::isfinite(value) && value == std::trunc(value) && std::fabs(value) < 1e15)
    return std::to_string(static_cast<long long>(value));
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

}  // namespace

// get() returns a pointer to the held alternative, so this tests the kind and a stored zero still
// counts as a number.
bool AXValue::isNumber() const { return isBoolean() || get<std::int64_t>() || get<std::uint64_t>() || get<double>(); }

const AXArray* AXValue::array() const {
  auto a = get<std::shared_ptr<const AXArray>>();
  return a ? a->get() : nullptr;
}

const AXDictionary* AXValue::dictionary() const {
  auto d = get<std::shared_ptr<const AXDictionary>>();
  return d ? d->get() : nullptr;
}

// Scans in order, so the first of duplicate keys wins. The key's kind must match too: an integer 1
// does not find a key stored as true or 1.0.
AXValue AXValue::operator[](const AXValue& key) const {
  if (auto d = dictionary())
    for (const auto& [k, v] : *d)
      if (k == key) return v;
  return {};
}

std::optional<double> AXValue::doubleValue() const {
  if (auto b = get<bool>()) return *b ? 1.0 : 0.0;
  // Integers beyond 2^53 in magnitude may be rounded here.
  if (auto i = get<std::int64_t>()) return static_cast<double>(*i);
  if (auto u = get<std::uint64_t>()) return static_cast<double>(*u);
  if (auto d = get<double>()) return *d;
  return std::nullopt;
}

std::string AXValue::description() const {
  struct Describe {
    std::string operator()(std::monostate) const { return "(null)"; }
    std::string operator()(Null) const { return "<null>"; }
    std::string operator()(bool v) const { return v ? "1" : "0"; }
    std::string operator()(std::int64_t v) const { return std::to_string(v); }
    std::string operator()(std::uint64_t v) const { return std::to_string(v); }
    std::string operator()(double v) const { return number(v); }
    std::string operator()(const std::string& v) const { return v; }
    std::string operator()(const std::shared_ptr<const AXArray>& v) const {
      std::string out = "(";
      for (std::size_t i = 0; i < v->size(); ++i) out += (i ? ", " : "") + (*v)[i].description();
      return out + ")";
    }
    std::string operator()(const std::shared_ptr<const AXDictionary>& v) const {
      std::string out = "{";
      // Each pair ends with "; ", including the last, so one entry reads "{a = 1; }".
      for (const auto& [key, value] : *v) out += key.description() + " = " + value.description() + "; ";
      return out + "}";
    }
    std::string operator()(const AXErrorObject& v) const {
      return "Error Domain=" + v.domain + " Code=" + std::to_string(v.code) + " \"" + v.description + "\"";
    }
    std::string operator()(const AXUIElementRef& v) const {
      if (!v) return "(null)";
      return "<AXUIElement pid=" + std::to_string(v->pid) + " id=" + std::to_string(v->id) + ">";
    }
    std::string operator()(const AXGeometryValue& v) const {
      if (v.type == 1) return "{" + number(v.x) + ", " + number(v.y) + "}";
      return "{{" + number(v.x) + ", " + number(v.y) + "}, {" + number(v.width) + ", " + number(v.height) + "}}";
    }
    std::string operator()(const AXBoxedValue& v) const {
      std::string out = "NSValue " + v.encoding + " {";
      for (std::size_t i = 0; i < v.components.size(); ++i) out += (i ? ", " : "") + number(v.components[i]);
      return out + "}";
    }
  };
  return std::visit(Describe{}, storage_);
}

// The variant's own comparison would compare shared pointers by address, so lists, dictionaries
// and elements are compared by content first. Values of different kinds reach the last line and
// are unequal.
bool AXValue::operator==(const AXValue& other) const {
  if (auto a = array(); a && other.array()) return *a == *other.array();
  if (auto d = dictionary(); d && other.dictionary()) return *d == *other.dictionary();
  if (auto e = get<AXUIElementRef>(); e && other.get<AXUIElementRef>()) {
    auto f = *other.get<AXUIElementRef>();
    // With a null reference on either side the pointers are compared: two nulls are equal, one is
    // not.
    return *e && f ? **e == *f : *e == f;
  }
  return storage_ == other.storage_;
}

}  // namespace VenmoorPlatform
