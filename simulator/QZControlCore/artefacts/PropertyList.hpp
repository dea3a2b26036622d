// Property lists (XML through libplist, binary through the platform's bounded
// reader) and the bundle loader of the host: a directory with an Info.plist
// (at its top or in Contents/, as macOS app bundles keep it) whose
// CFBundleExecutable names the code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace QZControlCore {

struct PropertyListValue {
  using Array = std::vector<PropertyListValue>;
  using Dictionary = std::map<std::string, PropertyListValue>;
  std::variant<std::monostate, std::string, std::int64_t, double, bool, Array, Dictionary> value;

  const std::string* string() const { return std::get_if<std::string>(&value); }
  const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }
  const Array* array() const { return std::get_if<Array>(&value); }
};

/// The top-level dictionary of an XML or binary property-list file; nothing
/// when the file cannot be read or holds no dictionary.
std::optional<PropertyListValue::Dictionary> readPropertyListDictionary(const std::string& path);

class PlatformBundle {
 public:
  /// Nothing when `path` is not a directory.
  static std::optional<PlatformBundle> open(const std::string& path);

  const std::string& bundlePath() const { return path_; }
  const PropertyListValue::Dictionary& infoDictionary() const { return info_; }
  /// The text under `key`, if it is text.
  std::optional<std::string> infoString(const std::string& key) const;
  std::optional<std::string> bundleIdentifier() const { return infoString("CFBundleIdentifier"); }
  /// Contents/MacOS/<CFBundleExecutable> for a bundle with Contents/, else
  /// <bundle>/<CFBundleExecutable>; nothing without that key.
  std::optional<std::string> executablePath() const;

 private:
  std::string path_;
  bool contentsLayout_ = false;
  PropertyListValue::Dictionary info_;
};

}  // namespace QZControlCore
