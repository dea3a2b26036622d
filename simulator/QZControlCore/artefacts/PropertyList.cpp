#include "QZControlCore/artefacts/PropertyList.hpp"

#include <plist/plist.h>

#include <filesystem>
#include <memory>

#include "QZControlCore/io/Files.hpp"
#include "platform/plist/BinaryPropertyList.hpp"

namespace QZControlCore {

namespace {

// Deeper than any real Info.plist; a list nested further is refused whole,
// so that reading it cannot run the stack out.
constexpr int kMostDepth = 256;
// libplist frees a list recursively: past some hundred thousand levels it
// runs the stack out itself. No real Info.plist comes near this size, and
// within it no list can nest that deep.
constexpr std::size_t kMostBytes = 512 * 1024;

std::optional<PropertyListValue> convert(plist_t node, int depth = 0) {
  if (depth > kMostDepth) return std::nullopt;
  PropertyListValue out;
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* text = plist_get_string_ptr(node, &length);
      out.value = std::string(text ? text : "", length);
      break;
    }
    case PLIST_BOOLEAN: {
      std::uint8_t flag = 0;
      plist_get_bool_val(node, &flag);
      out.value = flag != 0;
      break;
    }
    case PLIST_UINT: {
      std::uint64_t number = 0;
      plist_get_uint_val(node, &number);
      out.value = static_cast<std::int64_t>(number);
      break;
    }
    case PLIST_REAL: {
      double number = 0;
      plist_get_real_val(node, &number);
      out.value = number;
      break;
    }
    case PLIST_ARRAY: {
      PropertyListValue::Array items;
      for (std::uint32_t i = 0; i < plist_array_get_size(node); ++i) {
        auto item = convert(plist_array_get_item(node, i), depth + 1);
        if (!item) return std::nullopt;
        items.push_back(std::move(*item));
      }
      out.value = std::move(items);
      break;
    }
    case PLIST_DICT: {
      PropertyListValue::Dictionary entries;
      plist_dict_iter iterator = nullptr;
      plist_dict_new_iter(node, &iterator);
      while (true) {
        char* key = nullptr;
        plist_t item = nullptr;
        plist_dict_next_item(node, iterator, &key, &item);
        if (!key) break;
        auto value = convert(item, depth + 1);
        if (!value) {
          std::free(key);
          std::free(iterator);
          return std::nullopt;
        }
        entries[key] = std::move(*value);
        std::free(key);
      }
      std::free(iterator);
      out.value = std::move(entries);
      break;
    }
    default:
      break;
  }
  return out;
}

// A value of the binary reader as libplist's would convert: dates, data and
// UIDs have no counterpart and read as empty. Nothing when a dictionary key
// holds a NUL, which libplist's key accessors cannot take.
std::optional<PropertyListValue> convert(const simplat::PlistValue& node) {
  PropertyListValue out;
  if (auto* text = node.string()) {
    out.value = *text;
  } else if (auto* flag = std::get_if<bool>(&node.value)) {
    out.value = *flag;
  } else if (auto* integer = std::get_if<std::int64_t>(&node.value)) {
    out.value = *integer;
  } else if (auto* large = std::get_if<simplat::PlistUnsigned>(&node.value)) {
    out.value = static_cast<std::int64_t>(large->value);  // as libplist's integer accessor gives it
  } else if (auto* real = std::get_if<double>(&node.value)) {
    out.value = *real;
  } else if (auto* array = node.array()) {
    PropertyListValue::Array items;
    for (const auto& item : *array) {
      auto converted = convert(item);
      if (!converted) return std::nullopt;
      items.push_back(std::move(*converted));
    }
    out.value = std::move(items);
  } else if (auto* dictionary = node.dictionary()) {
    PropertyListValue::Dictionary entries;
    for (const auto& [key, item] : *dictionary) {
      if (key.find('\0') != std::string::npos) return std::nullopt;
      auto converted = convert(item);
      if (!converted) return std::nullopt;
      entries.emplace(key, std::move(*converted));
    }
    out.value = std::move(entries);
  }
  return out;
}

// libplist 2.2 asserts on a binary dictionary key with a NUL in it, so
// binary lists go through the bounded reader of the platform instead.
std::optional<PropertyListValue> readBinary(const std::string& bytes) {
  auto read = simplat::BinaryPropertyList::read(bytes);
  if (!read.value) return std::nullopt;
  return convert(*read.value);
}

std::optional<PropertyListValue> readXML(const std::string& bytes) {
  plist_t root = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &root);
  if (!root) return std::nullopt;
  std::unique_ptr<void, void (*)(plist_t)> owner(root, plist_free);
  return convert(root);
}

}  // namespace

std::optional<PropertyListValue::Dictionary> readPropertyListDictionary(const std::string& path) {
  auto bytes = readWholeFile(path, kMostBytes);
  if (!bytes || bytes->empty()) return std::nullopt;
  auto converted = bytes->starts_with("bplist00") ? readBinary(*bytes) : readXML(*bytes);
  if (!converted) return std::nullopt;
  if (auto dictionary = converted->dictionary()) return *dictionary;
  return std::nullopt;
}

std::optional<PlatformBundle> PlatformBundle::open(const std::string& path) {
  std::error_code error;
  if (!std::filesystem::is_directory(path, error)) return std::nullopt;
  PlatformBundle bundle;
  bundle.path_ = path;
  bundle.contentsLayout_ = std::filesystem::is_directory(std::filesystem::path(path) / "Contents", error);
  auto infoPath = bundle.contentsLayout_ ? std::filesystem::path(path) / "Contents" / "Info.plist"
                                         : std::filesystem::path(path) / "Info.plist";
  if (auto info = readPropertyListDictionary(infoPath.string())) bundle.info_ = std::move(*info);
  return bundle;
}

std::optional<std::string> PlatformBundle::infoString(const std::string& key) const {
  auto found = info_.find(key);
  if (found == info_.end() || !found->second.string()) return std::nullopt;
  return *found->second.string();
}

std::optional<std::string> PlatformBundle::executablePath() const {
  auto executable = infoString("CFBundleExecutable");
  if (!executable) return std::nullopt;
  auto base = std::filesystem::path(path_);
  return (contentsLayout_ ? base / "Contents" / "MacOS" / *executable : base / *executable).string();
}

}  // namespace QZControlCore
