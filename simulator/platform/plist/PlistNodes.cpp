#include "platform/plist/PlistNodes.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/plist/BinaryPropertyList.hpp"

namespace simplat::PlistNodes {
namespace {

using Owned = std::unique_ptr<void, void (*)(plist_t)>;

bool plainText(const std::string& text) { return text.find('\0') == std::string::npos; }

/// The value as a libplist node; null for a text holding a NUL.
plist_t node(const PlistValue& value) {
  if (auto* text = value.string()) return plainText(*text) ? plist_new_string(text->c_str()) : nullptr;
  if (auto* flag = std::get_if<bool>(&value.value)) return plist_new_bool(*flag ? 1 : 0);
  if (auto* integer = std::get_if<std::int64_t>(&value.value))
    return plist_new_uint(static_cast<std::uint64_t>(*integer));
  if (auto* real = std::get_if<double>(&value.value)) return plist_new_real(*real);
  if (auto* data = std::get_if<PlistValue::Data>(&value.value))
    return plist_new_data(reinterpret_cast<const char*>(data->data()), data->size());
  if (auto* date = std::get_if<PlistDate>(&value.value)) {
    double seconds = std::floor(date->sinceReferenceDate);
    if (!(std::fabs(seconds) <= std::numeric_limits<std::int32_t>::max())) return nullptr;
    auto micro = static_cast<std::int32_t>(std::lround((date->sinceReferenceDate - seconds) * 1e6));
    return plist_new_date(static_cast<std::int32_t>(seconds), micro);
  }
  if (auto* uid = value.uid()) return plist_new_uid(uid->index);
  if (auto* array = value.array()) {
    Owned out(plist_new_array(), plist_free);
    for (const auto& item : *array) {
      auto converted = node(item);
      if (!converted) return nullptr;
      plist_array_append_item(out.get(), converted);
    }
    return out.release();
  }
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
  if (size > BinaryPropertyList::maximumBytes) return say("the property list is too large");
  plist_t tree = nullptr;
  plist_from_memory(bytes, static_cast<std::uint32_t>(size), &tree);
  return tree ? tree : say("not a property list");
}

}  // namespace simplat::PlistNodes
