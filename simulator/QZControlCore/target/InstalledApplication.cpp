/*
 * Classifies an installed application from its reported type text and signer, and renders install
 * types and whole records as text. The type text is matched without regard to case, the signer
 * text exactly.
 */
#include "QZControlCore/target/InstalledApplication.hpp"

#include <algorithm>
#include <cctype>

namespace QZControlCore {

ApplicationInstallType InstalledApplication::installTypeFrom(const std::optional<std::string>& type,
                                                             const std::optional<std::string>& signer) {
  if (!type) return ApplicationInstallType::unknown;
  std::string lower = *type;
  // The lambda takes unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "system") return ApplicationInstallType::system;
  if (lower == "user") {
    // The signer only refines a user install: "User" signed by "iPhone Distribution: Example"
    // gives userEnterprise, while "System" with that signer stays system. A missing or unmatched
    // signer leaves plain user.
    if (signer && signer->find("iPhone Distribution") != std::string::npos)
      return ApplicationInstallType::userEnterprise;
    if (signer && (signer->find("iPhone Developer") != std::string::npos ||
                   signer->find("Apple Development") != std::string::npos)) {
      return ApplicationInstallType::userDevelopment;
    }
    return ApplicationInstallType::user;
  }
  if (lower == "mac") return ApplicationInstallType::mac;
  return ApplicationInstallType::unknown;
}

std::string InstalledApplication::string(ApplicationInstallType type) {
  switch (type) {
    case ApplicationInstallType::unknown:
      return "unknown";
    case ApplicationInstallType::system:
      return "system";
    case ApplicationInstallType::mac:
      return "mac";
    case ApplicationInstallType::user:
      return "user";
    case ApplicationInstallType::userEnterprise:
      return "user_enterprise";
    case ApplicationInstallType::userDevelopment:
      return "user_development";
  }
  // Reached only by a value outside the enumerators. Leaving default out of the switch lets the
  // compiler warn when a new enumerator has no case.
  return "unknown";
}

std::string InstalledApplication::description() const {
  return "Bundle Name: " + bundle.name() + " | ID: " + bundle.identifier() + " | Install Type " + installTypeString() +
         " | Container " + dataContainer.value_or("nil");
}

}  // namespace QZControlCore
