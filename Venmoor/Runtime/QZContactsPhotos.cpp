/*
 * Fetches and deletes the contacts and photo assets held in two JSON stores. Contacts are read
 * fresh on each fetch, and a save request filters them by identifier within one store update. The
 * photo client instead copies the asset list when makeWithSharedPhotoLibrary builds it, and both
 * the count and the deletion work from that copy. Errors that raiseWhenAsked throws in the photo
 * calls are caught here and become log lines, error texts or a null, empty or false result.
 */
#include "Venmoor/Runtime/QZContactsPhotos.hpp"

#include <algorithm>
#include <set>

#include "Venmoor/platform/ServiceStore.hpp"
#include "Venmoor/platform/SystemLog.hpp"

namespace VenmoorRuntime {

using VenmoorPlatform::exceptionReason;
using VenmoorPlatform::platformMissing;
using VenmoorPlatform::raiseWhenAsked;
using VenmoorPlatform::readStore;
using VenmoorPlatform::systemLog;
using VenmoorPlatform::updateStore;

namespace {

// The photo library's store; its "raises" knob (ServiceStore.hpp) names
// Photos' and the underlying library's calls.
const char* photosStore = "photos.json";

// A missing key or a value that is not an array gives an empty list, so callers cannot tell it
// from a store with no entries. The result is a copy, independent of the store.
std::vector<nlohmann::json> listIn(const nlohmann::json& store, const char* key) {
  auto found = store.find(key);
  if (found == store.end() || !found->is_array()) return {};
  return std::vector<nlohmann::json>(found->begin(), found->end());
}

// Missing and non-string values both read as "", so callers that compare identifiers have to
// reckon with the empty string.
std::string text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::vector<nlohmann::json>> QZContactsStoreClient::fetchContacts(std::string& error) const {
  // Only an unreadable store is an error; a readable one without contacts returns an empty list.
  auto store = readStore("contacts.json");
  if (!store) {
    error = "The contact store cannot be read";
    return std::nullopt;
  }
  return listIn(*store, "contacts");
}

std::optional<nlohmann::json> QZContactsStoreClient::mutableCopy(const nlohmann::json& contact) {
  // The object test comes first because value() throws on other JSON types. A contact without a
  // "mutable" key counts as mutable; only an explicit false makes a well-formed contact yield
  // nothing.
  if (!contact.is_object() || contact.value("mutable", true) != true) return std::nullopt;
  return contact;
}

bool QZContactsStoreClient::executeSaveRequest(const SaveRequest& request, std::string& error) const {
  // The update callback returns nothing, so a refusal is carried out through this flag. It is
  // tested before the write result below, which gives a refusal its own message.
  bool refused = false;
  bool written = updateStore("contacts.json", [&](nlohmann::json& store) {
    if (store.value("refusesSave", false)) {
      refused = true;
      return;
    }
    // Repeated identifiers collapse and unknown ones match nothing: with contacts A, B and C,
    // deleting B, B and X keeps A and C.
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
  // Read before the platform check so that the log can name the cause; an unreadable store is the
  // one reported when the framework is missing too.
  auto store = readStore(photosStore);
  if (platformMissing("/System/Library/Frameworks/Photos.framework/Photos") || !store) {
    systemLog(std::string("Failed to clear photo library: ") +
              (store ? "PHPhotoLibrary is unavailable" : "the photo library cannot be read"));
    return nullptr;
  }
  try {
    raiseWhenAsked(photosStore, "initWithPhotoLibrary:assets:");
  } catch (const std::exception& raised) {
    systemLog(std::string("Failed to clear photo library: ") + raised.what());
    return nullptr;
  }
  auto client = std::make_unique<QZPhotoLibraryClient>();
  // From here on the client sees this list, not later changes to the store.
  client->assets_ = listIn(*store, "assets");
  return client;
}

std::optional<std::uint64_t> QZPhotoLibraryClient::readAssetCount(std::string& error) const {
  try {
    raiseWhenAsked(photosStore, "count");
    return assets_.size();
  } catch (const std::exception& raised) {
    // The log gets the full exception text, while the caller's error gets what exceptionReason
    // extracts from it.
    systemLog(std::string("Failed to clear photo library: ") + raised.what());
    error = exceptionReason(raised);
    return std::nullopt;
  }
}

bool QZPhotoLibraryClient::deleteAssets() const {
  try {
    bool available = false;
    // Caught separately so that a raise here is logged and then takes the same "not available"
    // exit as a missing library.
    try {
      raiseWhenAsked(photosStore, "_lazyPhotoLibrary");
      available = !platformMissing("PHPhotoLibrary._lazyPhotoLibrary");
    } catch (const std::exception& raised) {
      systemLog(std::string("Failed to access PLPhotoLibrary: ") + raised.what());
    }
    if (!available) {
      systemLog("PLPhotoLibrary not available");
      return false;
    }
    raiseWhenAsked(photosStore, "performTransactionAndWait:");
    // Becomes true only through the store update. The early returns in the transaction leave both
    // this and the error unset, so the final log line then ends in "(null)".
    bool success = false;
    std::optional<std::string> error;
    // The transaction: every asset's managed object is looked up and
    // deleted in the context before it is saved, so one that fails leaves
    // all in place.
    [&] {
      // What is raised inside the transaction is turned into the error text here, so it reaches
      // the closing log line instead of the outer handler.
      try {
        raiseWhenAsked(photosStore, "managedObjectContext");
        std::set<std::string> deleted;
        for (const auto& asset : assets_) {
          auto identifier = text(asset, "localIdentifier");
          // Stopping here also keeps "" out of the deleted set, where it would match every stored
          // asset that lacks an objectID.
          if (text(asset, "objectID").empty()) {
            systemLog("Failed to get objectID for photo asset " + identifier);
            systemLog("Failed to delete all photos");
            return;
          }
          try {
            raiseWhenAsked(photosStore, "objectWithID:");
            raiseWhenAsked(photosStore, "deleteObject:");
          } catch (const std::exception& raised) {
            systemLog("Failed to delete photo asset " + identifier + ": " + raised.what());
            systemLog("Failed to delete all photos");
            return;
          }
          // Only collects the ID; the store is not touched until the whole loop has passed. With
          // no assets the loop is skipped and the update still runs.
          deleted.insert(text(asset, "objectID"));
        }
        raiseWhenAsked(photosStore, "save:");
        success = updateStore(photosStore, [&](nlohmann::json& store) {
          auto kept = nlohmann::json::array();
          for (const auto& asset : listIn(store, "assets")) {
            // Filters the store's own list, not the fetched one. If 1 and 2 were fetched and the
            // store also holds 3, then 3 is kept.
            if (!deleted.contains(text(asset, "objectID"))) kept.push_back(asset);
          }
          store["assets"] = kept;
        });
        if (!success) error = "the photo library cannot be written";
      } catch (const std::exception& raised) {
        auto reason = exceptionReason(raised);
        error = "Error Domain=QZPhotoLibraryException Code=1 \"" + reason +
                "\" UserInfo={NSLocalizedDescription=" + reason + "}";
      }
    }();
    if (success) {
      systemLog("Successfully deleted all photos");
      return true;
    }
    systemLog("PLPhotoLibrary transaction completed but success was NO. Error: " + error.value_or("(null)"));
    return false;
  } catch (const std::exception& raised) {
    systemLog(std::string("Failed to clear photo library: ") + raised.what());
    return false;
  }
}

}  // namespace VenmoorRuntime
