// XPCEncoder: records of the program as XPC object graphs. A record writes
// its own fields through the containers (`void encode(XPCEncoderImpl&)
// const`); the mapping: bool → bool, text → string, floating point →
// double, signed integers → int64, unsigned → uint64, XPCData → data,
// XPCUUID → uuid, lists → array, records → dictionary; an absent optional
// field writes no key, an absent value in a list writes null.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "QZSimulatorControl/shared/SimulatorErrors.hpp"
#include "platform/XPC.hpp"

namespace QZSimulatorControl {

using simplat::XPCObject;
using simplat::XPCObjectPtr;

/// A byte buffer (encoded as one data object, not as a list of numbers).
struct XPCData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const XPCData&) const = default;
};
struct XPCUUID {
  // The braces zero the bytes, so a default XPCUUID has a defined value and two of them compare
  // equal.
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const XPCUUID&) const = default;
};

using XPCCodingPath = std::vector<std::string>;
/// "Index " and the position: a list position inside a coding path.
inline std::string xpcIndexKey(std::size_t index) { return "Index " + std::to_string(index); }

/// The invalid-value encoding error.
class XPCEncodingError : public SimulatorControlError {
 public:
  XPCEncodingError(XPCCodingPath codingPath, std::string description)
      : SimulatorControlError(std::move(description)), codingPath_(std::move(codingPath)) {}
  const XPCCodingPath& codingPath() const { return codingPath_; }

 private:
  XPCCodingPath codingPath_;
};

// The shared slot into which a value writes its finished object. It starts null, and a null
// afterwards means that nothing was encoded; the caller decides whether that is an error or a null
// element.
struct XPCBox {
  XPCObjectPtr object;
};

// Used by encoder and decoder alike, so both agree on what is a scalar. Character types are
// arithmetic and therefore travel as integers.
template <class T>
inline constexpr bool isXPCScalar =
    std::is_same_v<T, bool> || std::is_arithmetic_v<T> || std::is_same_v<T, std::string>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
XPCObjectPtr xpcScalar(const T& value) {
  // bool and floating point come before the signedness test, because the traits call bool unsigned
  // and double signed. Integers are widened to 64 bits, which keeps their value: an int -5 is
  // stored as int64 -5.
  if constexpr (std::is_same_v<T, bool>)
    return XPCObject::boolean(value);
  else if constexpr (std::is_same_v<T, std::string>)
    return XPCObject::string(value);
  else if constexpr (std::is_floating_point_v<T>)
    return XPCObject::double_(static_cast<double>(value));
  else if constexpr (std::is_signed_v<T>)
    return XPCObject::int64(static_cast<std::int64_t>(value));
  else
    return XPCObject::uint64(static_cast<std::uint64_t>(value));
}

class XPCEncoderImpl;
class XPCKeyedContainer;
class XPCUnkeyedContainer;

template <class T>
void xpcEncodeValue(const T& value, const std::shared_ptr<XPCBox>& box, const XPCCodingPath& path);
/// Encodes one value into a fresh box; throws when it produced nothing.
template <class T>
XPCObjectPtr xpcEncodeNested(const T& value, const XPCCodingPath& path) {
  // A box of its own keeps the nested value from writing into the object of the record around it.
  auto box = std::make_shared<XPCBox>();
  xpcEncodeValue(value, box, path);
  // Reached by a record whose encode() requests no container, or calls only encodeNil() on a
  // single-value container.
  if (!box->object) throw XPCEncodingError(path, "Nested value did not encode any XPC object");
  return box->object;
}

class XPCKeyedContainer {
 public:
  XPCKeyedContainer(XPCObjectPtr dictionary, XPCCodingPath path)
      : dictionary_(std::move(dictionary)), path_(std::move(path)) {}
  template <class T>
  void encode(const T& value, const std::string& key) {
    // The recursion peels off one optional layer per call. For an absent value set() is not
    // called, so anything stored earlier under the key stays.
    if constexpr (IsOptional<T>::value) {
      if (value) encode(*value, key);
    } else if constexpr (isXPCScalar<T>) {
      dictionary_->set(key, xpcScalar(value));
    } else {
      // The nested value is finished before set() runs, so if it throws, this key is not touched.
      dictionary_->set(key, xpcEncodeNested(value, extended(key)));
    }
  }
  XPCKeyedContainer nestedKeyedContainer(const std::string& key) {
    auto nested = XPCObject::dictionary();
    // Attached while still empty and filled afterwards through the returned container, so the key
    // is written even if nothing follows.
    dictionary_->set(key, nested);
    return {nested, extended(key)};
  }
  XPCUnkeyedContainer nestedUnkeyedContainer(const std::string& key);
  const XPCCodingPath& codingPath() const { return path_; }

 private:
  XPCCodingPath extended(const std::string& key) const {
    auto path = path_;
    path.push_back(key);
    return path;
  }
  XPCObjectPtr dictionary_;
  XPCCodingPath path_;
};

class XPCUnkeyedContainer {
 public:
  XPCUnkeyedContainer(XPCObjectPtr array, XPCCodingPath path) : array_(std::move(array)), path_(std::move(path)) {}
  std::size_t count() const { return array_->count(); }
  template <class T>
  void encode(const T& value) {
    // An absent value still takes its place, which keeps later positions right: {1, nullopt, 3}
    // becomes [1, null, 3].
    if constexpr (IsOptional<T>::value) {
      if (value)
        encode(*value);
      else
        array_->append(XPCObject::null());
    } else if constexpr (isXPCScalar<T>) {
      array_->append(xpcScalar(value));
    } else {
      // Does not use xpcEncodeNested(), which would throw for a value that encodes nothing; in a
      // list such a value becomes null.
      auto box = std::make_shared<XPCBox>();
      xpcEncodeValue(value, box, indexPath());
      array_->append(box->object ? box->object : XPCObject::null());
    }
  }
  void encodeNil() { array_->append(XPCObject::null()); }
  XPCKeyedContainer nestedKeyedContainer() {
    auto nested = XPCObject::dictionary();
    // Must come before append(), which raises count(). With two elements present the new one is
    // "Index 2"; taken afterwards, the path would say "Index 3".
    auto path = indexPath();
    array_->append(nested);
    return {nested, path};
  }
  XPCUnkeyedContainer nestedUnkeyedContainer() {
    auto nested = XPCObject::array();
    auto path = indexPath();
    array_->append(nested);
    return {nested, path};
  }

 private:
  XPCCodingPath indexPath() const {
    auto path = path_;
    // count() is the position of the next element, so the path is right only until that element is
    // appended.
    path.push_back(xpcIndexKey(count()));
    return path;
  }
  XPCObjectPtr array_;
  XPCCodingPath path_;
};

// Defined down here because it returns XPCUnkeyedContainer by value and needs that class complete;
// inline lets several sources include the header.
inline XPCUnkeyedContainer XPCKeyedContainer::nestedUnkeyedContainer(const std::string& key) {
  auto nested = XPCObject::array();
  dictionary_->set(key, nested);
  return {nested, extended(key)};
}

// Writes straight into the box of the surrounding encoder, so the value becomes the record's whole
// encoding. A second scalar replaces the first.
class XPCSingleValueContainer {
 public:
  XPCSingleValueContainer(std::shared_ptr<XPCBox> box, XPCCodingPath path)
      : box_(std::move(box)), path_(std::move(path)) {}
  template <class T>
  void encode(const T& value) {
    if constexpr (isXPCScalar<T>)
      box_->object = xpcScalar(value);
    else
      xpcEncodeValue(value, box_, path_);
  }
  /// An absent value leaves the box as it is.
  void encodeNil() {}

 private:
  std::shared_ptr<XPCBox> box_;
  XPCCodingPath path_;
};

// Gives a record its containers, all working on one box. Nothing is created until a container is
// requested.
class XPCEncoderImpl {
 public:
  XPCEncoderImpl(std::shared_ptr<XPCBox> storage, XPCCodingPath codingPath)
      : storage_(std::move(storage)), codingPath_(std::move(codingPath)) {}
  XPCKeyedContainer keyedContainer() {
    // A second request returns the same dictionary, so parts of a record can each ask for one and
    // add their keys. It also reuses an object of another kind, so a record must keep to one kind
    // of container. Requesting it is enough to encode a record without fields as an empty
    // dictionary.
    if (!storage_->object) storage_->object = XPCObject::dictionary();
    return {storage_->object, codingPath_};
  }
  XPCUnkeyedContainer unkeyedContainer() {
    if (!storage_->object) storage_->object = XPCObject::array();
    return {storage_->object, codingPath_};
  }
  XPCSingleValueContainer singleValueContainer() { return {storage_, codingPath_}; }
  const XPCCodingPath& codingPath() const { return codingPath_; }

 private:
  std::shared_ptr<XPCBox> storage_;
  XPCCodingPath codingPath_;
};

// Requires encode() to be callable on a const value; its return type is not checked.
template <class T>
concept XPCEncodableRecord = requires(const T& value, XPCEncoderImpl& encoder) {
  value.encode(encoder);
};

template <class T>
void xpcEncodeValue(const T& value, const std::shared_ptr<XPCBox>& box, const XPCCodingPath& path) {
  if constexpr (std::is_same_v<T, XPCData>) {
    box->object = XPCObject::data(value.bytes);
  } else if constexpr (std::is_same_v<T, XPCUUID>) {
    box->object = XPCObject::uuid(value.bytes);
  } else if constexpr (isXPCScalar<T>) {
    box->object = xpcScalar(value);
  } else if constexpr (IsOptional<T>::value) {
    // Leaves the box untouched when absent. At the top level that ends in an exception, inside a
    // list in a null.
    if (value) xpcEncodeValue(*value, box, path);
  } else if constexpr (IsVector<T>::value) {
    // The array is created before the loop, so an empty vector encodes as an empty array and not
    // as nothing.
    auto list = XPCEncoderImpl(box, path).unkeyedContainer();
    for (const auto& item : value) list.encode(item);
  } else {
    static_assert(XPCEncodableRecord<T>, "the value needs an encode(XPCEncoderImpl&) const");
    XPCEncoderImpl encoder(box, path);
    value.encode(encoder);
  }
}

// Holds no state: each call uses a new box, so one encoder can serve many values.
struct XPCEncoder {
  template <class T>
  XPCObjectPtr encode(const T& value) const {
    auto box = std::make_shared<XPCBox>();
    xpcEncodeValue(value, box, {});
    // An empty std::optional passed in directly ends here.
    if (!box->object) throw XPCEncodingError({}, "Value did not encode any XPC object");
    return box->object;
  }
};

}  // namespace QZSimulatorControl
