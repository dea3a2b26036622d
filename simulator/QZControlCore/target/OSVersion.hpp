// OS versions and device models as the simulator framework names them: open
// vocabularies wrapped as text, plus the closed ProductFamily and the rule
// that reads a version text as (major, minor, patch).
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace QZControlCore {

struct OSVersionName {
  std::string rawValue;
  auto operator<=>(const OSVersionName&) const = default;
};

struct DeviceModel {
  std::string rawValue;
  auto operator<=>(const DeviceModel&) const = default;
};

enum class ProductFamily : std::uint64_t { unknown = 0, iPhone = 1, iPad = 2, appleTV = 3, appleWatch = 4, mac = 5 };
inline constexpr std::array<ProductFamily, 6> allProductFamilies{ProductFamily::unknown,    ProductFamily::iPhone,
                                                                 ProductFamily::iPad,       ProductFamily::appleTV,
                                                                 ProductFamily::appleWatch, ProductFamily::mac};
std::optional<ProductFamily> productFamily(std::uint64_t rawValue);
std::string stringRepresentation(ProductFamily family);

/// An ordering result: ascending -1, same 0, descending 1.
enum class ComparisonResult : int { ascending = -1, same = 0, descending = 1 };

struct OperatingSystemVersion {
  std::int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const OperatingSystemVersion&) const = default;
};

class OSVersion {
 public:
  /// Without a version text, the first word of the name that starts with a
  /// number ("iOS 17.0" gives "17.0"), else the empty text.
  OSVersion(OSVersionName name, std::optional<std::string> versionString);
  static OSVersion generic(const std::string& name) { return OSVersion({name}, std::nullopt); }

  const OSVersionName& name() const { return name_; }
  const std::string& versionString() const { return versionString_; }
  OperatingSystemVersion version() const { return operatingSystemVersion(versionString_); }
  /// Pieces split at punctuation; each a whole signed decimal, else 0.
  static OperatingSystemVersion operatingSystemVersion(const std::string& text);
  ComparisonResult compare(const OSVersion& other) const;
  std::string description() const { return "OS '" + name_.rawValue + "'"; }

 private:
  OSVersionName name_;
  std::string versionString_;
};

struct DeviceType {
  DeviceModel model;
  ProductFamily family = ProductFamily::unknown;
  static DeviceType generic(const std::string& name) { return {{name}, ProductFamily::unknown}; }
  std::string description() const { return "Model '" + model.rawValue + "'"; }
};

}  // namespace QZControlCore
