// The XPC value decoder: a record reads its own fields from the containers
// (`static T decode(XPCDecoderImpl&)`), with the encoder's mapping and
// strict types: a field is read only from the XPC type the encoder writes
// for it, narrower integers are range-checked, and every mismatch is an
// XPCDecodingError naming the coding path. XPCValue is the free-form image
// of any XPC object.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "QZSimulatorControl/xpc/XPCEncoder.hpp"

namespace QZSimulatorControl {

// Reports why decoding stopped and where. The path grows by one key or "Index n" per level and is
// empty for the outermost object.
class XPCDecodingError : public SimulatorControlError {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };
  XPCDecodingError(Kind kind, XPCCodingPath codingPath, std::string description, std::string key = {})
      : SimulatorControlError(std::move(description)),
        kind_(kind),
        codingPath_(std::move(codingPath)),
        key_(std::move(key)) {}
  Kind kind() const { return kind_; }
  /// The path of the container (for keyNotFound, without the missing key).
  const XPCCodingPath& codingPath() const { return codingPath_; }
  /// The missing key (keyNotFound only).
  const std::string& key() const { return key_; }

 private:
  Kind kind_;
  XPCCodingPath codingPath_;
  std::string key_;
};

/// A free-form image of an XPC object.
struct XPCValue {
  struct Other {
    std::string typeName;
    bool operator==(const Other&) const = default;
  };
  struct Null {
    bool operator==(const Null&) const = default;
  };
  using Array = std::vector<XPCValue>;
  using Dictionary = std::map<std::string, XPCValue>;
  // Signed and unsigned integers are separate alternatives, so an int64 5 and a uint64 5 are not
  // equal.
  std::variant<bool, std::string, std::int64_t, std::uint64_t, double, XPCData, XPCUUID, Array, Dictionary, Other, Null>
      value;
  explicit XPCValue(const XPCObjectPtr& object);
  // Without this the variant would start as its first alternative, the bool false.
  XPCValue() : value(Null{}) {}
  bool operator==(const XPCValue&) const = default;
};

namespace XPCScalar {
bool readBool(const XPCObject& object, const XPCCodingPath& path);
std::string readString(const XPCObject& object, const XPCCodingPath& path);
double readDouble(const XPCObject& object, const XPCCodingPath& path);
std::int64_t readInt64(const XPCObject& object, const XPCCodingPath& path);
std::uint64_t readUInt64(const XPCObject& object, const XPCCodingPath& path);
XPCData readData(const XPCObject& object, const XPCCodingPath& path);
XPCUUID readUUID(const XPCObject& object, const XPCCodingPath& path);
[[noreturn]] void doesNotFit(const std::string& value, const char* typeName, const XPCCodingPath& path);

// Picks the reader from the C++ type at compile time. The order of the tests matters: the type
// traits call bool unsigned and floating point signed, so both must be handled before the
// signedness test or they would be read as integers.
template <class T>
T read(const XPCObject& object, const XPCCodingPath& path) {
  if constexpr (std::is_same_v<T, bool>) {
    return readBool(object, path);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readString(object, path);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(readDouble(object, path));
  } else if constexpr (std::is_signed_v<T>) {
    auto value = readInt64(object, path);
    // Narrow types are checked before the cast, which would otherwise change the value silently.
    // Reading 200 as an 8-bit signed integer exceeds 127 and throws "200 does not fit in Int8";
    // -128 still passes. Eight-byte types need no check.
    if constexpr (sizeof(T) < 8) {
      if (value < std::numeric_limits<T>::min() || value > std::numeric_limits<T>::max()) {
        doesNotFit(std::to_string(value), sizeof(T) == 1 ? "Int8" : sizeof(T) == 2 ? "Int16" : "Int32", path);
      }
    }
    return static_cast<T>(value);
  } else {
    auto value = readUInt64(object, path);
    if constexpr (sizeof(T) < 8) {
      // Only the upper bound can be broken here: 300 exceeds 255 and is refused for an 8-bit type.
      if (value > std::numeric_limits<T>::max()) {
        doesNotFit(std::to_string(value), sizeof(T) == 1 ? "UInt8" : sizeof(T) == 2 ? "UInt16" : "UInt32", path);
      }
    }
    return static_cast<T>(value);
  }
}
}  // namespace XPCScalar

class XPCDecoderImpl;
// Declared ahead because the containers call it, while its body needs XPCDecoderImpl to be
// complete.
template <class T>
T xpcDecodeValue(const XPCObjectPtr& object, const XPCCodingPath& path);

class XPCKeyedDecodingContainer {
 public:
  XPCKeyedDecodingContainer(XPCObjectPtr dictionary, XPCCodingPath path)
      : dictionary_(std::move(dictionary)), path_(std::move(path)) {}
  bool contains(const std::string& key) const { return dictionary_->get(key) != nullptr; }
  std::vector<std::string> allKeys() const;
  template <class T>
  T decode(const std::string& key) const {
    // The extended path makes an error name the field: key "b" in a container at {"a"} is reported
    // at {"a", "b"}.
    return xpcDecodeValue<T>(entry(key), extended(key));
  }
  template <class T>
  std::optional<T> decodeIfPresent(const std::string& key) const {
    // Only a missing key gives nullopt. An entry that is present but holds an XPC null or another
    // wrong type goes on to decode(), which throws typeMismatch for a scalar T.
    if (!contains(key)) return std::nullopt;
    return decode<T>(key);
  }
  /// False whatever the entry holds (an XPC null is no absent value).
  bool decodeNil(const std::string& key) const {
    // Called for its exception: a missing key throws keyNotFound instead of returning false.
    entry(key);
    return false;
  }
  XPCKeyedDecodingContainer nestedKeyedContainer(const std::string& key) const;
  XPCDecoderImpl superDecoder() const;
  XPCDecoderImpl superDecoder(const std::string& key) const;
  const XPCCodingPath& codingPath() const { return path_; }

 private:
  XPCObjectPtr entry(const std::string& key) const;
  XPCCodingPath extended(const std::string& key) const {
    auto path = path_;
    path.push_back(key);
    return path;
  }
  XPCObjectPtr dictionary_;
  XPCCodingPath path_;
};

// Reads an array front to back with a position that only moves forward. Copies of a container
// advance separately, as each has its own index.
class XPCUnkeyedDecodingContainer {
 public:
  XPCUnkeyedDecodingContainer(XPCObjectPtr array, XPCCodingPath path)
      : array_(std::move(array)), path_(std::move(path)) {}
  std::size_t count() const { return array_->count(); }
  bool isAtEnd() const { return currentIndex_ >= count(); }
  template <class T>
  T decode() {
    // Taken before next() moves the index; otherwise an error in the first element would be
    // reported at "Index 1" instead of "Index 0". The element counts as consumed even when
    // decoding it then throws.
    auto path = indexPath();
    return xpcDecodeValue<T>(next(), path);
  }
  bool decodeNil();

 private:
  XPCObjectPtr next();
  XPCCodingPath indexPath() const {
    auto path = path_;
    path.push_back(xpcIndexKey(currentIndex_));
    return path;
  }
  XPCObjectPtr array_;
  XPCCodingPath path_;
  std::size_t currentIndex_ = 0;
};

// Reads the object itself and has no position, so decode() can be repeated, for example to try
// another type after a mismatch.
class XPCSingleValueDecodingContainer {
 public:
  XPCSingleValueDecodingContainer(XPCObjectPtr object, XPCCodingPath path)
      : object_(std::move(object)), path_(std::move(path)) {}
  // Here an XPC null does count as nil, unlike in the keyed container.
  bool decodeNil() const { return object_->type() == simplat::XPCType::null; }
  template <class T>
  T decode() const {
    return xpcDecodeValue<T>(object_, path_);
  }

 private:
  XPCObjectPtr object_;
  XPCCodingPath path_;
};

class XPCDecoderImpl {
 public:
  // Accepts an object of any type; the check comes when a keyed or unkeyed container is requested.
  XPCDecoderImpl(XPCObjectPtr object, XPCCodingPath codingPath)
      : object_(std::move(object)), codingPath_(std::move(codingPath)) {}
  XPCKeyedDecodingContainer keyedContainer() const;
  XPCUnkeyedDecodingContainer unkeyedContainer() const;
  XPCSingleValueDecodingContainer singleValueContainer() const { return {object_, codingPath_}; }
  const XPCObjectPtr& object() const { return object_; }
  const XPCCodingPath& codingPath() const { return codingPath_; }

 private:
  XPCObjectPtr object_;
  XPCCodingPath codingPath_;
};

template <class T>
concept XPCDecodableRecord = requires(XPCDecoderImpl& decoder) {
  { T::decode(decoder) } -> std::same_as<T>;
};

// Chooses how to decode T at compile time, with records as the last resort. std::optional has no
// branch, so an optional field must be read with decodeIfPresent().
template <class T>
T xpcDecodeValue(const XPCObjectPtr& object, const XPCCodingPath& path) {
  if constexpr (std::is_same_v<T, XPCData>) {
    return XPCScalar::readData(*object, path);
  } else if constexpr (std::is_same_v<T, XPCUUID>) {
    return XPCScalar::readUUID(*object, path);
  } else if constexpr (std::is_same_v<T, XPCValue>) {
    return XPCValue(object);
  } else if constexpr (isXPCScalar<T>) {
    return XPCScalar::read<T>(*object, path);
  } else if constexpr (IsVector<T>::value) {
    // A non-array throws here. The first bad element ends the loop with an exception that carries
    // its index, and the values read so far are dropped.
    auto list = XPCDecoderImpl(object, path).unkeyedContainer();
    T values;
    while (!list.isAtEnd()) values.push_back(list.template decode<typename T::value_type>());
    return values;
  } else {
    // Stops compilation with a readable message when T is neither a known type nor a record.
    static_assert(XPCDecodableRecord<T>, "the type needs a static decode(XPCDecoderImpl&)");
    XPCDecoderImpl decoder(object, path);
    return T::decode(decoder);
  }
}

/// Decodes a T from the object at the empty coding path.
template <class T>
T xpcDecode(const XPCObjectPtr& object) {
  return xpcDecodeValue<T>(object, {});
}

}  // namespace QZSimulatorControl
