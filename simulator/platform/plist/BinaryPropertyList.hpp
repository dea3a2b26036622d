// Binary property lists ("bplist00") of the simulated platform: the value
// model (with the keyed archiver's UID type, which the XML form cannot
// carry) and a reader and writer. The reader takes files written by other
// programs as untrusted: the input size, every offset and object reference,
// the nesting depth and the number of objects decoded are bounded, and an
// object that contains itself is refused. Sibling: the keyed archives of the
// notification store (NotificationStore.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace simplat {

/// A keyed archiver's reference to an item of its "$objects" table.
struct PlistUID {
  std::uint32_t index = 0;
  bool operator==(const PlistUID&) const = default;
};

/// A date: seconds since 2001-01-01 00:00:00 UTC.
struct PlistDate {
  double sinceReferenceDate = 0;
  bool operator==(const PlistDate&) const = default;
};

/// An integer above the signed 64-bit range (stored as a 16-byte integer).
struct PlistUnsigned {
  std::uint64_t value = 0;
  bool operator==(const PlistUnsigned&) const = default;
};

struct PlistValue {
  using Array = std::vector<PlistValue>;
  using Dictionary = std::map<std::string, PlistValue>;
  using Data = std::vector<std::uint8_t>;
  std::variant<bool, std::int64_t, double, std::string, Data, PlistDate, PlistUID, Array, Dictionary, PlistUnsigned>
      value;

  PlistValue() : value(Dictionary{}) {}
  template <class T>
  requires std::is_constructible_v<decltype(value), T&&> PlistValue(T&& v)
      : value(std::forward<T>(v)) {}                          // NOLINT(google-explicit-constructor)
  PlistValue(const char* text) : value(std::string(text)) {}  // NOLINT(google-explicit-constructor)
  PlistValue(int number) : value(std::int64_t{number}) {}     // NOLINT(google-explicit-constructor)
  template <class T>
  PlistValue(std::in_place_type_t<T> type, T v) : value(type, std::move(v)) {}

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
  const PlistUID* uid() const { return std::get_if<PlistUID>(&value); }
  /// The value of an integer, real or boolean.
  std::optional<double> number() const;
  bool operator==(const PlistValue&) const = default;
};

namespace BinaryPropertyList {

/// Input larger than this is refused before it is looked at.
inline constexpr std::size_t maximumBytes = 16 * 1024 * 1024;
/// Containers nested deeper than this are refused.
inline constexpr std::size_t maximumDepth = 128;
/// Decoding stops after this many objects (shared references count each
/// time they are reached, so a small file cannot expand without bound).
inline constexpr std::size_t maximumDecodedObjects = 1 << 20;

struct ReadResult {
  std::optional<PlistValue> value;
  std::string error;     ///< why there is no value
  bool missing = false;  ///< simplat::readPropertyListFile: the file does not exist
};

/// The top object of a binary property list, or why it cannot be read.
ReadResult read(const std::vector<std::uint8_t>& bytes);
ReadResult read(const std::string& bytes);
/// A binary property list of the value.
std::vector<std::uint8_t> write(const PlistValue& value);

}  // namespace BinaryPropertyList

}  // namespace simplat
