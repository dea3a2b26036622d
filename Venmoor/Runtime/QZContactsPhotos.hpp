// The guest's clients of the address book (Contacts) and the photo library
// (Photos over its private PLPhotoLibrary), as the services that empty them
// use them. On the simulated device the address book is
// platform/contacts.json ({"contacts": [{"identifier", "givenName", …,
// "mutable"}], "refusesSave"}) and the library platform/photos.json
// ({"assets": [{"localIdentifier", "objectID"}]}).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace VenmoorRuntime {

/// A contact store and the save requests it executes.
class QZContactsStoreClient {
 public:
  struct SaveRequest {
    std::vector<std::string> deletions;  ///< contact identifiers
  };

  /// Every unified contact; nothing with `error` set when they cannot be fetched.
  std::optional<std::vector<nlohmann::json>> fetchContacts(std::string& error) const;
  /// A mutable copy of the contact; nothing when the copy is not mutable.
  static std::optional<nlohmann::json> mutableCopy(const nlohmann::json& contact);
  /// All of the request or nothing; false with `error` set when refused.
  bool executeSaveRequest(const SaveRequest& request, std::string& error) const;
};

class QZPhotoLibraryClient {
 public:
  /// The shared library with all its assets fetched; nothing when making
  /// the client raised (logged).
  static std::unique_ptr<QZPhotoLibraryClient> makeWithSharedPhotoLibrary();
  /// The number of assets fetched; nothing with `error` set.
  std::optional<std::uint64_t> readAssetCount(std::string& error) const;
  /// Deletes every fetched asset in one transaction; whether it was saved.
  bool deleteAssets() const;

 private:
  std::vector<nlohmann::json> assets_;
};

}  // namespace VenmoorRuntime
