/*
 * Reads typed values out of XPC objects and throws an XPCDecodingError with the coding path when
 * an object does not match. The scalar readers compare the XPC type first and only then take the
 * value. XPCDecoderImpl makes the same check before it hands out a container, and the container
 * fetches entries or elements for the header's templates to decode. XPCValue goes another way: it
 * accepts whatever type it meets and copies the object graph recursively.
 */
#include "QZSimulatorControl/xpc/XPCDecoder.hpp"

#include <utf8proc.h>

namespace QZSimulatorControl {

using simplat::XPCType;
using Kind = XPCDecodingError::Kind;

namespace XPCScalar {
namespace {

void expect(const XPCObject& object, XPCType type, const XPCCodingPath& path) {
  if (object.type() != type) {
    throw XPCDecodingError(Kind::typeMismatch, path,
                           "Expected " + simplat::xpcTypeName(type) + ", found " + simplat::xpcTypeName(object.type()));
  }
}

// Steps through the text one code point at a time; utf8proc_iterate returns a negative length for
// a malformed or cut-off sequence. For the bytes 41 C3 the first step takes one byte, the second
// fails and the result is false. Empty text is valid.
bool validUTF8(const std::string& text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t at = 0, size = static_cast<utf8proc_ssize_t>(text.size());
  while (at < size) {
    utf8proc_int32_t codepoint;
    auto length = utf8proc_iterate(bytes + at, size - at, &codepoint);
    if (length <= 0) return false;
    at += length;
  }
  return true;
}

}  // namespace

bool readBool(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::boolean, path);
  return object.boolValue();
}
std::string readString(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::string, path);
  // The XPC type does not ensure usable text: the bytes may be absent, which must be tested before
  // they are dereferenced.
  if (!object.stringBytes() || !validUTF8(*object.stringBytes())) {
    throw XPCDecodingError(Kind::dataCorrupted, path, "String is not valid UTF-8");
  }
  return *object.stringBytes();
}
double readDouble(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::double_, path);
  return object.doubleValue();
}
std::int64_t readInt64(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::int64, path);
  return object.int64Value();
}
std::uint64_t readUInt64(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::uint64, path);
  return object.uint64Value();
}
XPCData readData(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::data, path);
  return {object.dataBytes()};
}
XPCUUID readUUID(const XPCObject& object, const XPCCodingPath& path) {
  expect(object, XPCType::uuid, path);
  return {object.uuidBytes()};
}
void doesNotFit(const std::string& value, const char* typeName, const XPCCodingPath& path) {
  throw XPCDecodingError(Kind::dataCorrupted, path, value + " does not fit in " + typeName);
}

}  // namespace XPCScalar

XPCValue::XPCValue(const XPCObjectPtr& o) {
  switch (o->type()) {
    case XPCType::boolean:
      value = o->boolValue();
      break;
    case XPCType::string:
      // More lenient than readString: absent bytes become an empty string and the UTF-8 check is
      // left out.
      value = o->stringBytes().value_or("");
      break;
    case XPCType::int64:
      value = o->int64Value();
      break;
    case XPCType::uint64:
      value = o->uint64Value();
      break;
    case XPCType::double_:
      value = o->doubleValue();
      break;
    case XPCType::data:
      value = XPCData{o->dataBytes()};
      break;
    case XPCType::uuid:
      value = XPCUUID{o->uuidBytes()};
      break;
    case XPCType::array: {
      Array array;
      // Each element goes through this constructor again, so recursion is as deep as the object is
      // nested.
      for (const auto& e : o->elements()) array.emplace_back(e);
      value = std::move(array);
      break;
    }
    case XPCType::dictionary: {
      Dictionary dictionary;
      for (const auto& [k, v] : o->entries()) dictionary.emplace(k, XPCValue(v));
      value = std::move(dictionary);
      break;
    }
    case XPCType::null:
      value = Null{};
      break;
    default:
      // Only the type name is kept, so two different objects of such a type compare equal.
      value = Other{simplat::xpcTypeName(o->type())};
      break;
  }
}

XPCKeyedDecodingContainer XPCDecoderImpl::keyedContainer() const {
  XPCScalar::expect(*object_, XPCType::dictionary, codingPath_);
  return {object_, codingPath_};
}

XPCUnkeyedDecodingContainer XPCDecoderImpl::unkeyedContainer() const {
  XPCScalar::expect(*object_, XPCType::array, codingPath_);
  return {object_, codingPath_};
}

std::vector<std::string> XPCKeyedDecodingContainer::allKeys() const {
  std::vector<std::string> keys;
  for (const auto& [key, value] : dictionary_->entries()) keys.push_back(key);
  return keys;
}

XPCObjectPtr XPCKeyedDecodingContainer::entry(const std::string& key) const {
  auto value = dictionary_->get(key);
  if (!value) throw XPCDecodingError(Kind::keyNotFound, path_, "Missing key " + key, key);
  return value;
}

XPCKeyedDecodingContainer XPCKeyedDecodingContainer::nestedKeyedContainer(const std::string& key) const {
  // Going through a decoder repeats the dictionary check, with the key already in the path of a
  // possible error.
  return XPCDecoderImpl(entry(key), extended(key)).keyedContainer();
}

// Gives the same dictionary at the same path, while the overload with a key steps into that entry.
XPCDecoderImpl XPCKeyedDecodingContainer::superDecoder() const { return {dictionary_, path_}; }
XPCDecoderImpl XPCKeyedDecodingContainer::superDecoder(const std::string& key) const {
  return {entry(key), extended(key)};
}

XPCObjectPtr XPCUnkeyedDecodingContainer::next() {
  if (isAtEnd()) {
    throw XPCDecodingError(Kind::valueNotFound, indexPath(),
                           "Array has no element at index " + std::to_string(currentIndex_));
  }
  return array_->at(currentIndex_++);
}

bool XPCUnkeyedDecodingContainer::decodeNil() {
  // Called only for its valueNotFound error; at the end next() throws before it moves the
  // position.
  if (isAtEnd()) next();
  // An element that is not null stays unread for the following decode(). With [null, 5], the first
  // call returns true and moves to index 1, the second returns false and stays there, and decode()
  // then reads 5.
  if (array_->at(currentIndex_)->type() != XPCType::null) return false;
  ++currentIndex_;
  return true;
}

}  // namespace QZSimulatorControl
