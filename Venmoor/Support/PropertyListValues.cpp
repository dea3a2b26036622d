/*
 * Turns a property-list value into a libplist tree, into JSON, or into a class name, each time by
 * looking at which alternative its variant holds. The two converters recurse through arrays and
 * dictionaries, building the containers bottom up. The libplist side has a branch for whatever the
 * variant holds, while the JSON side abandons the whole conversion as soon as one nested value has
 * no JSON form. The class name depends on the outermost value alone.
 */
#include "Venmoor/Support/PropertyListValues.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include "platform/plist/PlistNodes.hpp"

namespace VenmoorSupport {

using simplat::PlistValue;

plist_t toLibplist(const PlistValue& value) {
  return std::visit(
      [](const auto& v) -> plist_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) {
          return plist_new_bool(v ? 1 : 0);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return plist_new_uint(static_cast<std::uint64_t>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return plist_new_real(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return plist_new_string(v.c_str());
        } else if constexpr (std::is_same_v<T, PlistValue::Data>) {
          return plist_new_data(reinterpret_cast<const char*>(v.data()), v.size());
        } else if constexpr (std::is_same_v<T, simplat::PlistUnsigned>) {
          return simplat::PlistNodes::unsignedInteger(v);
        } else if constexpr (std::is_same_v<T, simplat::PlistDate>) {
          return simplat::PlistNodes::date(v);
        } else if constexpr (std::is_same_v<T, simplat::PlistUID>) {
          return plist_new_uid(v.index);
        } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
          // Appending hands each child node to its container, so freeing the root later frees the
          // whole tree and the children must not be freed separately.
          plist_t array = plist_new_array();
          for (const auto& item : v) plist_array_append_item(array, toLibplist(item));
          return array;
        } else {
          // Reached by whatever no branch above names, which is the dictionary; a new alternative
          // in PlistValue needs its own branch before this one.
          plist_t dictionary = plist_new_dict();
          for (const auto& [key, item] : v) plist_dict_set_item(dictionary, key.c_str(), toLibplist(item));
          return dictionary;
        }
      },
      value.value);
}

std::optional<nlohmann::json> toJSON(const PlistValue& value) {
  return std::visit(
      [](const auto& v) -> std::optional<nlohmann::json> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string>) {
          return nlohmann::json(v);
        } else if constexpr (std::is_same_v<T, simplat::PlistUnsigned>) {
          return nlohmann::json(v.value);
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no NaN or infinity, and nlohmann would write them out as null, so they are
          // refused here.
          if (!std::isfinite(v)) return std::nullopt;
          return nlohmann::json(v);
        } else if constexpr (std::is_same_v<T, PlistValue::Array>) {
          auto out = nlohmann::json::array();
          for (const auto& item : v) {
            auto converted = toJSON(item);
            // One unconvertible item drops the whole array, so the caller gets a complete document
            // or nothing.
            if (!converted) return std::nullopt;
            out.push_back(std::move(*converted));
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlistValue::Dictionary>) {
          auto out = nlohmann::json::object();
          for (const auto& [key, item] : v) {
            auto converted = toJSON(item);
            if (!converted) return std::nullopt;
            out[key] = std::move(*converted);
          }
          return out;
        } else {
          return std::nullopt;
        }
      },
      value.value);
}

// The table is indexed by the variant's alternative number, so its ten entries must keep the order
// of PlistValue's alternatives: index 3 gives "__NSCFString", index 8 "__NSDictionaryM".
// Reordering the variant would silently shift the names.
std::string platformClassName(const PlistValue& value) {
  static const char* names[] = {"__NSCFBoolean", "__NSCFNumber", "__NSCFNumber", "__NSCFString",    "__NSCFData",
                                "__NSDate",      "__NSCFType",   "__NSArrayM",   "__NSDictionaryM", "__NSCFNumber"};
  return names[value.value.index()];
}

}  // namespace VenmoorSupport
