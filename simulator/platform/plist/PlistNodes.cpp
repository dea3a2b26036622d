/*
 * Turns property list bytes into libplist trees. Bytes that begin with bplist00 are decoded into a
 * PlistValue first, which node() then converts recursively; other bytes go straight to libplist's
 * own parser. Dates and large integers are encoded as a tiny binary list and parsed back, and
 * isUnsignedInteger() uses the same encoding to tell a large integer from a negative one. A null
 * node means failure, and it ends the conversion of every container around it.
 */
#include "platform/plist/PlistNodes.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace simplat::PlistNodes {
namespace {

using Owned = std::unique_ptr<void, void (*)(plist_t)>;

// plist_new_string and plist_dict_set_item take C strings, so a text with an inner NUL would be
// cut short without notice; such texts are refused instead.
bool plainText(const std::string& text) { return text.find('\0') == std::string::npos; }

void putBigEndian(std::vector<char>& out, std::uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
}

// A leaf that libplist's constructors cannot make, through its binary
// reader: a list of the one encoded object.
plist_t leaf(const std::vector<char>& object) {
  // With a date (marker plus 8 bytes) the object fills offsets 8 to 16, so table is 17. It must be
  // taken before the offset byte is appended, since it points at that byte.
  std::vector<char> bytes{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  bytes.insert(bytes.end(), object.begin(), object.end());
  auto table = static_cast<std::uint64_t>(bytes.size());
  bytes.push_back(8);  // the object's offset
  bytes.insert(bytes.end(), 6, 0);
  bytes.push_back(1), bytes.push_back(1);  // offset and reference widths
  putBigEndian(bytes, 1);                  // one object
  putBigEndian(bytes, 0);                  // the top one
  putBigEndian(bytes, table);
  plist_t node = nullptr;
  plist_from_bin(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &node);
  return node;
}

/// The value as a libplist node; null for a text holding a NUL.
plist_t node(const PlistValue& value) {
  if (auto* text = value.string()) return plainText(*text) ? plist_new_string(text->c_str()) : nullptr;
  if (auto* flag = std::get_if<bool>(&value.value)) return plist_new_bool(*flag ? 1 : 0);
  // The cast keeps the bits: -1 becomes 0xFFFFFFFFFFFFFFFF, which libplist writes as a negative
  // number again.
  if (auto* integer = std::get_if<std::int64_t>(&value.value))
    return plist_new_uint(static_cast<std::uint64_t>(*integer));
  if (auto* large = std::get_if<PlistUnsigned>(&value.value)) return unsignedInteger(*large);
  if (auto* real = std::get_if<double>(&value.value)) return plist_new_real(*real);
  if (auto* data = std::get_if<PlistValue::Data>(&value.value))
    return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto* when = std::get_if<PlistDate>(&value.value)) return date(*when);
  if (auto* uid = value.uid()) return plist_new_uid(uid->index);
  if (auto* array = value.array()) {
    // Owned frees the half-built container when an item fails. An appended item belongs to the
    // container, so it is not freed separately.
    Owned out(plist_new_array(), plist_free);
    for (const auto& item : *array) {
      auto converted = node(item);
      if (!converted) return nullptr;
      plist_array_append_item(out.get(), converted);
    }
    return out.release();
  }
  // A dictionary is the one kind left here, so its pointer is used unchecked; a new PlistValue
  // kind needs a branch above this.
  Owned out(plist_new_dict(), plist_free);
  for (const auto& [key, item] : *value.dictionary()) {
    if (!plainText(key)) return nullptr;
    auto converted = node(item);
    if (!converted) return nullptr;
    plist_dict_set_item(out.get(), key.c_str(), converted);
  }
  return out.release();
}

}  // namespace

plist_t date(const PlistDate& value) {
  std::vector<char> object{'\x33'};
  putBigEndian(object, std::bit_cast<std::uint64_t>(value.sinceReferenceDate));
  return leaf(object);
}

// The marker 0x14 announces 2^4 = 16 bytes. The upper eight are zero, which keeps a value such as
// 2^63 positive.
plist_t unsignedInteger(const PlistUnsigned& value) {
  std::vector<char> object{'\x14'};
  putBigEndian(object, 0);
  putBigEndian(object, value.value);
  return leaf(object);
}

bool isUnsignedInteger(plist_t node) {
  if (plist_get_node_type(node) != PLIST_UINT) return false;
  std::uint64_t bits = 0;
  plist_get_uint_val(node, &bits);
  // Up to 2^63 - 1 the value is plainly in the signed range. Above it the bits are ambiguous: -1
  // and 2^64 - 1 look the same, and the written width decides.
  if (bits <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
  // libplist keeps the width only inside: its binary writer gives the
  // object's marker (0x14 for 16 bytes) right after the header.
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_bin(node, &bytes, &length);
  bool wide = bytes && length > 8 && static_cast<unsigned char>(bytes[8]) == 0x14;
  plist_to_bin_free(bytes);
  return wide;
}

plist_t read(const char* bytes, std::size_t size, std::string* error) {
  auto say = [&](const char* why) {
    if (error) *error = why;
    return plist_t{nullptr};
  };
  if (size == 0) return say("the property list is empty");
  if (size >= 8 && std::memcmp(bytes, "bplist00", 8) == 0) {
    auto read = BinaryPropertyList::read(std::string(bytes, size));
    if (!read.value) {
      if (error) *error = read.error;
      return nullptr;
    }
    auto tree = node(*read.value);
    return tree ? tree : say("the property list holds a text with a NUL character");
  }
  // Checked before the size is narrowed to 32 bits for libplist.
  if (size > BinaryPropertyList::maximumBytes) return say("the property list is too large");
  plist_t tree = nullptr;
  plist_from_memory(bytes, static_cast<std::uint32_t>(size), &tree);
  return tree ? tree : say("not a property list");
}

}  // namespace simplat::PlistNodes
