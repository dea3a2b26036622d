// The record of an application installed on a target and the
// classification of its install kind.
#pragma once

#include <optional>
#include <string>

#include "QZControlCore/artefacts/BundleDescriptor.hpp"

namespace QZControlCore {

// userEnterprise and userDevelopment are user installs told apart by their signer. The
// enumerator's number goes into InstalledApplication::hash().
enum class ApplicationInstallType { unknown, system, mac, user, userEnterprise, userDevelopment };

namespace ApplicationInstallInfoKey {
inline constexpr const char* applicationType = "ApplicationType";
inline constexpr const char* bundleIdentifier = "CFBundleIdentifier";
inline constexpr const char* bundleName = "CFBundleName";
inline constexpr const char* path = "Path";
inline constexpr const char* signerIdentity = "SignerIdentity";
}  // namespace ApplicationInstallInfoKey

// Equality covers the bundle, the install type and the data container, but the hash leaves the
// container out. Two records that differ only there are unequal and share a hash, which unordered
// containers allow.
struct InstalledApplication {
  BundleDescriptor bundle;
  ApplicationInstallType installType;
  // Empty when no container is known; description() then prints "nil".
  std::optional<std::string> dataContainer;

  InstalledApplication(BundleDescriptor bundle, ApplicationInstallType installType,
                       std::optional<std::string> dataContainer)
      : bundle(std::move(bundle)), installType(installType), dataContainer(std::move(dataContainer)) {}
  // Classifies the texts with installTypeFrom() and delegates to the constructor above. Neither
  // text is kept, so the signer cannot be read back from the record.
  InstalledApplication(BundleDescriptor bundle, const std::optional<std::string>& installTypeString,
                       const std::optional<std::string>& signerIdentity, std::optional<std::string> dataContainer)
      : InstalledApplication(std::move(bundle), installTypeFrom(installTypeString, signerIdentity),
                             std::move(dataContainer)) {}

  // Without a type text the result is unknown, whatever the signer says; a text other than
  // "system", "user" or "mac" in any letter case gives unknown too.
  static ApplicationInstallType installTypeFrom(const std::optional<std::string>& type,
                                                const std::optional<std::string>& signerIdentity);
  static std::string string(ApplicationInstallType type);
  std::string installTypeString() const { return string(installType); }
  std::string description() const;

  friend bool operator==(const InstalledApplication&, const InstalledApplication&) = default;
  /// Bundle and install type only.
  std::size_t hash() const { return bundle.hash() * 31 + static_cast<std::size_t>(installType); }
};

}  // namespace QZControlCore
