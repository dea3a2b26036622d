#include "Venmoor/Runtime/QZContactsPhotos.hpp"

#include <algorithm>
#include <set>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::platformMissing;
using VenmoorPlatform::readStore;
using VenmoorPlatform::systemLog;
using VenmoorPlatform::updateStore;

namespace {

std::vector<nlohmann::json> listIn(const nlohmann::json& store, const char* key) {
  auto found = store.find(key);
  if (found == store.end() || !found->is_array()) return {};
  return std::vector<nlohmann::json>(found->begin(), found->end());
}

std::string text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<nlohmann::json>> QZContactsStoreClient::fetchContacts(std::string& error) const {
  auto store = readStore("contacts.json");
  if (!store) {
    error = "The contact store cannot be read";
    return std::nullopt;
  }
  return listIn(*store, "contacts");
}

std::optional<nlohmann::json> QZContactsStoreClient::mutableCopy(const nlohmann::json& contact) {
  if (!contact.is_object() || contact.value("mutable", true) != true) return std::nullopt;
  return contact;
}

bool QZContactsStoreClient::executeSaveRequest(const SaveRequest& request, std::string& error) const {
  bool refused = false;
  bool written = updateStore("contacts.json", [&](nlohmann::json& store) {
    if (store.value("refusesSave", false)) {
      refused = true;
      return;
    }
    std::set<std::string> deleted(request.deletions.begin(), request.deletions.end());
    auto kept = nlohmann::json::array();
    for (const auto& contact : listIn(store, "contacts")) {
      if (!deleted.contains(text(contact, "identifier"))) kept.push_back(contact);
    }
    store["contacts"] = kept;
  });
  if (refused || !written) {
    error = refused ? "The contact store refused the save" : "The contact store cannot be written";
    return false;
  }
  return true;
}

std::unique_ptr<QZPhotoLibraryClient> QZPhotoLibraryClient::makeWithSharedPhotoLibrary() {
  auto store = readStore("photos.json");
  if (platformMissing("/System/Library/Frameworks/Photos.framework/Photos") || !store) {
    systemLog(std::string("Failed to clear photo library: ") +
              (store ? "PHPhotoLibrary is unavailable" : "the photo library cannot be read"));
    return nullptr;
  }
  auto client = std::make_unique<QZPhotoLibraryClient>();
  client->assets_ = listIn(*store, "assets");
  return client;
}

std::optional<std::uint64_t> QZPhotoLibraryClient::readAssetCount(std::string&) const { return assets_.size(); }

bool QZPhotoLibraryClient::deleteAssets() const {
  if (platformMissing("PHPhotoLibrary._lazyPhotoLibrary")) {
    systemLog("PLPhotoLibrary not available");
    return false;
  }
  // The transaction: every asset's managed object is looked up before
  // anything is deleted, so one that cannot be found leaves all in place.
  std::set<std::string> deleted;
  for (const auto& asset : assets_) {
    if (text(asset, "objectID").empty()) {
      systemLog("Failed to get objectID for photo asset " + text(asset, "localIdentifier"));
      systemLog("Failed to delete all photos");
      systemLog("PLPhotoLibrary transaction completed but success was NO. Error: (null)");
      return false;
    }
    deleted.insert(text(asset, "objectID"));
  }
  bool saved = updateStore("photos.json", [&](nlohmann::json& store) {
    auto kept = nlohmann::json::array();
    for (const auto& asset : listIn(store, "assets")) {
      if (!deleted.contains(text(asset, "objectID"))) kept.push_back(asset);
    }
    store["assets"] = kept;
  });
  if (!saved) {
    systemLog("PLPhotoLibrary transaction completed but success was NO. Error: the photo library cannot be written");
    return false;
  }
  systemLog("Successfully deleted all photos");
  return true;
}

}  // namespace VenmoorRuntime
